#!/usr/bin/env bash
# Interrupts scripts/demo while its simulator and device run (its curl is
# replaced by one that signals and waits a moment) and checks that the demo
# ends with status 130 and leaves no process and no socket file behind.
# Usage: check_demo_interrupted.sh DEMO BUILD_DIR
set -uo pipefail
demo=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/curl" <<STUB
#!/bin/sh
touch "$work/curl-started"
sleep 1
exit 1
STUB
chmod +x "$work/bin/curl"

PATH=$work/bin:$PATH MIRQ_DEMO_BUILD_DIR=$build "$demo" >"$work/transcript" 2>&1 &
demo_pid=$!
for _ in $(seq 200); do
  [ -e "$work/curl-started" ] && break
  sleep 0.05
done
failed=0
problem() { echo "check_demo_interrupted: $*"; failed=1; }
[ -e "$work/curl-started" ] || problem "the demo never reached its curl step"
kill -TERM "$demo_pid"
wait "$demo_pid"
status=$?
cat "$work/transcript"
echo "----"
[ "$status" -eq 130 ] || problem "the demo exited with status $status, not 130"
grep -q '^demo: interrupted$' "$work/transcript" || problem "the demo did not say it was interrupted"
pids=$(sed -n 's/.* runs as process \([0-9]*\)$/\1/p' "$work/transcript")
[ "$(wc -w <<<"$pids")" -eq 2 ] || problem "the transcript names $(wc -w <<<"$pids") processes, not 2"
for pid in $pids; do
  kill -0 "$pid" 2>/dev/null && problem "process $pid of the demo still runs"
done
for file in /var/tmp/me_upnpd.ctl /var/tmp/me_binary-light.ctl /var/tmp/upnpd-sim.cmd; do
  [ -e "$file" ] && problem "$file stayed behind"
done
exit "$failed"

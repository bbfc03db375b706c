#!/usr/bin/env bash
# Runs scripts/demo (the network path) on the programs of a build tree and
# checks its transcript; with --interrupt, stops it with SIGTERM while the
# control point runs and checks that nothing it started is left.
# Usage: check_demo.sh [--interrupt] DEMO BUILD_DIR
set -uo pipefail
interrupt=
[ "$1" = --interrupt ] && { interrupt=1; shift; }
demo=$1 build=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
problem() { echo "check_demo: $*"; failed=1; }

MIRQ_DEMO_BUILD_DIR=$build "$demo" >"$out" 2>&1 &
demo_pid=$!
if [ -n "$interrupt" ]; then
  for _ in $(seq 200); do grep -q '^== a GUPnP control point' "$out" && break; sleep 0.05; done
  grep -q '^== a GUPnP control point' "$out" || problem "the demo never reached its control point"
  kill -TERM "$demo_pid"
fi
wait "$demo_pid"
status=$?
cat "$out"
echo "----"
expect() { grep -qE -- "$1" "$out" || problem "the transcript lacks /$1/"; }
if [ -n "$interrupt" ]; then
  [ "$status" -eq 130 ] || problem "the demo exited with status $status, not 130"
  expect '^demo: interrupted$'
else
  [ "$status" -eq 0 ] || problem "the demo exited with status $status"
  # The control point finds the light under the UDN the light printed.
  udn=$(sed -n 's/^  binary-light: UDN \(uuid:[0-9a-f-]*\)$/\1/p' "$out")
  [ -n "$udn" ] || problem "the light printed no UDN"
  expect "^  discovered \"Example binary light\" $udn\$"
  expect '^  subscribed: initial event Status=0$'
  expect '^  event: Status=1$'
  expect '^  GetStatus: ResultStatus=1$'
  expect "^  byebye: $udn is gone\$"
  expect 'action +binary-light binary-light-1 +#1 urn:upnp-org:serviceId:SwitchPower SetTarget newTargetValue="1"'
  expect '^demo: every step passed$'
fi
pids=$(sed -n 's/.* runs as process \([0-9]*\)$/\1/p' "$out")
[ "$(wc -w <<<"$pids")" -eq 2 ] || problem "the transcript names $(wc -w <<<"$pids") processes, not 2"
sleep 0.2
for pid in $pids; do
  kill -0 "$pid" 2>/dev/null && problem "process $pid of the demo still runs"
done
exit "$failed"

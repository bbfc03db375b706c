#!/usr/bin/env bash
# Runs scripts/demo-renderer on the programs of a build tree and checks its
# transcript: each step of the control point, and nothing left running.
# Usage: check_demo_renderer.sh DEMO BUILD_DIR
set -uo pipefail
demo=$1 build=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
problem() { echo "check_demo_renderer: $*"; failed=1; }

MIRQ_DEMO_BUILD_DIR=$build "$demo" >"$out" 2>&1
status=$?
cat "$out"
echo "----"
expect() { grep -qE -- "$1" "$out" || problem "the transcript lacks /$1/"; }
[ "$status" -eq 0 ] || problem "the demo exited with status $status"
udn=$(sed -n 's/^  media-renderer: UDN \(uuid:.*\)$/\1/p' "$out")
[ -n "$udn" ] || problem "the renderer printed no UDN"
expect "^  discovered \"Example media renderer\" $udn\$"
expect '^  subscribed: TransportState=NO_MEDIA_PRESENT, Volume=30$'
expect '^  event: LastChange carries the DIDL-Lite unchanged$'
expect '^  Play; event: TransportState=PLAYING$'
expect '^  Seek to 0:03:30; GetPositionInfo: 0:03:3[0-9]$'
expect '^  SetVolume 20 to 80 in 61 steps over .* s: ([1-9]|1[0-9]) LastChange events, the last Volume=80$'
expect '^  Pause while stopped: UPnP error 701 '
expect 'remove +media-renderer media-renderer-1 +removed by the application'
expect '^demo-renderer: every step passed$'
pids=$(sed -n 's/.* runs as process \([0-9]*\)$/\1/p' "$out")
[ "$(wc -w <<<"$pids")" -eq 2 ] || problem "the transcript names $(wc -w <<<"$pids") processes, not 2"
sleep 0.2
for pid in $pids; do
  kill -0 "$pid" 2>/dev/null && problem "process $pid of the demo still runs"
done
exit "$failed"

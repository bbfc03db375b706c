#!/usr/bin/env bash
# Runs scripts/demo on the programs of a build tree and checks its transcript.
# Usage: check_demo.sh DEMO BUILD_DIR
set -uo pipefail
demo=$1 build=$2
transcript=$(MIRQ_DEMO_BUILD_DIR=$build "$demo" 2>&1)
status=$?
echo "$transcript"
echo "----"
failed=0
problem() { echo "check_demo: $*"; failed=1; }
expect() { grep -qE -- "$1" <<<"$transcript" || problem "the transcript lacks /$1/"; }

[ "$status" -eq 0 ] || problem "the demo exited with status $status"
expect 'binary-light: description at http://127\.0\.0\.1:[0-9]+/binary-light/description\.xml'
expect '^\$ upnpctl action binary-light-1 SetTarget newTargetValue=1$'
expect '^ +result 0$'
expect 'setvar +urn:upnp-org:serviceId:SwitchPower Status = "1" \(was "0"\)'
expect '<deviceType>urn:schemas-upnp-org:device:BinaryLight:1</deviceType>'
expect '^  binary-light: UDN uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'
expect '<UDN>uuid:[0-9a-f-]{36}</UDN>'
expect 'device down; the application answered 0'
expect 'binary-light: the daemon took the device down'
expect '^demo: every step passed$'
for pid in $(sed -n 's/.* runs as process \([0-9]*\)$/\1/p' <<<"$transcript"); do
  kill -0 "$pid" 2>/dev/null && problem "process $pid of the demo still runs"
done
for file in /var/tmp/me_upnpd.ctl /var/tmp/me_binary-light.ctl /var/tmp/upnpd-sim.cmd; do
  [ -e "$file" ] && problem "$file stayed behind"
done
exit "$failed"

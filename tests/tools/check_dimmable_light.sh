#!/usr/bin/env bash
# The dimmable-light example against upnpd-sim: both services, the sensor
# thread, the info callback, the protected writable URL, a daemon that
# pauses, and the restart recipe when the daemon goes away and comes back.
# Usage: check_dimmable_light.sh BUILD_DIR
set -uo pipefail
bin=$1/bin
device=dimmable-light-1
switch=urn:upnp-org:serviceId:SwitchPower
dimming=urn:upnp-org:serviceId:Dimming
work=$(mktemp -d)
sim_pid='' light_pid=''
failed=0

cleanup() {
  for pid in $light_pid $sim_pid; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
problem() { echo "check_dimmable_light: $*"; failed=1; }
abort() { problem "$*"; echo "--- simulator"; cat "$work"/sim*.log; echo "--- light"; cat "$work/light.log"; exit 1; }
upnpctl() { "$bin/upnpctl" "$@"; }
# Polls a command for up to 10 s.
wait_until() {
  for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
start_sim() {
  "$bin/upnpd-sim" --listen 127.0.0.1:0 --user admin --password secret >"$work/sim$1.log" 2>&1 &
  sim_pid=$!
  wait_until upnpctl list || abort "the simulator did not start"
}
stop_sim() {
  kill -TERM "$sim_pid" && wait "$sim_pid"
  sim_pid=''
}
# $1 the expected first line of the output, then upnpctl's arguments.
expect_out() {
  local want=$1 got
  shift
  got=$(upnpctl "$@" 2>&1 | head -n 1)
  [ "$got" = "$want" ] || problem "upnpctl $*: '$got', not '$want'"
}
registrations() { grep -c 'registered dimmable-light-1; description at' "$work/light.log"; }
url_of() { sed -n 's/.*registered dimmable-light-1; description at \(http:[^ ]*\)$/\1/p' "$work/light.log" | tail -n 1; }

start_sim 1
"$bin/dimmable-light" >"$work/light.log" 2>&1 &
light_pid=$!
wait_until grep -q 'description at' "$work/light.log" || abort "dimmable-light did not come up"
url=$(url_of)
base=${url%/description.xml}

listing=$(upnpctl list)
for line in "list element \"$switch\"" "list element \"$dimming\"" "variable $dimming LoadLevelStatus = \"100\"" \
            "secure action $dimming SetLoadLevelTarget: 0" "secure event X_AmbientLight: 0" "info \"description=$url\""; do
  grep -qF -- "$line" <<<"$listing" || problem "upnpctl list lacks '$line':
$listing"
done

# Actions of both services, with the UPnP errors of bad arguments.
while read -r action arg result; do
  expect_out "result $result" action "$device" "$action" "$arg"
done <<'CASES'
SetTarget newTargetValue=1 0
SetTarget newTargetValue=maybe 402
SetLoadLevelTarget newLoadlevelTarget=40 0
SetLoadLevelTarget newLoadlevelTarget=140 601
SetLoadLevelTarget newLoadlevelTarget=4x 402
GetLoadLevelStatus x=y 0
Frobnicate x=y 401
CASES
expect_out 1 getvar "$device" "$switch" Status
expect_out 40 getvar "$device" "$dimming" LoadLevelStatus
expect_out 40 getvar "$device" "$dimming" LoadLevelTarget

# The documents, and the configuration behind the daemon's credentials.
curl -fsS --max-time 5 "$url" | grep -q "<deviceType>urn:schemas-upnp-org:device:DimmableLight:1</deviceType>" ||
  problem "the description at $url names no DimmableLight"
curl -fsS --max-time 5 "$base/Dimming.xml" | grep -q '<name>X_AmbientLight</name>' ||
  problem "the Dimming SCPD is not served"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$base/config.txt")
[ "$code" = 401 ] || problem "the configuration without credentials gave HTTP $code, not 401"
[ "$(curl -fsS --max-time 5 -u admin:secret "$base/config.txt")" = fade_ms=500 ] ||
  problem "the configuration is not fade_ms=500"
curl -fsS --max-time 5 -u admin:secret -X PUT --data-binary 'fade_ms=200' "$base/config.txt" >/dev/null ||
  problem "PUT of the configuration failed"
wait_until grep -q 'configuration now fade_ms=200' "$work/light.log" ||
  problem "the application did not read the new configuration back"

expect_out "result 0" info "$device" "hello light"
grep -q 'dimmable-light: info hello light' "$work/light.log" || problem "the info text did not reach the callback"

# The sensor thread keeps its value up to date.
sensor_updates() { [ "$(grep -c 'X_AmbientLight = "[0-9]*" (was' "$work/sim1.log")" -ge 2 ]; }
wait_until sensor_updates || problem "the sensor value was not updated twice"

# A paused daemon has forgotten nothing: the application's requests time
# out, it asks again and keeps its registration.
kill -STOP "$sim_pid"
timed_out() { grep -q 'no answer from the daemon in time' "$work/light.log"; }
wait_until timed_out || problem "no request timed out while the daemon was paused"
kill -CONT "$sim_pid"
resumed_at=$(wc -l <"$work/sim1.log")
# A sensor update after the pause: whatever the pause led to came before it.
updated() { tail -n +"$((resumed_at + 1))" "$work/sim1.log" | grep -q 'X_AmbientLight = '; }
wait_until updated || problem "no sensor update after the pause"
grep -q 'does not know the device' "$work/light.log" && problem "the pause was taken for a restart"
grep -q 'removed by the application' "$work/sim1.log" && problem "the application removed its device during the pause"
[ "$(registrations)" -eq 1 ] || problem "$(registrations) registrations across the pause, not 1"

# A restarted daemon knows nothing: the application registers and publishes
# again, with the state the lamp has.
stop_sim
start_sim 2
again() { [ "$(registrations)" -ge 2 ]; }
wait_until again || abort "dimmable-light did not register again after the restart"
grep -q 'does not know the device' "$work/light.log" || problem "the restart was not noticed as such"
expect_out 1 getvar "$device" "$switch" Status
expect_out 40 getvar "$device" "$dimming" LoadLevelStatus
grep -qF "info \"description=$(url_of)\"" <<<"$(upnpctl list)" || problem "the description was not published anew"
curl -fsS --max-time 5 "$(url_of)" >/dev/null || problem "the new description URL $(url_of) is not served"

expect_out "device down; the application answered 0" down "$device"
for _ in $(seq 50); do kill -0 "$light_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$light_pid" 2>/dev/null; then
  problem "dimmable-light still runs after the device went down"
else
  wait "$light_pid" || problem "dimmable-light exited with status $?"
  light_pid=''
fi
grep -q 'dimmable-light: the daemon took the device down' "$work/light.log" || problem "the device-down was not seen"
[ -e /var/tmp/me_dimmable-light.ctl ] && problem "dimmable-light left its socket file behind"

if [ "$failed" -ne 0 ]; then
  echo "--- simulator"; cat "$work"/sim*.log; echo "--- light"; cat "$work/light.log"
fi
exit "$failed"

#!/bin/sh
# Checks scripts/in-emulator, which the whole suite of a cross build runs
# in: a program of the target starts by itself there (also one that a test
# starts without the emulator before it), the namespace knows no other
# registration, and arguments and exit status pass through unchanged (a
# lost status would turn every failing test green).
# Usage: check_in_emulator.sh IN_EMULATOR EMULATOR TARGET_PROGRAM
set -u
in_emulator=$1 emulator=$2 program=$3
failed=0
problem() { echo "check_in_emulator: $*"; failed=1; }

"$in_emulator" "$emulator" "$program" "$program" >/dev/null || problem "the target program did not run by itself"
registered=$("$in_emulator" "$emulator" "$program" ls /proc/sys/fs/binfmt_misc | grep -v -x -e register -e status)
[ "$registered" = mirq-emulator ] || problem "registered inside: $registered"

"$in_emulator" "$emulator" "$program" sh -c 'exit 7'
status=$?
[ "$status" -eq 7 ] || problem "exit status 7 came back as $status"

# shellcheck disable=SC2016 # the arguments, as they stand
args=$("$in_emulator" "$emulator" "$program" printf '[%s]' 'a b' '' 'c"d' '$x')
# shellcheck disable=SC2016
[ "$args" = '[a b][][c"d][$x]' ] || problem "arguments came through as $args"
exit "$failed"

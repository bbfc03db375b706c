#!/bin/sh
# Checks the test launcher: the command runs on an empty tmpfs of its own at
# /var/tmp, sees nothing of the machine's /var/tmp and leaves nothing there,
# and its arguments and exit status pass through unchanged (a lost status
# would turn every failing test green).
# Usage: check_private_var_tmp.sh LAUNCHER
set -u
launcher=$1
failed=0
problem() { echo "check_private_var_tmp: $*"; failed=1; }

outside=$(mktemp /var/tmp/mirq-outside.XXXXXX) || exit 1
inside=/var/tmp/mirq-inside.$$
trap 'rm -f "$outside" "$inside"' EXIT

"$launcher" sh -c '[ "$(stat -f -c %T /var/tmp)" = tmpfs ] && [ -z "$(ls -A /var/tmp)" ] && : >"$1"' sh "$inside" ||
  problem "the command did not find an empty tmpfs of its own on /var/tmp"
[ -e "$inside" ] && problem "a file made inside is seen outside"
[ -e "$outside" ] || problem "the file made outside has gone"

"$launcher" sh -c 'exit 7'
status=$?
[ "$status" -eq 7 ] || problem "exit status 7 came back as $status"

args=$("$launcher" printf '[%s]' 'a b' '' 'c"d' '$x')
[ "$args" = '[a b][][c"d][$x]' ] || problem "arguments came through as $args"
exit "$failed"

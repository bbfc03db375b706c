#!/bin/sh
# Runs a command in a mount namespace of its own with an empty tmpfs on
# /var/tmp. The library and the test daemon bind fixed socket paths there;
# with a /var/tmp per test process, tests that bind them run side by side
# and never meet the sockets of another run on the same machine.
# An ordinary user gets the namespace inside a user namespace of their own,
# mapped to root there: without privileges that is the only way to mount.
# Usage: with_private_var_tmp.sh COMMAND [ARG...]
set -eu
[ "$#" -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
user_namespace=
[ "$(id -u)" -eq 0 ] || user_namespace=--map-root-user
# shellcheck disable=SC2086 # empty for root: no argument at all
exec unshare $user_namespace --mount --propagation private -- \
  sh -c 'mount -t tmpfs -o mode=1777 tmpfs /var/tmp && exec "$@"' sh "$@"

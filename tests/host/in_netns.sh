#!/bin/sh
# Runs a command in its own mount and network namespaces: a tmpfs on
# /var/tmp for the daemon's fixed socket paths, and only lo, up, with
# multicast and a route for SSDP, so that no packet leaves the test. No
# proxy setting of the caller reaches the clients: everything is on lo.
# Usage: in_netns.sh COMMAND [ARG...]
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
user=
[ "$(id -u)" -eq 0 ] || user=-r
exec unshare $user -m -n --propagation private sh -c '
  mount -t tmpfs tmpfs /var/tmp &&
  ip link set lo up && ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo &&
  exec "$@"' in_netns "$@"

#!/bin/sh
# Runs a command in a network namespace of its own, so tests can listen on
# private addresses without touching the host's network:
#   lo up, carrying 127.0.0.1 and 10.77.0.1, 172.16.77.1, 169.254.77.1 and
#   100.64.77.1 (each /32); 192.168.77.1/24 on a veth end that stays down.
# Nothing leaves the namespace, and parallel tests each get their own.
# A failing unshare (or any step) fails the command: it never runs outside.
set -eu
if [ "${TAVORIN_IN_NETNS:-}" != "$$" ]; then
  exec unshare --net sh -c 'TAVORIN_IN_NETNS=$$ exec "$0" "$@"' "$0" "$@"
fi
unset TAVORIN_IN_NETNS
ip link set lo up
for address in 10.77.0.1 172.16.77.1 169.254.77.1 100.64.77.1; do
  ip addr add "$address/32" dev lo
done
ip link add tavorin0 type veth peer name tavorin1
ip addr add 192.168.77.1/24 dev tavorin0
exec "$@"

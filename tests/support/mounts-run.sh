#!/bin/sh
# Runs a command in a mount namespace of its own in which every mount is
# private, so its tests can mount small filesystems (tmpfs) and fill them
# without the host ever seeing them; they go with the namespace. Inside, the
# command finds TAVORIN_PRIVATE_MOUNTS=1. Where the namespace cannot be made
# (it needs root), the command runs without it: its tests that mount skip,
# or fail when CI is set.
set -eu
if [ "${TAVORIN_IN_MOUNTNS:-}" != "$$" ]; then
  if unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private \
      sh -c 'TAVORIN_IN_MOUNTNS=$$ exec "$0" "$@"' "$0" "$@"
  fi
  exec "$@"
fi
unset TAVORIN_IN_MOUNTNS
export TAVORIN_PRIVATE_MOUNTS=1
exec "$@"

#!/usr/bin/env bash
# Runs a command inside the toolchain root, in the current directory.
#
#   dev/in-root.sh CMD [ARGS...]
#
# The command runs in a private mount namespace: /proc, /dev, a fresh /dev/shm
# and /tmp, the checkout, ../shared and the compiler cache are mounted into the
# root and chroot enters it.  Every mount belongs to that namespace, so none of
# them outlives the command, whether it succeeds or fails.
# On a host that has Python 3.14 and the build tools itself, the command simply
# runs here.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

setup=0
if [ "${1:-}" = "--as-root-setup" ]; then setup=1; shift; fi
[ $# -gt 0 ] || { echo "usage: dev/in-root.sh CMD [ARGS...]" >&2; exit 2; }

if [ $setup = 0 ] && host_is_native; then
  exec env CCACHE_DIR="${CCACHE_DIR:-$VORLEN_CCACHE}" "$@"
fi
if [ $setup = 0 ]; then
  if [ "${VORLEN_FORCE_HOST_FALLBACK:-}" = 1 ] || ! "$(dirname "${BASH_SOURCE[0]}")/toolchain.sh"; then
    # Without the root the lower layers are still built and tested, against the
    # host's own Python; the product's target stays 3.14.
    say "WARNING: no toolchain root; building against the host's own Python instead of 3.14"
    prepare_host_fallback
    exec env VORLEN_HOST_FALLBACK=1 CCACHE_DIR="${CCACHE_DIR:-$VORLEN_CCACHE}" "$@"
  fi
fi
[ "$(id -u)" = 0 ] || { say "the toolchain root needs root (chroot and mounts)"; exit 1; }

shared=$(cd "$VORLEN_TOP/.." && pwd)/shared
cwd=$(pwd)

# Only the settings a build needs cross into the root; the host's PATH and
# interpreter variables would point at tools that do not exist there.
envs=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
      LANG=C.UTF-8 LC_ALL=C.UTF-8 CCACHE_DIR=/var/cache/ccache TERM="${TERM:-dumb}")
while IFS='=' read -r name _; do
  case "$name" in
    CI|VORLEN_*|CMAKE_BUILD_PARALLEL_LEVEL|CTEST_*|PYTEST_*|http_proxy|https_proxy|no_proxy|HTTP_PROXY|HTTPS_PROXY|NO_PROXY|PIP_INDEX_URL|PIP_EXTRA_INDEX_URL|PIP_DEFAULT_TIMEOUT|PIP_TRUSTED_HOST)
      envs+=("$name=${!name}") ;;
  esac
done < <(env)
if [ -f "$VORLEN_ROOT/etc/ssl/certs/host-ca-certificates.crt" ]; then
  envs+=(PIP_CERT=/etc/ssl/certs/host-ca-certificates.crt REQUESTS_CA_BUNDLE=/etc/ssl/certs/host-ca-certificates.crt)
fi

exec unshare --mount --propagation private -- bash -euo pipefail -c '
  root=$1 top=$2 shared=$3 ccache=$4 cwd=$5; shift 5
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mkdir -p "$root/dev/shm" && mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mkdir -p "$root$top" && mount --bind "$top" "$root$top"
  if [ -d "$shared" ]; then mkdir -p "$root$shared" && mount --bind "$shared" "$root$shared"; fi
  mkdir -p "$root/var/cache/ccache" && mount --bind "$ccache" "$root/var/cache/ccache"
  exec chroot "$root" /usr/bin/env -i "$@"
' bash "$VORLEN_ROOT" "$VORLEN_TOP" "$shared" "$VORLEN_CCACHE" "$cwd" \
  "${envs[@]}" /bin/sh -c 'cd "$0" && exec "$@"' "$cwd" "$@"

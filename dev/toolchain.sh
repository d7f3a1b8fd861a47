#!/usr/bin/env bash
# Makes sure the toolchain root exists and holds the packages that common.sh lists.
#
# The root is a Debian testing tree (its python3 is 3.14) made with debootstrap.
# It takes its packages from the same Debian registry as the host, found in the
# host's apt sources, and reuses the host's apt, pip and certificate settings so
# that the registry answers inside it exactly as it does outside.
# Several scripts may call this at once: creation and updates hold a lock.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

stamp_of_packages() { printf '%s\n' "${VORLEN_PACKAGES[@]}" | sort | sha256sum | cut -c1-16; }

host_mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '/^URIs:/ {print $2}' | grep -v -- '-security' | head -n 1 || true)
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
      | awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
      | grep -v -- '-security' | head -n 1 || true)
  fi
  [ -n "$uri" ] || { say "no Debian mirror found in the host's apt sources"; exit 1; }
  printf '%s\n' "$uri"
}

copy_host_settings() {
  local root=$1 f
  mkdir -p "$root/etc/apt/apt.conf.d" "$root/etc/ssl/certs" "$root/etc/xdg"
  for f in /etc/apt/apt.conf.d/*; do
    [ -f "$f" ] && cp -f "$f" "$root/etc/apt/apt.conf.d/"
  done
  [ -f /etc/resolv.conf ] && cp -fL /etc/resolv.conf "$root/etc/resolv.conf"
  [ -f /etc/hosts ] && cp -fL /etc/hosts "$root/etc/hosts"
  [ -f /etc/pip.conf ] && cp -fL /etc/pip.conf "$root/etc/pip.conf"
  [ -d /etc/xdg/pip ] && cp -rfL /etc/xdg/pip "$root/etc/xdg/"
  # The host's certificate bundle may hold authorities that the registry needs.
  [ -f /etc/ssl/certs/ca-certificates.crt ] && cp -fL /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/host-ca-certificates.crt"
  return 0
}

install_packages() {
  local root=$1
  copy_host_settings "$root"
  "$(dirname "${BASH_SOURCE[0]}")/in-root.sh" --as-root-setup \
    env DEBIAN_FRONTEND=noninteractive sh -c \
    'apt-get update -q && apt-get install -y -q --no-install-recommends "$@" && apt-get clean' \
    sh "${VORLEN_PACKAGES[@]}"
}

ensure_debootstrap() {
  command -v debootstrap >/dev/null && return 0
  say "installing debootstrap on the host"
  apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >/dev/null
}

create_root() {
  local tmp="$VORLEN_TOOLS/root.new" mirror
  ensure_debootstrap
  mirror=$(host_mirror)
  rm -rf "$tmp"
  say "creating the toolchain root (Debian testing) in $VORLEN_ROOT"
  debootstrap --variant=minbase testing "$tmp" "$mirror" >"$VORLEN_TOOLS/debootstrap.log" 2>&1 \
    || { say "debootstrap failed; see $VORLEN_TOOLS/debootstrap.log"; tail -n 20 "$VORLEN_TOOLS/debootstrap.log" >&2; exit 1; }
  mv "$tmp" "$VORLEN_ROOT"
}

main() {
  mkdir -p "$VORLEN_TOOLS" "$VORLEN_CCACHE"
  exec 9>"$VORLEN_TOOLS/lock"
  flock 9
  local want
  want=$(stamp_of_packages)
  if [ ! -x "$VORLEN_ROOT/usr/bin/apt-get" ]; then
    rm -rf "$VORLEN_ROOT"
    create_root
  fi
  if [ "$(cat "$VORLEN_ROOT/.vorlen-packages" 2>/dev/null)" != "$want" ]; then
    say "installing the toolchain packages into the root"
    install_packages "$VORLEN_ROOT"
    printf '%s\n' "$want" >"$VORLEN_ROOT/.vorlen-packages"
  fi
  local py
  py=$(chroot "$VORLEN_ROOT" python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  [ "$py" = "3.14" ] || say "warning: the toolchain root's python3 is $py, not 3.14"
}

main "$@"

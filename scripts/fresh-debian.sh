#!/usr/bin/env bash
# Runs a command in this repository's committed state on a brand-new Debian 12
# system, as a new user's machine is: nothing installed on the machine that
# runs it can hide a missing install step.
#
# Usage: scripts/fresh-debian.sh [--keep] [--rev REV] [COMMAND]
#   COMMAND  run with bash in the clone, as root (default: the README's test
#            command, "scripts/install-deps.sh && scripts/test-all.sh")
#   --rev    the commit to clone (default HEAD)
#   --keep   leave the unpacked system behind for inspection
#
# A minimal Debian 12 root file system is made once with mmdebstrap and kept
# as a tarball (CUSDLL_FRESH_CACHE, default ~/.cache/cusdll-fresh); every run
# unpacks a clean copy, clones the commit into /srv/cusdll, copies the shared
# GPS captures (../shared/gps-captures) beside it when they exist, and runs the
# command in mount and PID namespaces of its own with CI=true.  Needs root
# (or sudo) for the namespaces and the chroot.
set -euo pipefail
keep=0
rev=HEAD
while [ $# -gt 0 ]; do
  case $1 in
  --keep) keep=1; shift ;;
  --rev) rev=$2; shift 2 ;;
  -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
  --*) echo "fresh-debian: unknown option $1" >&2; exit 2 ;;
  *) break ;;
  esac
done
command=${1:-scripts/install-deps.sh && scripts/test-all.sh}
repo=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" != 0 ]; then
  exec sudo --preserve-env=CUSDLL_FRESH_CACHE "$0" $([ $keep = 1 ] && echo --keep) --rev "$rev" "$command"
fi

commit=$(git -C "$repo" rev-parse --verify "$rev^{commit}")
cache=${CUSDLL_FRESH_CACHE:-${HOME:-/root}/.cache/cusdll-fresh}
# What a new user's machine has before the README's first command.
packages=ca-certificates,git,sudo,procps
tarball=$cache/bookworm-$(echo "$packages" | md5sum | cut -c1-8).tar
if [ ! -s "$tarball" ]; then
  if ! command -v mmdebstrap >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap >/dev/null
  fi
  mkdir -p "$cache"
  echo "fresh-debian: making a Debian 12 root file system (once; about a minute)"
  # An interrupted earlier run may have left its part behind.
  rm -rf "$tarball.part"
  mmdebstrap --quiet --format=tar --variant=apt --include="$packages" bookworm "$tarball.part"
  mv "$tarball.part" "$tarball"
fi

root=$(mktemp -d "${TMPDIR:-/var/tmp}/cusdll-fresh.XXXXXX")
cleanup() {
  if [ "$keep" = 1 ]; then
    echo "fresh-debian: kept $root"
  else
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT
tar -xf "$tarball" -C "$root"

# The package sources and apt settings of this machine: the registries it
# can reach are the ones the new system can reach.
if [ -d /etc/apt/sources.list.d ]; then
  rm -f "$root/etc/apt/sources.list"
  cp -a /etc/apt/sources.list "$root/etc/apt/" 2>/dev/null || true
  find /etc/apt/sources.list.d -maxdepth 1 \( -name '*.list' -o -name '*.sources' \) \
    -exec cp -a {} "$root/etc/apt/sources.list.d/" \;
  cp -a /etc/apt/apt.conf.d/. "$root/etc/apt/apt.conf.d/" 2>/dev/null || true
fi
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

mkdir -p "$root/srv"
git clone -q --no-checkout "$repo" "$root/srv/cusdll"
git -C "$root/srv/cusdll" -c advice.detachedHead=false checkout -q "$commit"
if [ -d "$repo/../shared/gps-captures" ]; then
  mkdir -p "$root/srv/shared"
  cp -a "$repo/../shared/gps-captures" "$root/srv/shared/"
fi

echo "fresh-debian: commit $commit"
echo "fresh-debian: \$ $command"
status=0
unshare --mount --pid --fork --propagation private bash -c '
  set -e
  r=$1
  mount --rbind /dev "$r/dev"
  mount -t proc proc "$r/proc"
  mount -t sysfs sysfs "$r/sys"
  mount -t tmpfs tmpfs "$r/tmp"
  mount -t tmpfs tmpfs "$r/run"
  mount -t tmpfs tmpfs "$r/dev/shm"
  exec chroot "$r" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb CI=true \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd /srv/cusdll && $2"' _ "$root" "$command" || status=$?
echo "fresh-debian: exit status $status"
exit $status

#!/usr/bin/env bash
# Builds the Debian packages (libcusdll1, libcusdll-dev, cusdll-tools), checks
# them with lintian, installs them, builds and runs a C host through
# pkg-config and a CMake host through find_package(cusdll) against the
# installed files, runs the installed cusdll-host demo from an unrelated
# directory, and purges the packages again, with whatever apt installed for
# them: the machine is left as it was.
#
# Usage: scripts/package-check.sh [BUILD_DIR]   (default build-package)
# Installing needs root; when not root, apt-get runs through sudo.  Exits
# non-zero naming the step that failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${1:-$root/build-package}")
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
packages=(libcusdll1 libcusdll-dev cusdll-tools)

fail() {
  echo "package-check: FAILED: $*" >&2
  exit 1
}
step() { echo "=== package-check: $*"; }

# Installed packages, one "name:arch" a line.
installed() { dpkg-query -W -f '${db:Status-Status} ${binary:Package}\n' | awk '$1 == "installed" { print $2 }' | sort; }

for p in "${packages[@]}"; do
  if dpkg-query -W -f '${db:Status-Status}' "$p" 2>/dev/null | grep -x installed >/dev/null; then
    fail "$p is already installed; the check would replace and then purge it"
  fi
done

tmp=$(mktemp -d /tmp/cusdll-package-XXXXXX)
before=$tmp/installed.before
installed >"$before"
did_install=0
cleanup() {
  local status=$?
  if [ "$did_install" = 1 ]; then
    step "purge"
    # The packages, and what apt brought in for them only.
    local extra
    extra=$(installed | comm -13 "$before" -)
    # shellcheck disable=SC2086
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $extra >/dev/null ||
      { echo "package-check: FAILED: apt-get purge of $extra" >&2; status=1; }
    if [ -n "$(installed | comm -13 "$before" -)" ]; then
      echo "package-check: FAILED: still installed after the purge: $(installed | comm -13 "$before" - | tr '\n' ' ')" >&2
      status=1
    fi
  fi
  rm -rf "$tmp"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "configure and build (Release, prefix /usr) in $build"
log=$tmp/build.log
# Debian's own build flags with every hardening option; no debug information,
# since the packages are stripped.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g \
  dpkg-buildflags --get "$1"; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCUSDLL_TESTS=OFF -DCUSDLL_BENCH=OFF \
  -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" \
  >"$log" 2>&1 || { tail -n 40 "$log"; fail "configure"; }
cmake --build "$build" -j"${JOBS:-$(nproc)}" >>"$log" 2>&1 || { tail -n 40 "$log"; fail "build"; }

step "cpack -G DEB"
debs=$build/debs
rm -rf "$debs"
(cd "$build" && cpack -G DEB -B "$debs") >>"$log" 2>&1 || { tail -n 40 "$log"; fail "cpack"; }
files=()
for p in "${packages[@]}"; do
  f=$(find "$debs" -maxdepth 1 -name "${p}_*.deb" | head -n 1)
  [ -n "$f" ] || fail "cpack made no package $p"
  files+=("$f")
done

# An install rule without a component would be left out of every package.
cmake --install "$build" --component Unspecified --prefix "$tmp/unspecified" >>"$log" 2>&1 ||
  fail "cmake --install of the unnamed component"
if [ -d "$tmp/unspecified" ] && [ -n "$(find "$tmp/unspecified" ! -type d)" ]; then
  find "$tmp/unspecified" ! -type d
  fail "install rules without a COMPONENT: these files are in no package"
fi

step "lintian"
# Warnings are shown and let pass; an error fails the check.  Root makes
# lintian print a notice, left out here.
lintian_status=0
lintian --fail-on error "${files[@]}" >"$tmp/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$tmp/lintian.log" || true
[ "$lintian_status" = 0 ] || fail "lintian reports an error (exit status $lintian_status)"

step "apt-get install"
did_install=1
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${files[@]}" >"$tmp/apt.log" 2>&1 ||
  { tail -n 20 "$tmp/apt.log"; fail "apt-get install of the packages"; }
# The ldconfig trigger ran: the loader finds the library by its soname.
# (grep without -q: under pipefail its early exit would fail the pipe.)
ldconfig -p | grep 'libcusdll\.so\.1 ' >/dev/null || fail "libcusdll.so.1 is not in the loader's cache after the install"

# Nothing of the build or source tree may take part from here on.
unset PKG_CONFIG_PATH LD_LIBRARY_PATH CMAKE_PREFIX_PATH
elsewhere=$tmp/elsewhere
mkdir -p "$elsewhere"
mkdir -m 700 "$tmp/windows"
export CUSDLL_WINDOW_DIR=$tmp/windows
cd "$elsewhere"

step "C host through pkg-config --cflags --libs cusdll"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o c-host "$root/tests/package/pkgconfig_host.c" \
  $(pkg-config --cflags --libs cusdll) || fail "the pkg-config host does not build"
./c-host || fail "the pkg-config host exited with status $?"

step "CMake host through find_package(cusdll)"
cmake -S "$root/tests/package/cmake-host" -B cmake-host -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
  >"$tmp/cmake-host.log" 2>&1 || { cat "$tmp/cmake-host.log"; fail "the CMake host does not configure"; }
found=$(sed -n 's/^cusdll_DIR:PATH=//p' cmake-host/CMakeCache.txt)
case "$found" in
/usr/lib/*/cmake/cusdll | /usr/lib/cmake/cusdll) ;;
*) fail "find_package(cusdll) found $found, not the installed package" ;;
esac
cmake --build cmake-host >>"$tmp/cmake-host.log" 2>&1 || { cat "$tmp/cmake-host.log"; fail "the CMake host does not build"; }
./cmake-host/cmake_host || fail "the CMake host exited with status $?"

step "installed cusdll-host demo from $elsewhere"
demo_status=0
out=$(CUSDLL_AUDIO=null /usr/bin/cusdll-host demo 2>&1) || demo_status=$?
[ "$demo_status" = 0 ] || { echo "$out"; fail "the installed demo exited with status $demo_status"; }
for expected in "DLL" "points: 2" "replaying /usr/bin/../share/cusdll/gps_demo/GPS_LOG" "NAVI_VOICE_END"; do
  case "$out" in
  *"$expected"*) ;;
  *) echo "$out"; fail "missing from the installed demo's output: $expected" ;;
  esac
done
echo "the installed demo ran: $(echo "$out" | grep -c .) lines of output"
cd "$root"
step "passed"

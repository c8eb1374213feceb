#!/bin/sh
# Installs the build tree to a fresh prefix and runs the installed demo from
# an unrelated directory: the installed tree must be complete and must not
# reach back into the source or build tree.
# Usage: install_check.sh BUILD_DIR LIBDIR CMAKE [EMULATOR]
# EMULATOR (e.g. "qemu-arm") runs the installed program of a cross build.
set -eu
build=$1
libdir=$2
cmake=${3:-cmake}
emulator=${4:-}
prefix=$(mktemp -d /tmp/cusdll-prefix-XXXXXX)
elsewhere=$(mktemp -d /tmp/cusdll-elsewhere-XXXXXX)
trap 'rm -rf "$prefix" "$elsewhere"' EXIT INT TERM
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

missing=0
for f in include/cusdll.h include/cusdll_receiver.h \
         "$libdir/libcusdll.so.1" "$libdir/libcusdll_receiver.a" \
         "$libdir/cmake/cusdll/cusdllConfig.cmake" "$libdir/cmake/cusdll/cusdllTargets.cmake" \
         "$libdir/pkgconfig/cusdll.pc" "$libdir/pkgconfig/cusdll-receiver.pc" \
         bin/cusdll-host share/man/man1/cusdll-host.1.gz \
         share/cusdll/prompt/prompt.wav share/cusdll/prompt/empty.wav; do
  if [ ! -e "$prefix/$f" ]; then
    echo "not installed: $f"
    missing=1
  fi
done
if ! ls "$prefix/share/cusdll/gps_demo/GPS_LOG/"* >/dev/null 2>&1; then
  echo "not installed: the demo's GPS logs"
  missing=1
fi
[ "$missing" = 0 ]

# What an integrator's build asks of the installed tree: clean pkg-config
# flags, and the CMake package with its receiver component.
cflags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags cusdll cusdll-receiver)
if [ "$(echo $cflags)" != "-I$prefix/include" ]; then
  echo "pkg-config --cflags cusdll cusdll-receiver gives '$cflags', not -I$prefix/include"
  exit 1
fi
mkdir "$elsewhere/find-package"
cat >"$elsewhere/find-package/CMakeLists.txt" <<'EOF_CMAKE'
cmake_minimum_required(VERSION 3.20)
project(find_cusdll NONE)
find_package(cusdll 1 REQUIRED COMPONENTS receiver)
if(NOT TARGET cusdll::cusdll OR NOT TARGET cusdll::receiver)
  message(FATAL_ERROR "find_package(cusdll COMPONENTS receiver) gave no cusdll::cusdll and cusdll::receiver")
endif()
EOF_CMAKE
"$cmake" -S "$elsewhere/find-package" -B "$elsewhere/find-package/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON >"$elsewhere/find-package.log" 2>&1 || {
  cat "$elsewhere/find-package.log"
  echo "find_package(cusdll 1 REQUIRED COMPONENTS receiver) fails against the installed tree"
  exit 1
}

mkdir -m 700 "$elsewhere/windows"
cd "$elsewhere"
out=$(CUSDLL_AUDIO=null CUSDLL_WINDOW_DIR="$elsewhere/windows" $emulator "$prefix/bin/cusdll-host" demo 2>&1) || {
  echo "$out"
  echo "the installed demo failed"
  exit 1
}
for expected in "DLL" "points: 2" "replaying $prefix/bin/../share/cusdll/gps_demo/GPS_LOG" "NAVI_VOICE_END"; do
  case "$out" in
    *"$expected"*) ;;
    *) echo "$out"; echo "missing from the demo's output: $expected"; exit 1 ;;
  esac
done
$emulator "$prefix/bin/cusdll-host" help prompt >/dev/null
echo "installed tree complete; the demo ran from $elsewhere"

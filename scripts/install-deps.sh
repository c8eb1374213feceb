#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root or with sudo).
# The reference host speaks English with flite and the other languages with
# espeak-ng (libespeak-ng-dev, its voices in espeak-ng-data, for every
# target); the commands flite and espeak-ng are what its tests and bench
# compare it with.
# The scripts call the compilers by these exact names: g++ (and -m32 through
# g++-12-multilib), arm-linux-gnueabihf-g++ with qemu-arm for the ARM32 run,
# clang-14/clang++-14 for the fuzz targets, clang-format-14.  The package
# check needs file (CPack's dependency scan) and lintian.  The GPS tests
# run a private gpsd (and gpspipe) of their own: packages gpsd, gpsd-clients.
# The 32-bit x86 (i386) and ARM (armhf) libraries come from multiarch.
# The Windows build (scripts/wine-tests.sh) needs the mingw-w64 cross
# compiler and Wine's 32-bit half (wine32, from i386); its GoogleTest is
# built from the googletest package's sources.  Its end-to-end run
# (scripts/wine-host-tests.sh) gives the Win32 host's window an X display
# (xvfb).  The Windows CE build for ARM (scripts/wince-tests.sh) is clang-14
# with lld-14 (and lld, for the ld.lld name the compiler runs), and llvm-14's
# dlltool, readobj and objdump; it takes the Win32 declarations from the
# mingw-w64 headers.
set -euo pipefail
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
for arch in i386 armhf; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $SUDO dpkg --add-architecture "$arch"
  fi
done
$SUDO apt-get update -qq
# For each target: the audio, sound-file and speech libraries of the module
# and its reference host.
libs() { # arch suffix ("" for the native one)
  echo "libasound2-dev$1 libsndfile1-dev$1 libsamplerate0-dev$1 flite1-dev$1 libespeak-ng-dev$1 espeak-ng-data$1"
}
# shellcheck disable=SC2046
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake g++ g++-12-multilib linux-libc-dev:i386 binutils git pkgconf \
  g++-arm-linux-gnueabihf qemu-user libstdc++6:armhf \
  clang-14 libclang-rt-14-dev clang-format-14 lld-14 lld llvm-14 \
  googletest libgtest-dev libgmock-dev \
  file lintian espeak-ng flite \
  $(libs "") $(libs :i386) $(libs :armhf) \
  libasound2-plugins pulseaudio pulseaudio-utils alsa-utils sox libpulse-dev \
  gpsd gpsd-clients socat pipewire pipewire-bin pipewire-pulse wireplumber dbus \
  g++-mingw-w64-i686 wine wine32:i386 xvfb >/dev/null
# The real-server tests also play through PipeWire's ALSA plugin, whose
# package conflicts with pulseaudio (both make themselves ALSA's default
# device).  Its plugin is unpacked where scripts/alsa-pulse-tests.sh names
# it in its own ALSA configuration, so neither server's package is touched.
plugin_dir=/usr/local/lib/cusdll-test/pipewire-alsa
if [ ! -e /usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"/alsa-lib/libasound_module_pcm_pipewire.so ] &&
  [ ! -e "$plugin_dir/libasound_module_pcm_pipewire.so" ]; then
  unpack=$(mktemp -d)
  (cd "$unpack" && apt-get download -qq pipewire-alsa >/dev/null 2>&1 && dpkg-deb -x pipewire-alsa_*.deb root)
  $SUDO mkdir -p "$plugin_dir"
  $SUDO cp "$unpack"/root/usr/lib/*/alsa-lib/libasound_module_pcm_pipewire.so "$plugin_dir/"
  rm -rf "$unpack"
fi
# A locale whose decimal point is ',' (a new system has none), so the test
# that number parsing ignores the process locale runs instead of skipping.
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends locales >/dev/null
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

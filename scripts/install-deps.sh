#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root or with sudo).
# The scripts call the compilers by these exact names: g++ (and -m32 through
# g++-12-multilib), clang-14/clang++-14 for the fuzz targets, clang-format-14.
set -euo pipefail
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake g++ g++-12-multilib linux-libc-dev:i386 binutils git \
  clang-14 libclang-rt-14-dev clang-format-14 \
  googletest libgtest-dev libgmock-dev \
  libasound2-dev libasound2-dev:i386 libasound2-plugins pulseaudio pulseaudio-utils alsa-utils \
  pkgconf libsndfile1-dev libsndfile1-dev:i386 libsamplerate0-dev libsamplerate0-dev:i386 \
  sox >/dev/null

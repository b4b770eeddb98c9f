#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Vigilon (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  cmake make g++ googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev \
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 \
  wine wine64 fonts-wine xvfb xauth x11-utils imagemagick xdotool wixl libxml2-utils \
  python3 ca-certificates procps

#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Vigilon (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
# shellcheck disable=SC2046
apt-get install -y --no-install-recommends $(cat "$(dirname "$0")/debian-packages.txt")

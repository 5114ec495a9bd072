#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the server.
set -euo pipefail
packages=(build-essential cmake ninja-build lld pkg-config clang libclang-rt-14-dev
          libxerces-c-dev qtbase5-dev libsystemd-dev libcurl4-openssl-dev libhidapi-dev
          libpcsclite-dev nettle-dev libgtest-dev libgmock-dev python3 python3-pyftpdlib gnuplot-nox
          pcscd vsmartcard-vpcd umockdev iproute2 stress)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs the Debian 12 packages that the builds, the tests and the demo need.
# Safe to run again: packages already installed are skipped.
set -euo pipefail

# wine64-preloader is only suggested by wine64, so a plain install leaves it
# out; without it the loader's heap may land where Windows expects free
# address space, and now and then a program fails to start (docs/developing.md, "Wine starts").
packages=(cmake ninja-build g++ googletest g++-mingw-w64-x86-64 wine wine64 wine64-preloader xvfb xauth x11-utils
  imagemagick clang libclang-rt-14-dev wixl msitools binutils-mingw-w64-x86-64 osslsigncode openssl python3
  shellcheck clang-format-14 clang-tidy-14)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi
echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

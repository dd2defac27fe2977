#!/usr/bin/env bash
# Installs the Debian packages that building and testing Brenk needs, when any is missing.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libelf-dev libdw-dev libcapstone-dev valgrind chromium
  lcov  # genhtml: the tests check the lcov export with it
  xz-utils  # xz and liblzma: the tests profile a library of the system
  clang libclang-rt-dev  # clang and its libFuzzer runtime: the fuzz targets
  gcc-multilib)  # 32-bit builds of test programs (gcc -m32)
# The browser tests run on the machine's node; npm comes from Debian only when there is none.
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

#!/usr/bin/env bash
# Precision and recall of the function starts that the ELF database finds in
# stripped copies of programs with symbols, per source; then the coverage and
# load time of Debian's chromium against objdump -d.
#   bench/function_starts/run.sh [BUILD_DIR] [WORK_DIR]
# BUILD_DIR (default build) holds the function_starts tool; WORK_DIR (default
# /tmp/brenk-function-starts) the programs built here:
#   example-{c,cpp}-O2           ours at -O2
#   example-c-O2-nounwind        ours without asynchronous unwind tables
#   example-c-O2-cet-nounwind    the same with control-flow protection (endbr)
#   binutils/{objdump,readelf}   binutils 2.40 from Debian's binutils-source, -O2
#   binutils-nounwind/...        the same with -fno-asynchronous-unwind-tables
#   gold/ld.gold                 gold, binutils' linker in C++, -O2
# Set SKIP_BINUTILS=1 or SKIP_CHROMIUM=1 to leave those out.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
work=${2:-/tmp/brenk-function-starts}
tool=$build/bench/function_starts/function_starts
cmake --build "$build" --target function_starts >/dev/null
mkdir -p "$work"

gcc -O2 -o "$work/example-c-O2" examples/c/main.c
g++ -O2 -o "$work/example-cpp-O2" examples/cpp/main.cpp
gcc -O2 -fno-asynchronous-unwind-tables -o "$work/example-c-O2-nounwind" examples/c/main.c
gcc -O2 -fno-asynchronous-unwind-tables -fcf-protection \
  -o "$work/example-c-O2-cet-nounwind" examples/c/main.c
programs=("$work/example-c-O2" "$work/example-cpp-O2" "$work/example-c-O2-nounwind"
          "$work/example-c-O2-cet-nounwind")

# binutils, built once per flavour: configure and make take some minutes.
build_binutils() {  # DIR CFLAGS
  local dir=$1 cflags=$2
  if [ ! -x "$dir/objdump" ]; then
    if [ ! -f /usr/src/binutils/binutils-2.40.tar.xz ] || ! command -v flex >/dev/null ||
       ! command -v bison >/dev/null; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y binutils-source flex bison >/dev/null
    fi
    rm -rf "$dir.src" && mkdir -p "$dir.src"
    tar -xf /usr/src/binutils/binutils-2.40.tar.xz -C "$dir.src" --strip-components=1
    (cd "$dir.src" &&
      CFLAGS="$cflags" ./configure --disable-nls --disable-werror --disable-gdb --disable-sim \
        --disable-gprofng --disable-gold --disable-ld --disable-gas --without-zstd \
        --without-debuginfod >/dev/null &&
      make -j2 all-binutils >/dev/null 2>&1)
    mkdir -p "$dir"
    cp "$dir.src/binutils/objdump" "$dir.src/binutils/readelf" "$dir/"
  fi
  programs+=("$dir/objdump" "$dir/readelf")
}
# gold, binutils' linker in C++, from the same source.
build_gold() {  # DIR
  local dir=$1
  if [ ! -x "$dir/ld.gold" ]; then
    rm -rf "$dir.src" && mkdir -p "$dir.src"
    tar -xf /usr/src/binutils/binutils-2.40.tar.xz -C "$dir.src" --strip-components=1
    (cd "$dir.src" &&
      CFLAGS="-O2" CXXFLAGS="-O2" ./configure --disable-nls --disable-werror --disable-gdb \
        --disable-sim --disable-gprofng --enable-gold --disable-ld --disable-gas --without-zstd \
        --without-debuginfod >/dev/null &&
      make -j2 all-gold >/dev/null 2>&1)
    mkdir -p "$dir"
    cp "$dir.src/gold/ld-new" "$dir/ld.gold"
  fi
  programs+=("$dir/ld.gold")
}
if [ "${SKIP_BINUTILS:-0}" != 1 ]; then
  build_binutils "$work/binutils" "-O2"
  build_binutils "$work/binutils-nounwind" "-O2 -fno-asynchronous-unwind-tables"
  build_gold "$work/gold"
fi

for program in "${programs[@]}"; do
  "$tool" truth "$program"
  echo
done

chromium=/usr/lib/chromium/chromium
if [ "${SKIP_CHROMIUM:-0}" != 1 ] && [ -x "$chromium" ]; then
  "$tool" coverage "$chromium" "${ROUNDS:-3}"
fi

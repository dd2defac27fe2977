#!/usr/bin/env bash
# Whole programs nobody here wrote, timed side by side in one run: alone, under
# brenk-host (hits recorded inside the program), under brenk-host --traps
# (every hit an int3 trap) and under callgrind. Prints the median wall time of
# each, the ratio brenk / callgrind, the share of hits that still trapped (from
# the decision log of one run with BRENK_DEBUG=1), and whether the program's
# output under brenk-host equals its output alone.
#
#   scripts/bench-programs.sh [BUILD_DIR]      (default: build)
# PROGRAMS (default "gzip xz xz+lzma dash") picks some; xz+lzma is xz with
# its library profiled too (--module liblzma.so.5), where its work is done.
# RUNS (default 5) rounds, the modes interleaved in each. Every traced run
# (brenk, --traps, callgrind, the logged one) is stopped after TIMEOUT seconds
# (default 30; a hot block that cannot take a patch traps on every hit, and
# --traps traps them all; after the bound and 10 s more to write the report it
# is killed): its time shows as ">30s", and that program gets no more runs of
# that mode.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-5}
timeout=${TIMEOUT:-30}
host=$(pwd)/$build/host/bin/brenk-host
[[ -x $host ]] || { echo "no $host: build first" >&2; exit 1; }
for tool in gzip xz dash valgrind timeout sha256sum awk; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[[ -z ${KEEP:-} ]] || trap - EXIT
# The smallest report: two counts.
printf '%s\n' '%NUMBER_OF_HIT_BLOCKS% of %NUMBER_OF_BLOCKS% blocks hit' >"$work/tiny.htm"

# Deterministic text of 180 words, repeated in a pseudo-random
# order (a 16-bit generator: exact in any awk's arithmetic).
make_text() {  # BYTES FILE
  awk -v bytes="$1" 'BEGIN {
    n = split("the of and to in is was that for it with as his on be at by had are " \
              "not this but from or have an they which one you were her all she there " \
              "would their we him been has when who will more no if out so said what " \
              "up its about into than them can only other new some could time these " \
              "two may then do first any my now such like our over man me even most " \
              "made after also did many before must through back years where much your " \
              "way well down should because each just those people how too little state " \
              "good very make world still own see men work long get here between both", w, " ")
    x = 1; size = 0; line = ""
    while (size < bytes) {
      x = (x * 75 + 74) % 65537
      line = line w[x % n + 1]
      if (length(line) > 60 + x % 15) { print line; size += length(line) + 1; line = "" }
      else line = line " "
    }
  }' >"$2"
}
make_text 1000000 "$work/gzip.in"
make_text 200000 "$work/xz.in"

read -r -a names <<<"${PROGRAMS:-gzip xz xz+lzma dash}"
declare -A label=([gzip]="gzip -9 -c (1 MB)" [xz]="xz -6 -c (200 KB)"
                  [xz+lzma]="  with liblzma too" [dash]="dash -c loop (20000)")
# xz does its work in liblzma: profiled too, brenk counts what callgrind counts.
declare -A options=([xz+lzma]="--module liblzma.so.5")
# Sets argv to the command of program NAME.
argv_of() {  # NAME
  case $1 in
    gzip) argv=(/usr/bin/gzip -9 -c "$work/gzip.in") ;;
    xz | xz+lzma) argv=(/usr/bin/xz -6 -c "$work/xz.in") ;;
    dash) argv=(/usr/bin/dash -c 'i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; echo $i') ;;
  esac
}

# Sets brenk to brenk-host's command line for program NAME, before its argv.
brenk_of() {  # NAME [--traps]
  local extra=()
  read -r -a extra <<<"${options[$1]:-}"
  brenk=("$host" "${@:2}" "${extra[@]}" --quiet -o "$work/x.html" --template "$work/tiny.htm" --)
}
callgrind=(valgrind --tool=callgrind --callgrind-out-file=/dev/null)

# Runs MODE for program NAME once, unless a run of it was stopped before;
# appends its wall seconds to $work/NAME.MODE (or "stopped" when the time bound
# ended it) and leaves its output's checksum in $work/NAME.MODE.sum.
run_once() {  # NAME MODE
  local name=$1 mode=$2 argv prefix=() bound=(timeout -k 10 "$timeout") start end status=0
  if grep -qs stopped "$work/$name.$mode"; then return; fi
  argv_of "$name"
  case $mode in
    alone) bound=() ;;
    brenk) brenk_of "$name"; prefix=("${brenk[@]}") ;;
    traps) brenk_of "$name" --traps; prefix=("${brenk[@]}") ;;
    callgrind) prefix=("${callgrind[@]}") ;;
  esac
  start=$EPOCHREALTIME
  "${bound[@]}" "${prefix[@]}" "${argv[@]}" >"$work/out" 2>/dev/null || status=$?
  end=$EPOCHREALTIME
  if [[ $mode != alone && ($status == 124 || $status == 137) ]]; then
    echo stopped >>"$work/$name.$mode"
    return
  fi
  [[ $status == 0 ]] || { echo "$name under $mode exited with $status" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }' >>"$work/$name.$mode"
  sha256sum <"$work/out" | cut -d' ' -f1 >"$work/$name.$mode.sum"
}

median() {  # FILE: the median of its numbers, or ">Ns" when a run was stopped
  if grep -q stopped "$1"; then
    echo ">${timeout}s"
  else
    sort -g "$1" | awk '{ v[NR] = $1 } END { printf "%.3fs", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  fi
}

echo "$runs rounds, median wall seconds; traced runs stopped after ${timeout}s" >&2
for name in "${names[@]}"; do
  for round in $(seq "$runs"); do
    for mode in alone brenk traps callgrind; do run_once "$name" "$mode"; done
    echo "  $name: round $round done" >&2
  done
  # One run with the decision log (one line a stop: only its count is kept)
  # for the hits recorded and trapped; a run stopped by the bound counts the
  # hits up to then.
  argv_of "$name"
  brenk_of "$name"
  { BRENK_DEBUG=1 timeout -k 10 "$timeout" "${brenk[@]}" "${argv[@]}" 2>&1 >/dev/null || true; } |
    grep -a 'hits reported' >"$work/$name.log" || true
done

printf '%-22s %9s %9s %14s %10s %16s %20s %s\n' program alone brenk "brenk --traps" callgrind \
  "brenk/callgrind" "trap share" "output under brenk"
for name in "${names[@]}"; do
  alone=$(median "$work/$name.alone")
  b=$(median "$work/$name.brenk")
  t=$(median "$work/$name.traps")
  c=$(median "$work/$name.callgrind")
  ratio=$(awk -v b="${b%s}" -v c="${c%s}" \
    'BEGIN { if (b ~ /^>/ || c ~ /^>/) print "-"; else printf "%.2f", b / c }')
  share=$({ grep -o 'hits reported: [0-9]* recorded inside the program, [0-9]* trapped' \
              "$work/$name.log" || true; } | tail -1 |
          awk '{ n = $3 + $8; if (n) printf "%.2f%% of %d", 100 * $8 / n, n; else print "no hits" }')
  [[ -n $share ]] || share="no line"
  same="same"
  [[ -f $work/$name.brenk.sum ]] || same="brenk runs stopped"
  for mode in brenk traps; do
    if [[ -f $work/$name.$mode.sum ]] && ! cmp -s "$work/$name.alone.sum" "$work/$name.$mode.sum"; then
      same="DIFFERS ($mode)"
    fi
  done
  printf '%-22s %9s %9s %14s %10s %16s %20s %s\n' "${label[$name]}" "$alone" "$b" "$t" "$c" \
    "$ratio" "$share" "$same"
done

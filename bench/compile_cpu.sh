#!/usr/bin/env bash
# The clean build's CPU time, unit by unit: a fresh build folder configured as CI configures it
# (Release, warnings as errors), no compiler cache, and this script in the compiler-cache slot,
# where it runs each compile and link and writes its user + system CPU time to a log. On a
# shared machine the wall time of a build is mostly the other builds' load; the CPU time of each
# unit is what a machine of its own would spend, and half the sum is the floor of a 2-core build.
# Prints the sum (with the load average before and after), the sum per target and the slowest
# units. The front end's Vite build and other custom commands are not compiles: not counted.
#   bench/compile_cpu.sh BUILD_DIR [JOBS] [TARGET...]     (JOBS default 3; targets default all)
set -euo pipefail

# As the launcher: "$@" is the compiler (or linker driver) and its arguments.
if [[ -n ${CORVANE_COMPILE_CPU_LOG:-} ]]; then
  out=? prev=
  for arg in "$@"; do
    [[ $prev == -o ]] && out=$arg
    prev=$arg
  done
  times=$(mktemp)
  rc=0
  /usr/bin/time -f '%U %S' -o "$times" "$@" || rc=$?
  # A failed command's first line is time's own note; the figures are the last line.
  printf '%s %s\n' "$(tail -n 1 "$times")" "$out" >>"$CORVANE_COMPILE_CPU_LOG"
  rm -f "$times"
  exit $rc
fi

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: bench/compile_cpu.sh BUILD_DIR [JOBS] [TARGET...]}
jobs=${2:-3}
shift $(($# < 2 ? $# : 2))
if [[ -e $build ]]; then
  echo "$build exists: give a folder that does not exist yet (the build has to be clean)" >&2
  exit 1
fi
mkdir -p "$build"
build=$(cd "$build" && pwd)
log=$build/compile-cpu.log
targets=()
for target in "$@"; do targets+=(--target "$target"); done
load() { cut -d' ' -f1-3 /proc/loadavg; }
load_before=$(load)
export CCACHE_DISABLE=1
# The configure step's compiler checks may run through the launcher too: their own log.
CORVANE_COMPILE_CPU_LOG=$build/configure-cpu.log cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON \
  -DCCACHE_PROGRAM="$src/bench/compile_cpu.sh" -DCMAKE_CXX_LINKER_LAUNCHER="$src/bench/compile_cpu.sh" \
  -DCMAKE_C_LINKER_LAUNCHER="$src/bench/compile_cpu.sh" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }

CORVANE_COMPILE_CPU_LOG=$log cmake --build "$build" -j "$jobs" "${targets[@]}" >"$build/build.log" 2>&1 ||
  { tail -50 "$build/build.log"; exit 1; }
echo "compile and link CPU time of $(git -C "$src" rev-parse --short HEAD) in $build, load average $load_before before, $(load) after"
awk '
  NF == 3 && $1 ~ /^[0-9.]+$/ {
    t = $1 + $2; total += t; n++
    kind = ($3 ~ /\.(o|pch)$/) ? "compile" : "link"; by_kind[kind] += t
    target = $3
    if (match(target, /CMakeFiles\/[^\/]+\.dir/)) target = substr(target, RSTART + 11, RLENGTH - 15)
    else target = "(links)"
    by_target[target] += t
  }
  END {
    printf "  %d steps: %.1f s CPU (compiles %.1f s, links %.1f s); half of it, the floor of a 2-core build: %.1f min\n",
      n, total, by_kind["compile"], by_kind["link"], total / 2 / 60
    print "  by target (s):"
    for (t in by_target) printf "    %8.1f  %s\n", by_target[t], t | "sort -rn"
    close("sort -rn")
  }' "$log"
echo "  slowest units (s):"
awk 'NF == 3 && $1 ~ /^[0-9.]+$/ { printf "    %6.1f  %s\n", $1 + $2, $3 }' "$log" | sort -rn | head -15

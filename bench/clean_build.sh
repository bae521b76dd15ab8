#!/usr/bin/env bash
# A clean build as CI makes it on a machine of two cores: a fresh clone of the checked-out
# commit (what is not committed is not in it), an empty compiler cache, Release with warnings
# as errors, everything (product, tests, benchmarks), on two CPUs. The packages are installed
# first and not timed (scripts/setup, from the lock files). Prints the wall time with the
# machine's load and the slowest build steps.
#   bench/clean_build.sh [CPUS]      CPUS: the CPU list for taskset (default 0,1)
# With CLEAN_BUILD_KEEP=DIR the ninja log and the build's output are copied into DIR, for reading
# where the two cores idled.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
cpus=${1:-0,1}
work=$(mktemp -d /tmp/corvane-clean-build-XXXXXX)
trap 'rm -rf "$work"' EXIT
commit=$(git -C "$src" rev-parse HEAD)
git clone -q "$src" "$work/src"
git -C "$work/src" checkout -q "$commit"
cd "$work/src"
scripts/setup >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; exit 1; }
mkdir -p "$work/ccache"
export CCACHE_DIR="$work/ccache"
load() { cut -d' ' -f1-3 /proc/loadavg; }
load_before=$(load)
t0=$(date +%s)
taskset -c "$cpus" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
t1=$(date +%s)
# The CPU time of the build's processes as well: on a shared machine the two CPUs are not the
# build's alone, and half the CPU time is what the build would take on two CPUs of its own.
TIMEFORMAT='%U %S'
cpu=$({ time taskset -c "$cpus" cmake --build build -j 2 >"$work/build.log" 2>&1; } 2>&1) ||
  { tail -50 "$work/build.log"; exit 1; }
t2=$(date +%s)
cpu_s=$(awk '{ printf "%d", $1 + $2 }' <<<"$cpu")
mmss() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
echo "clean 2-core build: $(mmss $((t2 - t0))) (configure $(mmss $((t1 - t0))), build $(mmss $((t2 - t1))); CPU time of the build $(mmss "$cpu_s"), half of it $(mmss $((cpu_s / 2)))) of ${commit:0:7} on CPUs $cpus, load average $load_before before, $(load) after; goal < 15 min"
if [[ -n ${CLEAN_BUILD_KEEP:-} ]]; then
  mkdir -p "$CLEAN_BUILD_KEEP"
  cp build/.ninja_log "$CLEAN_BUILD_KEEP/ninja_log"
  cp "$work/build.log" "$CLEAN_BUILD_KEEP/build.log"
fi
# Where the cores idled: a step with several outputs has one log line per output (same start and
# end), counted once. The tail is the time from the last moment every core was busy to the end.
awk -F'\t' 'NR > 1 && !seen[$1 "," $2]++ { print $1, 1, $2 - $1; print $2, -1, 0 }' build/.ninja_log |
  sort -n -k1,1 -k2,2 |
  awk -v jobs=2 '
    { if (running < jobs) idle += (jobs - running) * ($1 - last); else full = $1
      running += $2; last = $1; work += $3 }
    END { printf "idle: %.0f core-seconds in %.0f s on %d cores (steps %.0f s); the last %.0f s ran with a core idle\n",
            idle / 1000, last / 1000, jobs, work / 1000, (last - full) / 1000 }'
echo "slowest steps (seconds):"
# .ninja_log: start and end in milliseconds, then the output.
awk -F'\t' 'NR > 1 { printf "%7.1f  %s\n", ($2 - $1) / 1000, $4 }' build/.ninja_log | sort -rn | head -12

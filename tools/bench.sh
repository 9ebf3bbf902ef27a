#!/bin/sh
# Runs every benchmark executable (bench_*) of a build directory made with
# -DKEMBRILO_BENCH=ON. Arguments after the directory go to each benchmark.
#   tools/bench.sh BUILD-DIR [ARGS...]
set -eu
build=${1:-build-bench}
[ $# -gt 0 ] && shift
if [ ! -d "$build" ]; then
    echo "bench.sh: no build directory $build (run make bench)" >&2
    exit 1
fi
# The machine, for the figures.
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) CPUs: ${cpu:-unknown}; $(uname -sr)"
echo
found=0
status=0
for bench in "$build"/bench_*; do
    [ -f "$bench" ] && [ -x "$bench" ] || continue
    found=1
    echo "== $(basename "$bench")"
    "$bench" "$@" || status=1
    echo
done
if [ "$found" = 0 ]; then
    echo "bench.sh: no bench_* executables in $build" >&2
    exit 1
fi
exit "$status"

#!/usr/bin/env bash
# Runs the benchmarks on 1 thread and on every core and writes bench/RESULTS.md
# with the machine they ran on. Usage: bench/run.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
archive=$build/test-voice.sable
out=$here/RESULTS.md
all=$(nproc)
{
  echo "# Benchmark results"
  echo
  echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $all cores, $(uname -r), load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "Archive: $archive (random test voice, seed 1)"
  for t in 1 "$all"; do
    echo
    echo "## $t thread(s)"
    echo
    echo '```'
    OMP_NUM_THREADS=$t OPENBLAS_NUM_THREADS=$t "$build/bench/fma_peak" "$t"
    OMP_NUM_THREADS=$t OPENBLAS_NUM_THREADS=$t "$build/bench/decoder_bench" --threads "$t" --frames 500 --runs 2
    OMP_NUM_THREADS=$t OPENBLAS_NUM_THREADS=$t "$build/bench/sable_bench" "$archive" --threads "$t" --runs 2 2>/dev/null
    echo '```'
  done
} > "$out"
echo "wrote $out"

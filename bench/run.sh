#!/usr/bin/env bash
# Runs the benchmarks on 1 thread and on every core and writes bench/RESULTS.md
# with the machine they ran on. Usage: bench/run.sh [BUILD_DIR]
#
# sable_bench also times the eager Python golden reference against ours,
# alternating A B A B in one run with every pool of both sides pinned to the
# thread count. On 1 thread only the sentence is compared: the eager
# reference needs minutes per paragraph there (its decoder alone runs at
# several times real time), and two pairs of them would double the whole
# script. On every core both the sentence and the paragraph are compared.
# On 1 thread every figure is the best of one run (each takes tens of seconds
# and a single thread is disturbed little by other work); on every core the
# best of three. stream_bench compares streaming with whole synthesis (on 1
# thread for the sentence only); flow_bench and decoder_bench --plan time
# what a stream's flow pieces and decoder windows add to the whole pass. bench/peers/decoder_peers.py times the
# decoder against ONNX Runtime and the eager reference (it installs
# onnxruntime-node with npm on its first run, so node and npm must be there).
# The whole script takes about 20 minutes on a 15-core machine, and the
# speech service's closed loops a few minutes more.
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
  echo "Archive: $(realpath --relative-to="$here/.." "$archive") (random test voice, seed 1)"
  for t in 1 "$all"; do
    if [ "$t" = 1 ]; then
      compare=sentence runs=1 stream_texts=--sentence-only
    else
      compare=sentence,paragraph runs=3 stream_texts=
    fi
    export OMP_NUM_THREADS=$t OPENBLAS_NUM_THREADS=$t MKL_NUM_THREADS=$t
    echo
    echo "## $t thread(s)"
    echo
    echo '```'
    "$build/bench/fma_peak" "$t"
    "$build/bench/decoder_bench" --threads "$t" --frames 500 --runs "$runs"
    "$build/bench/sable_bench" "$archive" --threads "$t" --runs "$runs" --reference "$compare" 2>/dev/null
    "$build/bench/flow_bench" --threads "$t" --frames 400 --runs 5
    "$build/bench/decoder_bench" --threads "$t" --frames 400 --runs "$runs" --no-plain --plan 1,4,80,80 --plan 16,64,4,80
    echo '```'
    echo
    "$build/bench/stream_bench" "$archive" --threads "$t" --runs "$runs" $stream_texts
  done
  # The decoder against ONNX Runtime and the eager golden reference on the
  # same latent, alternating, with the FMA peak at each thread count; the
  # plot shows seconds per audio second against the thread count.
  echo
  echo "## Decoder: ours, ONNX Runtime, eager reference"
  echo
  echo '```'
  /usr/bin/python3 "$here/peers/decoder_peers.py" --build "$build" --threads "1,2,4,8,$all" --runs 2 \
    --csv "$here/decoder_peers.csv" --plot "$here/decoder_peers.png"
  echo '```'
  echo
  echo '![decoder seconds per audio second](decoder_peers.png)'
  echo
  echo "## Memory"
  echo
  echo "Peak resident memory after load and for one synthesis, 4 threads (\`bench/memory.sh\`)."
  echo
  echo '```'
  "$here/memory.sh" "$build" 4
  echo '```'
  echo
  echo "## Text normalisation"
  echo
  echo '```'
  "$build/bench/normalize_bench" "$archive" --threads "$all" --runs 3 2>/dev/null
  echo '```'
  echo
  echo "## Speech service"
  echo
  echo "sable-serve under closed loops of clients (\`bench/serve_bench.py\`): one instance with"
  echo "every thread, then two with half each behind HAProxy (\`deploy/haproxy.cfg\`)."
  echo
  /usr/bin/python3 "$here/serve_bench.py" --build "$build" --seconds 20 2>/dev/null
  echo
  echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
} > "$out"
echo "wrote $out"

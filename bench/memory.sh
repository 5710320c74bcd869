#!/usr/bin/env bash
# Peak resident memory after loading and for a synthesis, whole and streamed:
# "Hi.", a 17-word sentence and a paragraph of about 30 s (one call each),
# through bench/memory_bench (a C host of the shared library), then the CLI
# as a user runs it, under /usr/bin/time -v. Usage:
#   bench/memory.sh [BUILD_DIR] [THREADS]      defaults: build, 4
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
threads=${2:-4}
archive=$build/test-voice.sable
export OMP_NUM_THREADS=$threads
sentence="The quick brown fox jumps over the lazy dog, and then it runs far away into the hills."
paragraph=$(sed -n '/kParagraph =/,/;/p' "$here/bench_texts.h" | grep -o '"[^"]*"' | tr -d '"' | tr -d '\n')

echo "threads $threads, $(lscpu | sed -n 's/^Model name: *//p')"
base=$("$build/bench/memory_bench" "$archive" "Hi." 2>/dev/null | sed -n 's/^peak_kib //p')
for mode in "" --stream; do
  for text in "Hi." "$sentence" "$paragraph"; do
    echo "${mode:-whole}, ${#text} characters:"
    SABLE_BASE_PEAK_KIB=$base "$build/bench/memory_bench" "$archive" $mode "$text" 2>/dev/null | grep -v '^peak_kib' |
      sed 's/^/  /'
  done
done

# The CLI: its whole process, from start to the written file.
peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'; }
say=("$build/tools/sable-say" -m "$archive" --threads "$threads" -o /tmp/sable-memory.wav)
printf 'sable-say --help: peak %.1f MiB\n' "$(echo "$(peak "$build/tools/sable-say" --help) / 1024" | bc -l)"
for mode in "" --stream; do
  for text in "Hi." "$sentence" "$paragraph"; do
    printf 'sable-say %-8s %3d characters: peak %.1f MiB\n' "${mode:-whole}" "${#text}" \
      "$(echo "$(peak "${say[@]}" $mode "$text") / 1024" | bc -l)"
  done
done
rm -f /tmp/sable-memory.wav

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs them.
#
#   fuzz/run.sh [SECONDS] [TARGET...]   fuzz each target for SECONDS (default
#                                       600), FUZZ_JOBS at a time (default 5);
#                                       new inputs go to BUILD/work/TARGET,
#                                       findings to BUILD/findings/TARGET
#   fuzz/run.sh --check [SECONDS]       replay every seed and regression input,
#                                       then fuzz each target briefly (default
#                                       10 s) without keeping new inputs; fails
#                                       on any finding (the test command's mode)
#
# Targets: audio_read_wav manifest_scan manifest_load tokenize phonemize_text normalize.
# BUILD is FUZZ_BUILD (default build-fuzz). A finding is fixed at its cause and
# its input copied to fuzz/regressions/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(audio_read_wav manifest_scan manifest_load tokenize phonemize_text normalize)
check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
seconds=${1:-$((check ? 10 : 600))}
shift || true
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-5}

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSABLE_FUZZ=ON -DSABLE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-8}" --target "${targets[@]/#/fuzz_}"

max_len() {
  case $1 in
    manifest_load) echo 65536 ;;
    tokenize) echo 16384 ;; # past 4096 ids
    *) echo 8192 ;;
  esac
}
dict() {
  case $1 in
    manifest_*) echo fuzz/dicts/manifest.dict ;;
    *) echo "fuzz/dicts/$1.dict" ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export OMP_NUM_THREADS=1
mkdir -p "$build/logs"

run_one() {
  local target=$1 work findings
  if ((check)); then
    work=$(mktemp -d)
    findings=$(mktemp -d)
  else
    work=$build/work/$target
    findings=$build/findings/$target
  fi
  mkdir -p "$work" "$findings"
  local inputs=("$work" "fuzz/corpus/$target")
  [[ -d fuzz/regressions/$target ]] && inputs+=("fuzz/regressions/$target")
  local status=0
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -max_len="$(max_len "$target")" -dict="$(dict "$target")" -print_final_stats=1 \
    -artifact_prefix="$findings/" "${inputs[@]}" >"$build/logs/$target.log" 2>&1 || status=$?
  ((check)) && rm -rf "$work" "$findings"
  local summary
  summary=$(grep -E '^#[0-9]+' "$build/logs/$target.log" | tail -1 || true)
  if ((status)); then
    echo "fuzz $target: FAILED (exit $status), see $build/logs/$target.log"
    grep -E 'ERROR|SUMMARY|invariant failed|runtime error' "$build/logs/$target.log" | head -5 || true
    return 1
  fi
  echo "fuzz $target: ok  $summary  $(grep -E 'stat::number_of_executed_units' "$build/logs/$target.log" || true)"
}

pids=()
failed=0
for target in "${targets[@]}"; do
  run_one "$target" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed

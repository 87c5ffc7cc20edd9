#!/usr/bin/env bash
# Runs a libFuzzer target for a given time:  bash scripts/fuzz.sh TARGET SECONDS
#   TARGET: aes_codec, sealed_codec, model_check, brannel, zorrin, or all (each in turn for SECONDS).
#   FUZZ_RUNS=N stops each target after N executions instead (SECONDS is then the upper bound).
# Builds the targets with clang into build/fuzz, writes fresh seeds into build/fuzz/corpus/TARGET
# (the corpus grows there from run to run), and leaves any crashing input in build/fuzz/crashes.
# The exit status is non-zero when a target crashed, leaked, hung or failed its own checks.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
target=${1:?usage: fuzz.sh TARGET SECONDS (TARGET: aes_codec sealed_codec model_check brannel zorrin all)}
seconds=${2:?usage: fuzz.sh TARGET SECONDS}
all_targets=(aes_codec sealed_codec model_check brannel zorrin)
if [ "$target" = all ]; then targets=("${all_targets[@]}"); else targets=("$target"); fi

build=build/fuzz
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
      -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$build" -j4 --target $(printf '%s_fuzz ' "${targets[@]}") >/dev/null
"$PYTHON" fuzz/make_seeds.py "$build/corpus"
mkdir -p "$build/crashes"

failed=0
for name in "${targets[@]}"; do
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -close_fd_mask=3
           -print_final_stats=1 -artifact_prefix="$build/crashes/$name-")
  [ -n "${FUZZ_RUNS:-}" ] && options+=(-runs="$FUZZ_RUNS")
  asan=abort_on_error=1:detect_leaks=1
  case $name in
    aes_codec | sealed_codec) options+=(-max_len=4096) ;;
    model_check | brannel) options+=(-max_len=16384) ;;
    # The embedded interpreter and onnxruntime keep their start-up allocations for the life of
    # the process by design; the leak check would report those, not the plug-in's.
    zorrin) options+=(-max_len=4096); asan=abort_on_error=1:detect_leaks=0 ;;
  esac
  echo "== fuzz $name: ${seconds}s${FUZZ_RUNS:+, at most $FUZZ_RUNS runs}"
  log=$build/$name.log
  status=0
  ASAN_OPTIONS=$asan UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/${name}_fuzz" "${options[@]}" "$build/corpus/$name" >"$log" 2>&1 || status=$?
  if [ $status -ne 0 ]; then
    tail -n 60 "$log"
    echo "== fuzz $name FAILED (status $status); the input is in $build/crashes, the log in $log"
    failed=1
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" | tr '\n' ' '
    echo
  fi
done
exit $failed

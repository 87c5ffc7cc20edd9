#!/usr/bin/env bash
# Builds the library, the plug-ins and the native tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (ORLITH_SANITIZE=ON) into build/sanitize, then runs under them the
# native unit tests, the C host and the Python suite (the interpreter with the sanitizer runtime
# and libstdc++ preloaded, the sanitized package first on its path). Any sanitizer report fails
# the run; the reports are kept in build/sanitize/reports. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
root=$PWD
build=$root/build/sanitize
reports=$build/reports

cmake -S . -B "$build" -DORLITH_SANITIZE=ON -DORLITH_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$build" -j4
cmake --install "$build" --prefix "$build/stage" >/dev/null
rm -rf "$reports" && mkdir -p "$reports"

asan_runtime=$(c++ -print-file-name=libasan.so)
stdcxx=$(c++ -print-file-name=libstdc++.so)
common=abort_on_error=0:halt_on_error=1:print_stacktrace=1:suppressions=$root/sanitizers/asan.supp
export UBSAN_OPTIONS=print_stacktrace=1:log_path=$reports/ubsan:suppressions=$root/sanitizers/ubsan.supp

echo "== native unit tests (leak checking on)"
ASAN_OPTIONS=$common:detect_leaks=1:log_path=$reports/asan "$build/tests/native/orlith_unit_tests" \
  --gtest_brief=1

echo "== C host"
# The host's driver is a Python program that loads the sanitized library too. The JVM is left
# out: it handles its own SIGSEGVs, which the runtime takes for crashes. The interpreter does not
# free every object when it is finalised, and its frames carry no frame pointers, so a leak
# report could not say whose object it was: leaks of interpreter objects are the resource
# tests' to find (reference counts, resident memory), and the leak check is off wherever an
# interpreter runs.
(cd "$build" && LD_PRELOAD="$asan_runtime:$stdcxx" ASAN_OPTIONS=$common:detect_leaks=0:log_path=$reports/asan \
   ctest --output-on-failure -E java_host)

echo "== python suite"
# PYTHONMALLOC=malloc: object memory comes from malloc, so a use after free of an interpreter
# object is reported. Memory figures mean nothing under the runtime's quarantine: the resource
# tests are left to the plain build, and so are the installed-package tests (they build their
# programs against the package installed by pip, not this build). So are the tests that measure
# a command's or a server's peak memory, or scan a process's memory for secrets: the runtime's
# shadow memory is terabytes of mappings to read, and its quarantine keeps freed blocks as they
# were (a server's resident memory after a refused request head, too). The commands run on
# devices and FIFOs under a cap on their address space, which the runtime's shadow cannot fit in.
# The merging of gRPC calls that the batcher foretells from their pace needs calls that come
# less than its gap apart, which the sanitized server cannot take in that fast.
LD_PRELOAD="$asan_runtime:$stdcxx" PYTHONMALLOC=malloc PYTHONPATH="$build/stage${PYTHONPATH:+:$PYTHONPATH}" \
  ASAN_OPTIONS=$common:detect_leaks=0:log_path=$reports/asan \
  "$PYTHON" -m pytest -q -p no:cacheprovider tests/python --ignore=tests/python/test_resources.py \
  --ignore=tests/python/test_installed_hosts.py \
  --deselect=tests/python/test_cli.py::test_encrypting_a_gigabyte_keeps_memory_small \
  --deselect=tests/python/test_sealed_tools.py::test_sealed_commands_stream_with_bounded_memory \
  --deselect=tests/python/test_serving_limits.py::test_concurrent_large_bodies_stay_within_the_memory_bound \
  --deselect=tests/python/test_serving_limits.py::test_request_head_beyond_the_limits_is_431 \
  --deselect=tests/python/test_serving_limits.py::test_the_memory_bound_holds_round_after_round \
  --deselect=tests/python/test_cli.py::test_model_paths_that_are_not_regular_files_are_refused_at_once \
  --deselect=tests/python/test_cli.py::test_configurations_come_from_files_and_pipes \
  --deselect=tests/python/test_serving_native_grpc.py::test_large_calls_stay_within_the_memory_bound \
  --deselect=tests/python/test_serving_features.py::test_grpc_requests_merge_like_http_ones \
  -k "not test_no_key_iv_or_decrypted_model_left_after_delete and not test_no_key_or_iv_left_after_an_encrypted_onnx_engine" \
  "$@"

if compgen -G "$reports/*" >/dev/null; then
  echo "== sanitizer reports:"
  for report in "$reports"/*; do echo "-- $report"; head -n 60 "$report"; done
  exit 1
fi
echo "== no sanitizer reports"

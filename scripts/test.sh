#!/usr/bin/env bash
# Runs every test: native unit tests and test hosts (CTest), each fuzz target for FUZZ_SECONDS
# (default 5), then the Python suite (pytest). SANITIZE=1 adds the sanitized run (scripts/sanitize.sh).
# Arguments go to pytest. Everything runs by default; while working, a quick run of the Python
# suite leaves out the tests marked slow (the wheel build, the long engine cycles, the Ray clusters):
#   python3 -m pytest -q tests/python -m "not slow"
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHON=${PYTHON:-python3}

echo "== native tests"
cmake -S . -B build/native -DORLITH_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build build/native -j"$(nproc)"
(cd build/native && ctest --output-on-failure)

echo "== fuzz targets, ${FUZZ_SECONDS:-5} s each"
PYTHON=$PYTHON bash scripts/fuzz.sh all "${FUZZ_SECONDS:-5}"

echo "== python tests"
"$PYTHON" -m pytest -q tests/python "$@"

if [ "${SANITIZE:-0}" = 1 ]; then
  echo "== sanitized build"
  PYTHON=$PYTHON bash scripts/sanitize.sh
fi

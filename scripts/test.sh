#!/usr/bin/env bash
# Runs every test: native unit tests and test hosts (CTest), then the Python suite (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHON=${PYTHON:-python3}

echo "== native tests"
cmake -S . -B build/native -DORLITH_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build build/native -j"$(nproc)"
(cd build/native && ctest --output-on-failure)

echo "== python tests"
"$PYTHON" -m pytest -q tests/python "$@"

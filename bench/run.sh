#!/usr/bin/env bash
# Runs every benchmark; each prints its figures and ratios against its reference, measured side by
# side in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
for bench in bench/bench_*.py; do
  echo "== $bench"
  "${PYTHON:-python3}" "$bench"
done

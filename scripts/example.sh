#!/usr/bin/env bash
# The main job: a two-stage ONNX model, encrypted, run through orlith beside onnxruntime itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
"${PYTHON:-python3}" examples/encrypted_onnx.py

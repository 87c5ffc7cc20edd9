#!/usr/bin/env bash
# Installs everything orlith needs on a fresh Debian machine, then builds and installs the package.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential cmake pkg-config libssl-dev libfasttext-dev fasttext
              openjdk-17-jdk-headless libgtest-dev)
# The versions the suite is verified with; a fresh machine gets exactly these.
PIP_PACKAGES=(numpy==2.4.6 pybind11==3.1.0 scikit-build-core==1.2.0 onnxruntime==1.32.0
              onnx==1.23.2 pytest==9.2.0 tensorflow-cpu==2.22.0)

missing=()
for package in "${APT_PACKAGES[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== apt: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi

PYTHON=${PYTHON:-python3}
if ! "$PYTHON" -c "import numpy, pybind11, scikit_build_core, onnxruntime, onnx, pytest, tensorflow" >/dev/null 2>&1; then
  echo "== pip: installing ${PIP_PACKAGES[*]}"
  "$PYTHON" -m pip install -q "${PIP_PACKAGES[@]}"
fi

echo "== building and installing orlith"
"$PYTHON" -m pip install -q --no-build-isolation .

#!/usr/bin/env bash
# Installs everything orlith needs on a fresh Debian machine, then builds and installs the package.
set -euo pipefail
cd "$(dirname "$0")/.."

# Maven's plug-ins for java/pom.xml come from Debian too, so the jar builds offline. grpc++ and
# protobuf with their compilers: the native gRPC front end of `orlith serve` (frontends/grpc).
APT_PACKAGES=(build-essential cmake pkg-config libssl-dev libfasttext-dev fasttext
              openjdk-17-jdk-headless libgtest-dev maven libmaven-compiler-plugin-java
              libmaven-jar-plugin-java libmaven-resources-plugin-java libsurefire-java
              clang libclang-rt-14-dev valgrind
              libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc)
# The versions the suite is verified with; a fresh machine gets exactly these. pyproject.toml's
# test and dev extras hold the same pins (test_packaging.py keeps the two equal).
# tritonclient caps ml-dtypes at 0.5.4, which TensorFlow accepts too: one environment serves both.
# tritonclient's gRPC client caps protobuf below 7, and TensorFlow takes 6.31.1 or later: 6.33.
PIP_PACKAGES=(numpy==2.4.6 pybind11==3.1.0 scikit-build-core==1.2.0 onnxruntime==1.32.0
              onnx==1.23.2 pytest==9.2.0 tensorflow-cpu==2.22.0 ml-dtypes==0.5.4
              hypothesis==6.177.0 tqdm==4.70.2 mypy==2.4.1 fastapi==0.168.1 uvicorn==0.58.0
              httpx==0.29.0 "tritonclient[http,grpc]==2.75.0" grpcio==1.86.1 protobuf==6.33.6
              prometheus_client==0.27.0 "ray[serve,data]==2.61.0" cryptography==48.0.0
              orjson==3.13.0 huggingface_hub==2.9.0 swagger-ui-bundle==1.1.0)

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
# Debian's libpython of the interpreter's version, where Debian has one: the hosts' test of a start
# that meets another installation's libpython first puts it on LD_LIBRARY_PATH (without it, that
# test is skipped).
libpython="libpython$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
if ! dpkg -s "$libpython" >/dev/null 2>&1 && apt-cache show "$libpython" >/dev/null 2>&1; then
  echo "== apt: installing $libpython"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$libpython"
fi

if ! "$PYTHON" -c "import numpy, pybind11, scikit_build_core, onnxruntime, onnx, pytest, tensorflow, hypothesis, tqdm, mypy, fastapi, uvicorn, httpx, tritonclient.http, tritonclient.grpc, grpc, prometheus_client, ray.serve, ray.data, cryptography, huggingface_hub, orjson, swagger_ui_bundle; from google.protobuf import __version__ as v; assert v.startswith('6.33.')" >/dev/null 2>&1; then
  echo "== pip: installing ${PIP_PACKAGES[*]}"
  "$PYTHON" -m pip install -q "${PIP_PACKAGES[@]}"
fi

echo "== building and installing orlith"
"$PYTHON" -m pip install -q --no-build-isolation .

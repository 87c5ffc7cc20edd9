#!/usr/bin/env bash
# Makes the virtual environment of each peer server (KServe, MLServer, Triton) that the benchmark and the
# compatibility tests run, and prints one line per peer: NAME PYTHON, the peer's interpreter.
#
#   bash bench/peers/make.sh [kserve] [mlserver] [triton]     (default: the first two, which the
#                                                           compatibility tests run)
#
# Each peer lives in an environment of its own, never beside the project's packages: their pins
# (FastAPI, pydantic, opentelemetry) differ from ours. Environments are kept per machine under
# $ORLITH_PEERS_DIR (default ~/.cache/orlith/peers), one folder per requirement list and
# interpreter, so a fresh clone or a CI run reuses them and pip runs once. A peer that cannot be
# installed is reported on standard error and the script exits 1 after trying the others.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${ORLITH_PEERS_DIR:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/orlith/peers}
# The base interpreter, also when called from inside a virtual environment.
base_python=$("${PYTHON:-python3}" -c 'import sys; print(getattr(sys, "_base_executable", sys.executable))')
peers=("$@")
[ ${#peers[@]} -gt 0 ] || peers=(kserve mlserver)
declare -A probe=(
  [kserve]="import kserve, kserve.protocol.rest.v2_datamodels, kserve.protocol.grpc.grpc_predict_v2_pb2, onnxruntime"
  [mlserver]="import mlserver, mlserver.types, mlserver.grpc.dataplane_pb2, onnxruntime"
  [triton]="import pytriton.triton, onnxruntime, numpy"
)

mkdir -p "$root"
status=0
for peer in "${peers[@]}"; do
  requirements=$here/$peer.txt
  if [ ! -f "$requirements" ] || [ -z "${probe[$peer]:-}" ]; then
    echo "peers: unknown peer $peer" >&2
    status=1
    continue
  fi
  stamp=$( { "$base_python" -c 'import sys; print(sys.version)'; cat "$requirements"; } |
           sha256sum | cut -c1-12)
  target=$root/$peer-$stamp
  # One maker at a time per machine: other checkouts may run their tests at the same moment.
  exec {lock}>"$root/.$peer.lock"
  flock "$lock"
  if [ ! -f "$target/.complete" ]; then
    echo "peers: installing $peer into $target" >&2
    # Scripts that pip writes name the folder, so the environment is made where it stays and
    # counts only once .complete is there: an interrupted install is started again from scratch.
    rm -rf "$target"
    if "$base_python" -m venv "$target" >&2 &&
       "$target/bin/python" -m pip install -q --disable-pip-version-check -r "$requirements" >&2 &&
       "$target/bin/python" -c "${probe[$peer]}" >&2; then
      touch "$target/.complete"
    else
      echo "peers: $peer could not be installed (see the lines above)" >&2
      rm -rf "$target"
      status=1
    fi
  fi
  flock -u "$lock"
  exec {lock}>&-
  [ -f "$target/.complete" ] && echo "$peer $target/bin/python"
done
exit $status

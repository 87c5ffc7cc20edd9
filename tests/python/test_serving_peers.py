"""`orlith serve` as the peers' own clients see it: KServe's REST and gRPC clients and protocol
types, and MLServer's types, codecs and gRPC converters, each run from the peer's own virtual
environment (made by bench/peers/make.sh, once per machine) against a server on loopback."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from support import (ADD_STAGES, STAGED_STAGES, ServerProcess, make_add_model, make_staged_model,
                     onnx_config)

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_PEERS = os.path.join(HERE, "..", "..", "bench", "peers", "make.sh")
A = np.arange(6, dtype=np.float32).reshape(2, 3)
B = np.full((2, 3), 0.5, np.float32)
SUM = {"c": {"datatype": "FP32", "shape": [2, 3], "data": (A + B).tolist()}}
SQUARES = {"y": {"datatype": "INT64", "shape": [3], "data": [1, 4, 9]},
           "z": {"datatype": "INT64", "shape": [3], "data": [2, 4, 6]}}
STAGED_1 = {"name": "staged", "versions": ["0", "1"], "platform": "orlith_onnxruntime",
            "inputs": [{"name": "x", "datatype": "INT64", "shape": [-1]}],
            "outputs": [{"name": "y", "datatype": "INT64", "shape": [-1]},
                        {"name": "z", "datatype": "INT64", "shape": [-1]}]}


@pytest.fixture(scope="module")
def peers():
    """peer name -> its interpreter; the first run on a machine installs them (a minute or two
    each, from the pinned lists)."""
    made = subprocess.run(["bash", MAKE_PEERS], capture_output=True, text=True, timeout=1800,
                          env={**os.environ, "PYTHON": sys.executable})
    found = dict(line.split(" ", 1) for line in made.stdout.splitlines() if " " in line)
    found["why"] = made.stderr.strip()[-2000:]
    return found


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("peers")
    served = {"add": onnx_config(make_add_model(folder / "add.onnx"), ADD_STAGES, log_level=0),
              "staged": onnx_config(make_staged_model(folder / "staged.onnx"), STAGED_STAGES,
                                    log_level=0)}
    path = folder / "models.py"
    path.write_text(repr(served))
    process = ServerProcess(path, "--grpc-port", 0, "--model-control", "explicit", folder=folder)
    yield process
    assert process.stop() in (0, -15)
    assert "Traceback" not in process.errors()


def run_peer(peers, server, name):
    if name not in peers:
        pytest.skip(f"{name}'s environment could not be made: {peers['why']}")
    script = os.path.join(HERE, "peer_clients", f"{name}_check.py")
    done = subprocess.run([peers[name], script, server.address, server.grpc_address],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout)


def read(seen, part):
    """One part of what a peer's script read; a refusal fails the test with the peer's words."""
    found = seen[part]
    assert "refused" not in found, found.get("refused")
    return found


@pytest.fixture(scope="module")
def kserve(peers, server):
    return run_peer(peers, server, "kserve")


@pytest.fixture(scope="module")
def mlserver(peers, server):
    return run_peer(peers, server, "mlserver")


def test_kserve_clients_health_and_metadata(kserve):
    rest, grpc = read(kserve, "rest"), read(kserve, "grpc")
    assert (rest["live"], rest["ready"], rest["model_ready"]) == (True, True, True)
    assert rest["unknown_model_ready"] is False
    assert (grpc["live"], grpc["ready"], grpc["model_ready"]) == (True, True, True)
    typed = rest["types"]
    assert typed["live"] == {"live": True} and typed["ready"] == {"ready": True}
    assert typed["model_ready"] == {"name": "add", "ready": True}
    assert typed["server"]["name"] == grpc["server"]["name"] == "orlith"
    assert "binary_tensor_data" in typed["server"]["extensions"]
    assert sorted(typed["models"]["models"]) == ["add", "staged"]
    assert typed["add"]["inputs"] == [{"name": n, "datatype": "FP32", "shape": [-1, 3]}
                                      for n in "ab"]
    assert typed["staged_1"] == STAGED_1
    assert grpc["staged_1"] == {**STAGED_1, **{key: [[t["name"], t["datatype"], t["shape"]]
                                                     for t in STAGED_1[key]]
                                               for key in ("inputs", "outputs")}}


@pytest.mark.parametrize("call", ["infer_json", "infer_binary"])
def test_kserve_rest_client_infers(kserve, call):
    answer = read(kserve, "rest")[call]
    assert answer["outputs"] == SUM
    # The request's id comes back; without one the server makes one.
    if call == "infer_json":
        assert answer["id"] == "json-1"
    else:
        assert len(answer["id"]) == 36


@pytest.mark.parametrize("call", ["infer", "infer_typed"])
def test_kserve_grpc_client_infers(kserve, call):
    answer = read(kserve, "grpc")[call]
    assert answer["outputs"] == SUM
    if call == "infer":
        assert answer["id"] == "grpc-1"
    else:
        assert len(answer["id"]) == 36


def test_kserve_rest_client_reads_errors(kserve):
    status, text = read(kserve, "rest")["infer_error"]
    assert status == 404 and "nothing" in text.split(", '404")[0]


def test_kserve_types_read_every_output_answer(kserve):
    answer = read(kserve, "rest")["types"]["infer"]
    assert answer["id"] == "typed-1" and answer["model_name"] == "staged"
    assert answer["model_version"] == "1"
    assert {o["name"]: {k: o[k] for k in ("datatype", "shape", "data")}
            for o in answer["outputs"]} == SQUARES


def test_mlserver_types_health_and_metadata(mlserver):
    rest, grpc = read(mlserver, "rest"), read(mlserver, "grpc")
    assert rest["health"] == {"/v2/health/live": [200, {"live": True}],
                              "/v2/health/ready": [200, {"ready": True}],
                              "/v2/models/add/ready": [200, {"name": "add", "ready": True}]}
    assert (grpc["live"], grpc["ready"], grpc["model_ready"]) == (True, True, True)
    assert rest["server"]["name"] == grpc["server"]["name"] == "orlith"
    assert rest["staged_1"] == grpc["staged_1"] == STAGED_1
    assert rest["add"]["versions"] == ["0"]
    assert "nothing" in rest["unknown"]["error"]


def test_mlserver_types_and_codecs_infer(mlserver):
    rest, grpc = read(mlserver, "rest"), read(mlserver, "grpc")
    assert rest["infer"] == {"id": "typed-1", "outputs": SUM}
    assert grpc["infer"] == {"id": "grpc-1", "outputs": SUM}
    answer = rest["infer_every_output"]
    assert answer["outputs"] == SQUARES and len(answer["id"]) == 36
    assert "b" in rest["infer_error"]["error"]  # the missing input is named


def test_mlserver_types_read_the_repository_index(mlserver):
    entries = read(mlserver, "index")
    assert {entry["name"]: entry["state"] for entry in entries} == {"add": "READY",
                                                                   "staged": "READY"}


def test_mlserver_repository_unload_and_load(mlserver):
    seen = read(mlserver, "repository")
    # Not ready is any error status to the protocol (KServe answers 503, Triton 400).
    assert seen["unload"] == 200 and seen["ready_unloaded"] >= 400
    assert {e["name"]: e["state"] for e in seen["index_unloaded"]}["add"] == "UNAVAILABLE"
    assert (seen["load"], seen["ready_loaded"]) == (200, 200)
    assert "nothing" in seen["load_unknown"]["error"]

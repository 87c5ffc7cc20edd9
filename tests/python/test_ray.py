"""orlith on a local Ray cluster kept on the loopback address: a Serve deployment of two replicas
answering through Serve's HTTP proxy, and a Ray Data job over 100,000 rows."""
import os
import pathlib
import secrets
import shutil
import socket
import tempfile

import numpy as np
import pytest
import tritonclient.http as triton
from onnx import helper, numpy_helper

import orlith
from support import (aes_section, encrypt_file, make_add_model, make_onnx_model, onnx_config,
                     process_once, write_key_file)

# Read by Ray when it is imported: no usage reports, and 127.0.0.1 kept as the node's address
# instead of the machine's outward one.
os.environ.update(RAY_USAGE_STATS_ENABLED="0", RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER="0")
ray = pytest.importorskip("ray")
import ray.data  # noqa: E402
from orlith_tools.ray_serving import key_runtime_env, score_dataset, serve_application  # noqa: E402

ROWS = 100_000
WEIGHTS = np.random.default_rng(5).standard_normal((4, 3)).astype(np.float32)
BIAS = np.array([0.5, -1.0, 2.0], np.float32)
ADD = [([("a", "float32", [None, 3]), ("b", "float32", [None, 3])], [("c", "float32", [None, 3])])]
LINEAR = [([("x", "float32", [None, 4])], [("y", "float32", [None, 3])])]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """Encrypted models; their configurations name no key, which reaches the workers through the
    runtime environment."""
    folder = tmp_path_factory.mktemp("models")
    nodes = [helper.make_node("MatMul", ["x", "W"], ["xw"]),
             helper.make_node("Add", ["xw", "B"], ["y"])]
    linear = make_onnx_model(folder / "linear.onnx", nodes, [("x", np.float32, [None, 4])],
                             [("y", np.float32, [None, 3])],
                             [numpy_helper.from_array(WEIGHTS, "W"),
                              numpy_helper.from_array(BIAS, "B")])
    add = make_add_model(folder / "add.onnx")
    return {
        "key_file": write_key_file(folder / "model.key"),
        "add": onnx_config(encrypt_file(add, folder / "add.aes"), ADD, log_level=0, aes={"use": 1}),
        "linear": onnx_config(encrypt_file(linear, folder / "linear.aes"), LINEAR, log_level=0,
                              aes={"use": 1}),
    }


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """ray.init on this machine alone: 4 CPUs, no dashboard, no usage reports, its folder and
    token file in the test's own (short) folder, every address 127.0.0.1."""
    base = tmp_path_factory.mktemp("ray")
    # Ray's socket paths live below the folder and must stay under the 107 bytes of sun_path;
    # a long base folder (a CI's own TMPDIR, say) gives way to a short one, removed afterwards.
    short = None
    if len(str(base)) > 40:
        short = base = pathlib.Path(tempfile.mkdtemp(prefix="ray", dir="/tmp"))
    token = base / "token"
    token.write_text(secrets.token_hex(32))
    token.chmod(0o600)
    settings = {"RAY_AUTH_TOKEN_PATH": str(token), "ORLITH_KEY": None}
    saved = {name: os.environ.get(name) for name in settings}
    for name, value in settings.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    ray.init(address="local", num_cpus=4, include_dashboard=False, _temp_dir=str(base / "t"),
             _node_ip_address="127.0.0.1", logging_level="WARNING", log_to_driver=False,
             configure_logging=False)
    try:
        yield ray
    finally:
        from ray import serve
        serve.shutdown()
        ray.shutdown()
        if short is not None:
            shutil.rmtree(short, ignore_errors=True)
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_serve_deployment_with_two_replicas(cluster, models):
    from ray import serve
    port = free_port()
    serve.start(http_options={"host": "127.0.0.1", "port": port})
    served = {"add": models["add"], "linear": models["linear"]}
    app = serve_application(served, num_replicas=2, ray_actor_options={"num_cpus": 0.5},
                            runtime_env=key_runtime_env(models["key_file"]))
    serve.run(app, name="orlith", route_prefix="/")
    try:
        status = serve.status().applications["orlith"].deployments["orlith"]
        assert status.replica_states == {"RUNNING": 2}
        # Both replicas answer, each with engines of its own.
        handle = serve.get_deployment_handle("orlith", app_name="orlith")
        reports = {r["pid"]: r for r in
                   (handle.replica_report.remote().result(timeout_s=60) for _ in range(40))}
        assert len(reports) == 2 and all(r["handles"]["add"] for r in reports.values())

        client = triton.InferenceServerClient(f"127.0.0.1:{port}", network_timeout=120)
        assert client.is_server_ready() and client.is_model_ready("linear")
        assert client.get_model_metadata("linear")["inputs"] == [
            {"name": "x", "datatype": "FP32", "shape": [-1, 4]}]
        x = np.random.default_rng(2).standard_normal((16, 4)).astype(np.float32)
        expected = process_once(dict(models["linear"], aes=aes_section()), 0, x)[0]
        for binary in (True, False) * 5:
            tensor = triton.InferInput("x", [16, 4], "FP32")
            tensor.set_data_from_numpy(x, binary_data=binary)
            result = client.infer("linear", [tensor],
                                  outputs=[triton.InferRequestedOutput("y", binary_data=binary)])
            assert np.array_equal(result.as_numpy("y"), expected)
        with pytest.raises(triton.InferenceServerException, match="unknown model"):
            client.infer("nothing", [tensor])
        client.close()
    finally:
        serve.delete("orlith")


def make_features():
    """Deterministic features of each row's id; made inside a function, so that Ray ships the
    function itself to its workers rather than a reference to this test module."""
    def features(batch):
        ids = batch["id"].astype(np.float64)
        x = np.stack([np.sin(ids * 0.001), np.cos(ids * 0.0003), (ids % 97) / 97.0,
                      np.sqrt(ids)], 1)
        return {"id": batch["id"], "x": x.astype(np.float32)}
    return features


def test_data_job_equals_a_plain_loop(cluster, models):
    features = make_features()
    dataset = cluster.data.range(ROWS, override_num_blocks=8).map_batches(features,
                                                                         batch_format="numpy")
    scored = score_dataset(dataset, models["linear"], ["x"], concurrency=2, batch_size=5000,
                           runtime_env=key_runtime_env(models["key_file"]))
    ids, ys = [], []
    for batch in scored.iter_batches(batch_format="numpy", batch_size=None):
        ids.append(batch["id"])
        ys.append(batch["y"])
    ids, ys = np.concatenate(ids), np.concatenate(ys)
    assert ids.shape == (ROWS,) and ys.shape == (ROWS, 3)
    order = np.argsort(ids)
    assert np.array_equal(ids[order], np.arange(ROWS))

    x = features({"id": np.arange(ROWS)})["x"]
    handle = orlith.sdk_new(dict(models["linear"], aes=aes_section()))
    try:
        expected = np.concatenate([orlith.sdk_process(handle, 0, x[i:i + 1000])[1][0]
                                   for i in range(0, ROWS, 1000)])
    finally:
        orlith.sdk_delete(handle)
    assert np.array_equal(ys[order], expected)


def test_keys_stay_out_of_the_arguments(models):
    """A configuration holding its key is refused before anything is sent to a worker."""
    from orlith_tools.serving import ServingError
    with_key = dict(models["add"], aes=aes_section())
    with pytest.raises(ServingError, match="holds a key"):
        serve_application({"add": with_key})
    with pytest.raises(ServingError, match="holds a key"):
        score_dataset(None, with_key, ["a", "b"])

"""`orlith serve`: the Open Inference Protocol over real engines, queried with tritonclient.http
and with plain HTTP, from a server started on a loopback port."""
import json
import threading
import time

import numpy as np
import pytest
import tritonclient.http as triton
from tritonclient.utils import InferenceServerException

from orlith_tools import serving
from support import (ADD_STAGES, STAGED_STAGES, KEY, IV, ServerProcess, aes_section, encrypt_file,
                     fasttext_config, key_variable, make_add_model, make_slow_model,
                     make_staged_model, onnx_config, process_once, run_serve_command,
                     train_fasttext_model, write_key_file)

LIMIT = 1 << 20  # the test server's largest request body
K = 2  # fastText labels per text, as fasttext_config sets them
TEXTS = ["ball goal team", "pizza pasta and cheese", "", "café ☕ pizza", "zzz unknown"]




@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """name -> (configuration as served, the same with the key for sdk_new), written as a Python
    literal: the ONNX "add" model encrypted with a key file, the fastText "labels" model encrypted
    with the key from $ORLITH_KEY, a plain two-stage model, fastText vectors and the slow model."""
    folder = tmp_path_factory.mktemp("served")
    key_file = write_key_file(folder / "model.key")
    add = encrypt_file(make_add_model(folder / "add.onnx"), folder / "add.onnx.aes")
    fasttext = train_fasttext_model(folder)
    labels = encrypt_file(fasttext, folder / "model.bin.aes")
    served = {
        "add": onnx_config(add, ADD_STAGES, log_level=0, aes={"use": 1, "key_file": key_file}),
        "staged": onnx_config(make_staged_model(folder / "staged.onnx"), STAGED_STAGES,
                              log_level=0),
        "labels": fasttext_config(labels, 1, aes={"use": 1}),
        "vectors": fasttext_config(fasttext, 0),
        "slow": onnx_config(make_slow_model(folder / "slow.onnx"),
                            [([("n", "int64", []), ("x", "float32", [1])],
                              [("y", "float32", [1])])],
                            log_level=0),
    }
    with_keys = {name: dict(config) for name, config in served.items()}
    for name in ("add", "labels"):
        with_keys[name]["aes"] = aes_section()
    path = folder / "models.py"
    path.write_text(repr(served))
    return {"folder": folder, "path": path, "served": served, "with_keys": with_keys,
            "key_file": key_file}


@pytest.fixture(scope="module")
def server(models):
    process = ServerProcess(models["path"], "--max-request-bytes", LIMIT, folder=models["folder"],
                            env_extra={"ORLITH_KEY": key_variable()})
    yield process
    # uvicorn shuts down, then ends by the signal it was stopped with.
    assert process.stop() in (0, -15)
    # (The library prints the framework's own traceback of the refused broadcast.)
    assert "orlith serve: internal error" not in process.errors()


@pytest.fixture(scope="module")
def client(server):
    client = triton.InferenceServerClient(server.address, network_timeout=120)
    yield client
    client.close()


def test_health_and_metadata(client, http):
    assert client.is_server_live() and client.is_server_ready()
    for name in ("add", "staged", "labels", "vectors", "slow"):
        assert client.is_model_ready(name)
    assert client.is_model_ready("staged", "1")
    assert not client.is_model_ready("staged", "2") and not client.is_model_ready("nothing")
    assert client.get_model_metadata("staged", "1") == {
        "name": "staged", "versions": ["0", "1"], "platform": "orlith_onnxruntime",
        "inputs": [{"name": "x", "datatype": "INT64", "shape": [-1]}],
        "outputs": [{"name": "y", "datatype": "INT64", "shape": [-1]},
                    {"name": "z", "datatype": "INT64", "shape": [-1]}]}
    # Without a version: stage 0.
    assert http.get("/v2/models/staged").json()["inputs"] == [
        {"name": "a", "datatype": "FP32", "shape": [-1, 3]},
        {"name": "b", "datatype": "FP32", "shape": [-1, 3]}]
    labels = client.get_model_metadata("labels")
    assert labels["platform"] == "orlith_fasttext"
    assert labels["inputs"] == [{"name": "text", "datatype": "BYTES", "shape": [-1]}]
    assert labels["outputs"] == [{"name": "out", "datatype": "FP32", "shape": [-1, K, 2]}]
    assert sorted(labels["parameters"]["labels"]) == sorted(
        f"__label__{topic}" for topic in ("food", "music", "sport", "tech", "travel"))
    assert http.get("/v2/models/slow").json()["inputs"][0] == {
        "name": "n", "datatype": "INT64", "shape": []}


RNG = np.random.default_rng(3)
CASES = {
    ("add", "0"): [RNG.standard_normal((4, 3)).astype(np.float32),
                   RNG.standard_normal((4, 3)).astype(np.float32)],
    ("staged", "0"): [np.ones((1, 3), np.float32), np.arange(3, dtype=np.float32)[None]],
    ("staged", "1"): [np.array([3, -4, 2**31], np.int64)],
    ("labels", "0"): [np.array(TEXTS, dtype=object)],
    ("vectors", "0"): [np.array(TEXTS, dtype=object)],
}


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "json"])
@pytest.mark.parametrize("name,version", list(CASES))
def test_inference_equals_sdk_process(models, client, name, version, binary):
    config = models["with_keys"][name]
    stage = config["graph"][int(version)]
    arrays = CASES[name, version]
    inputs = []
    for node, array in zip(stage["input"], arrays):
        datatype = "BYTES" if array.dtype == object else triton.np_to_triton_dtype(array.dtype)
        tensor = triton.InferInput(node["node"], list(array.shape), datatype)
        tensor.set_data_from_numpy(array, binary_data=binary)
        inputs.append(tensor)
    outputs = [triton.InferRequestedOutput(node["node"], binary_data=binary)
               for node in stage["output"]]
    result = client.infer(name, inputs, model_version=version, outputs=outputs)
    texts = [arrays[0].tolist()] if config["engine"] == 3 else arrays
    expected = process_once(config, int(version), *texts)
    for node, want in zip(stage["output"], expected):
        got = result.as_numpy(node["node"])
        if name == "labels":
            # Per text up to K (label index, probability) pairs, padded with (-1, 0).
            assert got.shape == (len(TEXTS), K, 2) and got.dtype == np.float32
            for row, pairs in zip(got, want):
                assert row[:len(pairs)].tolist() == np.float32(pairs).tolist()
                assert row[len(pairs):].tolist() == [[-1.0, 0.0]] * (K - len(pairs))
        else:
            assert got.dtype == want.dtype and np.array_equal(got, want)


def test_default_request_path_of_tritonclient(models, client):
    """No outputs named: tritonclient asks for every output in binary."""
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    inputs = [triton.InferInput(n, [2, 3], "FP32") for n in ("a", "b")]
    for tensor in inputs:
        tensor.set_data_from_numpy(a)
    result = client.infer("add", inputs, request_id="r-17")
    assert result.get_response()["id"] == "r-17"
    assert np.array_equal(result.as_numpy("c"), a + a)


def test_plain_http_request(http):
    """JSON without a Content-Type header, nested data, one output of two, and the id echoed."""
    body = {"id": "q", "inputs": [{"name": "x", "datatype": "INT64", "shape": [2],
                                   "data": [[5], [-7]]}], "outputs": [{"name": "z"}]}
    response = http.post("/v2/models/staged/versions/1/infer", content=json.dumps(body))
    assert response.status_code == 200, response.text
    assert response.headers["content-type"] == "application/json"
    assert response.json() == {"model_name": "staged", "model_version": "1", "id": "q",
                               "outputs": [{"name": "z", "datatype": "INT64", "shape": [2],
                                            "data": [10, -14]}]}


def tensor(name="a", datatype="FP32", shape=(1, 3), data=(1, 2, 3)):
    return {"name": name, "datatype": datatype, "shape": list(shape), "data": list(data)}


def infer_body(*tensors, **extra):
    return json.dumps({"inputs": list(tensors), **extra}).encode()


GOOD_B = tensor("b")
BAD_REQUESTS = [
    # (path, body, headers, status, part of the error text)
    ("/v2/models/nothing/infer", infer_body(tensor(), GOOD_B), {}, 404, "unknown model nothing"),
    ("/v2/models/staged/versions/2/infer", infer_body(tensor()), {}, 404, "no version 2"),
    ("/v2/models/staged/versions/one/infer", infer_body(tensor()), {}, 400,
     "'one' of model staged is not a stage number"),
    ("/v2/models/add/infer", infer_body(tensor("A"), GOOD_B), {}, 400, "unknown input 'A'"),
    ("/v2/models/add/infer", infer_body(tensor()), {}, 400, "missing inputs ['b']"),
    ("/v2/models/add/infer", infer_body(tensor(), tensor()), {}, 400, "input a given twice"),
    ("/v2/models/add/infer", infer_body(tensor(datatype="FP64"), GOOD_B), {}, 400,
     "datatype 'FP64', expected FP32"),
    ("/v2/models/add/infer", infer_body(tensor(shape=[1, 4], data=[1] * 4), GOOD_B), {}, 400,
     "shape [1, 4] does not match [-1, 3]"),
    ("/v2/models/add/infer", infer_body(tensor(shape=[3]), GOOD_B), {}, 400, "does not match"),
    ("/v2/models/add/infer", infer_body(tensor(shape=[-1, 3]), GOOD_B), {}, 400,
     "non-negative 64-bit integers"),
    ("/v2/models/add/infer", infer_body(tensor(shape=[2, 3]), GOOD_B), {}, 400,
     "holds 6 elements, data has 3"),
    # A shape far larger than its data must be refused, not allocated.
    ("/v2/models/add/infer", infer_body(tensor(shape=[10**15, 3]), GOOD_B), {}, 400,
     "data has 3"),
    ("/v2/models/add/infer", infer_body(tensor(data=["1", "2", "3"]), GOOD_B), {}, 400,
     "does not hold FP32"),
    ("/v2/models/add/infer", infer_body(tensor(data=[1, None, 3]), GOOD_B), {}, 400,
     "does not hold FP32"),
    ("/v2/models/add/infer", infer_body(tensor(data=[[1, 2], [3]]), GOOD_B), {}, 400,
     "not a regular array"),
    ("/v2/models/staged/versions/1/infer",
     infer_body(tensor("x", "INT64", [1], [1.5])), {}, 400, "does not hold INT64"),
    ("/v2/models/staged/versions/1/infer",
     infer_body(tensor("x", "INT64", [1], [2**64])), {}, 400, "does not hold INT64"),
    ("/v2/models/labels/infer", infer_body(tensor("text", "BYTES", [2], [1, 2])), {}, 400,
     "BYTES data must be texts"),
    ("/v2/models/add/infer", infer_body(tensor(), GOOD_B, outputs=[{"name": "d"}]), {}, 400,
     "unknown output 'd'"),
    ("/v2/models/add/infer", b'{"inputs": [', {}, 400, "malformed JSON"),
    ("/v2/models/add/infer", b"[" * 100000 + b"]" * 100000, {}, 400, "malformed JSON"),
    ("/v2/models/add/infer", b"\xff\xfe", {}, 400, "malformed JSON"),
    ("/v2/models/add/infer", b"[1, 2]", {}, 400, "not a JSON object"),
    ("/v2/models/add/infer", b'{"inputs": {"a": 1}}', {}, 400, "no list of input tensors"),
    ("/v2/models/add/infer", b"x" * (LIMIT + 1), {}, 413, f"exceeds {LIMIT} bytes"),
    # Binary tensors: sizes that do not add up to the body.
    ("/v2/models/add/infer", infer_body(tensor(), GOOD_B), {serving.HEADER_LENGTH: "99999"}, 400,
     "outside the body"),
    ("/v2/models/add/infer", infer_body(tensor(), GOOD_B), {serving.HEADER_LENGTH: "x"}, 400,
     "is not a number"),
    ("/v2/models/add/infer", None, {}, 400, "binary_data_size 13 is outside the body"),
    ("/v2/models/add/infer", None, {}, 400, "needs 12 bytes, binary data has 8"),
    ("/v2/models/add/infer", None, {}, 400, "bytes of binary data belong to no input"),
]


def binary_body(sizes, extra):
    """Inputs a and b of add, each [1, 3] FP32 given as binary data of the given sizes."""
    header = json.dumps({"inputs": [
        {"name": n, "datatype": "FP32", "shape": [1, 3], "parameters": {"binary_data_size": s}}
        for n, s in zip("ab", sizes)]}).encode()
    return header + b"\0" * (sum(sizes) + extra), {serving.HEADER_LENGTH: str(len(header))}


BINARY_BODIES = {"binary_data_size 13": ((12, 13), -1), "needs 12 bytes": ((12, 8), 0),
                 "belong to no input": ((12, 12), 4)}


@pytest.mark.parametrize("path,body,headers,status,message", BAD_REQUESTS,
                         ids=[case[-1][:40] for case in BAD_REQUESTS])
def test_bad_requests(server, http, path, body, headers, status, message):
    if body is None:
        body, headers = binary_body(*next(v for k, v in BINARY_BODIES.items() if k in message))
    response = http.post(path, content=body, headers=headers)
    assert (response.status_code, response.headers["content-type"]) == (status, "application/json")
    assert message in response.json()["error"]
    assert server.alive()


def test_other_errors_and_the_server_stays_up(server, http, client):
    for method, path, status in [("GET", "/v2/models/nothing", 404),
                                 ("GET", "/v2/models/nothing/ready", 404),
                                 ("GET", "/v2/models/staged/versions/9", 404),
                                 ("GET", "/nowhere", 404), ("GET", "/v2/models/add/infer", 405)]:
        response = http.request(method, path)
        assert response.status_code == status and "error" in response.json(), path
    with pytest.raises(InferenceServerException, match="shape \\[2, 2\\] does not match"):
        tensors = [triton.InferInput(n, [2, 2], "FP32") for n in ("a", "b")]
        for t in tensors:
            t.set_data_from_numpy(np.zeros((2, 2), np.float32))
        client.infer("add", tensors)
    # Free dimensions that the model cannot broadcast: our checks pass, onnxruntime refuses.
    response = http.post("/v2/models/add/infer", content=infer_body(
        tensor(shape=[2, 3], data=[1] * 6), tensor("b", shape=[3, 3], data=[1] * 9)))
    assert response.status_code == 400
    assert response.json()["error"].startswith("inference failed with status -1")
    # No texts: an empty label tensor.
    response = http.post("/v2/models/labels/infer",
                         content=infer_body(tensor("text", "BYTES", [0], [])))
    assert response.status_code == 200 and response.json()["outputs"][0]["shape"] == [0, K, 2]
    # A body too large that declares no length is refused while it streams in.
    response = http.post("/v2/models/add/infer", content=iter([b" " * 65536] * 32))
    assert response.status_code == 413 and "exceeds" in response.json()["error"]
    assert server.alive() and client.is_server_live()


def test_event_loop_free_while_an_engine_works(server, client, http):
    """A slow call runs on a worker thread: health, metadata and another engine answer meanwhile."""
    slow_result = {}

    def slow():
        n = triton.InferInput("n", [], "INT64")
        n.set_data_from_numpy(np.array(1_500_000, np.int64))
        x = triton.InferInput("x", [1], "FP32")
        x.set_data_from_numpy(np.array([0.5], np.float32))
        with triton.InferenceServerClient(server.address, network_timeout=300) as own:
            slow_result["y"] = own.infer("slow", [n, x]).as_numpy("y")

    worker = threading.Thread(target=slow)
    worker.start()
    time.sleep(0.3)  # let the slow request reach the engine
    answered = []
    for _ in range(5):
        assert http.get("/v2/health/ready").status_code == 200
        body = infer_body(tensor("x", "INT64", [1], [6]))
        answered.append(http.post("/v2/models/staged/versions/1/infer", content=body).json())
    still_running = worker.is_alive()
    worker.join()
    assert still_running, "the slow call ended before the other requests were answered"
    assert slow_result["y"].tolist() == [1_500_000.5]
    assert all(a["outputs"][0]["data"] == [36] for a in answered)


def test_concurrent_requests_on_one_engine(client, server):
    """Calls from many connections at once on one engine: each gets its own result."""
    errors, results = [], {}

    def worker(index):
        try:
            with triton.InferenceServerClient(server.address, network_timeout=120) as own:
                for round_ in range(20):
                    a = np.full((8, 3), index, np.float32)
                    b = np.full((8, 3), round_, np.float32)
                    tensors = [triton.InferInput(n, [8, 3], "FP32") for n in ("a", "b")]
                    tensors[0].set_data_from_numpy(a)
                    tensors[1].set_data_from_numpy(b)
                    got = own.infer("add", tensors).as_numpy("c")
                    results[index, round_] = bool(np.array_equal(got, a + b))
        except Exception as error:  # surfaced by the assertion below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 160 and all(results.values())


# ---- the served configuration file and the command's errors ---------------------------------

def test_configuration_file_forms_and_keys(models, tmp_path, monkeypatch):
    """A Python literal and JSON give the same models; the key comes from the section's key_file,
    else --key-file, else $ORLITH_KEY, and key_file never reaches sdk_new."""
    served = {name: models["served"][name] for name in ("add", "labels")}
    literal = tmp_path / "models.py"
    literal.write_text(repr(served))
    as_json = tmp_path / "models.json"
    as_json.write_text(json.dumps(served))
    assert serving.read_served_models(str(literal)) == serving.read_served_models(str(as_json))
    monkeypatch.setenv("ORLITH_KEY", key_variable(IV, KEY))
    resolved = serving.load_served_models(str(as_json))
    assert resolved["add"]["aes"] == {"use": 1, "key": KEY, "iv": IV}
    assert resolved["labels"]["aes"] == {"use": 1, "key": IV, "iv": KEY}
    other = write_key_file(tmp_path / "other.key", b"k" * 16, b"v" * 16)
    resolved = serving.load_served_models(str(as_json), key_file=other)
    assert resolved["add"]["aes"]["key"] == KEY and resolved["labels"]["aes"]["key"] == b"k" * 16
    assert served["add"]["aes"] == {"use": 1, "key_file": models["key_file"]}  # left unchanged


@pytest.mark.parametrize("case,message", [
    ("key in the file", "the aes section holds a key; name a key_file or set $ORLITH_KEY"),
    ("no key", "has no key: give key_file, or set $ORLITH_KEY"),
    ("missing key file", "No such file or directory"),
    ("missing config", "No such file or directory"),
    ("not a literal", "neither JSON nor a Python literal"),
    ("not a mapping", "not a mapping from model name to configuration"),
    ("bad model name", "model name 'a/b' is not letters"),
    ("engine fails", "model broken: the engine could not be created"),
    ("config raises", "model broken: KeyError: 'model_dir'"),
    ("port taken", "cannot listen on 127.0.0.1:"),
    ("certificate without key", "--tls-cert and --tls-key go together"),
    ("certificate not PEM", "cannot use --tls-cert"),
])
def test_command_errors(models, tmp_path, case, message):
    path = tmp_path / "models.py"
    add = dict(models["served"]["add"])
    contents = {
        "key in the file": {"add": dict(add, aes=aes_section())},
        "no key": {"add": dict(add, aes={"use": 1})},
        "missing key file": {"add": dict(add, aes={"use": 1, "key_file": str(tmp_path / "k")})},
        "not a literal": "{'add': open('/etc/passwd')}",
        "not a mapping": [1, 2],
        "bad model name": {"a/b": add},
        "engine fails": {"add": add, "broken": dict(add, model_dir=str(tmp_path / "none"))},
        "config raises": {"broken": {"engine": 1, "graph": []}},
    }.get(case, {"add": add})
    path.write_text(contents if isinstance(contents, str) else repr(contents))
    args = [tmp_path / "absent.py" if case == "missing config" else path]
    if case == "certificate without key":
        args += ["--tls-cert", path]
    if case == "certificate not PEM":
        args += ["--tls-cert", path, "--tls-key", path]
    holder = None
    if case == "port taken":
        import socket
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        args += ["--port", holder.getsockname()[1]]
    try:
        result = run_serve_command(*args, env_extra={"ORLITH_KEY": None})
    finally:
        if holder:
            holder.close()
    errors = [line for line in result.stderr.splitlines() if line.startswith("orlith serve:")]
    assert result.returncode != 0 and len(errors) == 1, result.stderr
    assert message in errors[0] and "Traceback" not in result.stderr


def test_serve_sub_command_of_the_orlith_command():
    """What the `orlith` command registers: `serve CONFIG` with loopback defaults."""
    import argparse
    parser = argparse.ArgumentParser(prog="orlith")
    serving.add_parser(parser.add_subparsers(dest="command", required=True))
    args = parser.parse_args(["serve", "models.py"])
    assert (args.config, args.host, args.port, args.key_file, args.func) == (
        "models.py", "127.0.0.1", 8000, None, serving.serve_command)
    args = parser.parse_args(["serve", "m.json", "--host", "::1", "--port", "0", "--key-file", "k"])
    assert (args.host, args.port, args.key_file) == ("::1", 0, "k")

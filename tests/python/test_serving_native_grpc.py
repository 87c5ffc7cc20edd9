"""`orlith serve --grpc-frontend native`: the gRPC front end in C++, queried with tritonclient.grpc
and raw stubs: exact answers, merged calls, the Python binding's errors and forwarded calls, TLS,
and garbage that must not bring it down."""
import os
import re
import threading

import grpc
import numpy as np
import pytest
import tritonclient.grpc as triton_grpc
from onnx import helper, numpy_helper
from tritonclient.grpc import service_pb2, service_pb2_grpc
from tritonclient.utils import InferenceServerException

from support import (ADD_STAGES, STAGED_STAGES, ServerProcess, fasttext_config, make_add_model,
                     make_onnx_model, make_staged_model, make_tls_certificate, onnx_config,
                     onnxruntime_outputs, run_python, train_fasttext_model)

try:
    from orlith_tools.serving import _grpc_front  # noqa: F401
except ImportError as missing:
    pytest.skip(f"orlith was built without the native gRPC front end ({missing})",
                allow_module_level=True)

WIDE = 1 << 15  # the merged model's row: wide enough that a call keeps its one engine busy
# (configuration type name, NumPy type) of the identity model's tensors, one of each width.
IDENTITY_TYPES = [("float32", np.float32), ("float64", np.float64), ("int8", np.int8),
                  ("uint16", np.uint16), ("int64", np.int64), ("bool", np.bool_),
                  ("float16", np.float16)]


def make_mlp(path, features=64, hidden=256, classes=10):
    rng = np.random.default_rng(27)
    weights = [numpy_helper.from_array(rng.standard_normal(shape).astype(np.float32), name)
               for name, shape in (("w1", (features, hidden)), ("w2", (hidden, classes)))]
    nodes = [helper.make_node("MatMul", ["x", "w1"], ["h"]), helper.make_node("Relu", ["h"], ["r"]),
             helper.make_node("MatMul", ["r", "w2"], ["y"])]
    return make_onnx_model(path, nodes, [("x", np.float32, [None, features])],
                           [("y", np.float32, [None, classes])], weights)


def make_identity(path):
    nodes = [helper.make_node("Identity", [f"in_{name}"], [f"out_{name}"])
             for name, _ in IDENTITY_TYPES]
    return make_onnx_model(path, nodes, [(f"in_{n}", t, [None, 2]) for n, t in IDENTITY_TYPES],
                           [(f"out_{n}", t, [None, 2]) for n, t in IDENTITY_TYPES])


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("native_grpc")
    mlp = make_mlp(folder / "mlp.onnx")
    identity = make_identity(folder / "identity.onnx")
    served = {
        "mlp": onnx_config(mlp, [([("x", "float32", [None, 64])], [("y", "float32", [None, 10])])],
                           log_level=0),
        "identity": onnx_config(identity, [(
            [(f"in_{n}", n, [None, 2]) for n, _ in IDENTITY_TYPES],
            [(f"out_{n}", n, [None, 2]) for n, _ in IDENTITY_TYPES])], log_level=0),
        "add": onnx_config(make_add_model(folder / "add.onnx"), ADD_STAGES, log_level=0),
        "staged": onnx_config(make_staged_model(folder / "staged.onnx"), STAGED_STAGES,
                              log_level=0),
        # Texts in: its calls go to the Python binding.
        "vectors": fasttext_config(train_fasttext_model(folder), 0),
        "merged": onnx_config(make_add_model(folder / "wide.onnx", width=WIDE),
                              [([("a", "float32", [None, WIDE]), ("b", "float32", [None, WIDE])],
                                [("c", "float32", [None, WIDE])])], log_level=0,
                              serving={"instances": 1, "max_batch_size": 64,
                                       "max_queue_delay_us": 2000}),
    }
    path = folder / "models.py"
    path.write_text(repr(served))
    return {"folder": folder, "path": path, "served": served, "mlp": mlp, "identity": identity}


def start(models, *args):
    return ServerProcess(models["path"], "--grpc-port", 0, *args, folder=models["folder"])


@pytest.fixture(scope="module")
def server(models):
    process = start(models, "--grpc-frontend", "native", "--model-control", "explicit")
    yield process
    assert process.stop() in (0, -15)
    assert "Traceback" not in process.errors()


@pytest.fixture(scope="module")
def python_server(models):
    """The same models behind the Python binding: the answers to compare with."""
    process = start(models)
    yield process
    assert process.stop() in (0, -15)


@pytest.fixture(scope="module")
def client(server):
    with triton_grpc.InferenceServerClient(server.grpc_address) as client:
        yield client


def stub_of(channel):
    return service_pb2_grpc.GRPCInferenceServiceStub(channel)


def infer_request(model, tensors, raw=True, version="", outputs=()):
    """A ModelInferRequest of (name, datatype, shape, array) tensors, as raw contents or in the
    typed fields."""
    request = service_pb2.ModelInferRequest(model_name=model, model_version=version)
    for name, datatype, shape, array in tensors:
        tensor = request.inputs.add(name=name, datatype=datatype, shape=shape)
        if raw:
            request.raw_input_contents.append(np.ascontiguousarray(array).tobytes())
        elif array is not None:
            field = {"FP32": "fp32_contents", "FP64": "fp64_contents", "INT8": "int_contents",
                     "INT32": "int_contents", "UINT16": "uint_contents",
                     "INT64": "int64_contents", "BOOL": "bool_contents"}[datatype]
            getattr(tensor.contents, field).extend(np.asarray(array).reshape(-1).tolist())
    for name in outputs:
        request.outputs.add(name=name)
    return request


def test_inference_is_exact(models, server, client):
    """The MLP and an identity of seven element types, raw and typed contents: onnxruntime's
    bytes, the outputs asked for in the order asked, the request's id or a new one."""
    x = np.random.default_rng(1).standard_normal((5, 64)).astype(np.float32)
    tensor = triton_grpc.InferInput("x", [5, 64], "FP32")
    tensor.set_data_from_numpy(x)
    answer = client.infer("mlp", [tensor], request_id="r-1")
    want = onnxruntime_outputs(models["mlp"], {"x": x})[0]
    assert answer.as_numpy("y").tobytes() == want.tobytes()
    assert answer.get_response().id == "r-1" and answer.get_response().model_version == "0"

    rng = np.random.default_rng(2)
    arrays = {name: (rng.standard_normal((3, 2)) * 50).astype(kind) for name, kind in IDENTITY_TYPES}
    want = dict(zip([f"out_{n}" for n, _ in IDENTITY_TYPES], onnxruntime_outputs(
        models["identity"], {f"in_{name}": array for name, array in arrays.items()})))
    datatypes = {name: triton_grpc.np_to_triton_dtype(np.dtype(kind)) for name, kind in IDENTITY_TYPES}
    asked = ["out_float16", "out_int8", "out_float32"]
    with grpc.insecure_channel(server.grpc_address) as channel:
        response = stub_of(channel).ModelInfer(infer_request("identity", [
            (f"in_{n}", datatypes[n], [3, 2], arrays[n]) for n, _ in IDENTITY_TYPES],
            outputs=asked))
        assert response.id and [o.name for o in response.outputs] == asked
        for output, content in zip(response.outputs, response.raw_output_contents):
            expected = want[output.name]
            assert output.datatype == triton_grpc.np_to_triton_dtype(expected.dtype)
            assert list(output.shape) == [3, 2] and content == expected.tobytes()
        # Typed contents.
        a = np.array([[1.5, 2, -3]], np.float32)
        response = stub_of(channel).ModelInfer(infer_request(
            "add", [("a", "FP32", [1, 3], a), ("b", "FP32", [1, 3], a)], raw=False))
        assert np.frombuffer(response.raw_output_contents[0], "<f4").tolist() == [3, 4, -6]
        response = stub_of(channel).ModelInfer(infer_request(
            "staged", [("x", "INT64", [3], np.array([3, -4, 2**31]))], raw=False, version="1",
            outputs=["z"]))
        assert np.frombuffer(response.raw_output_contents[0], "<i8").tolist() == [6, -8, 2**32]


def test_concurrent_clients_are_merged(models, server, client):
    """Many clients at once against a model of one engine: each answer is exactly its own
    request's, and the statistics extension shows several rows per engine call."""
    def counts():
        stats = client.get_inference_statistics("merged", as_json=True)["model_stats"][0]
        return int(stats.get("inference_count", 0)), int(stats.get("execution_count", 0))

    rows_before, calls_before = counts()
    wrong = []

    def run(seed):
        rng = np.random.default_rng(seed)
        with grpc.insecure_channel(server.grpc_address,
                                   options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
            stub = stub_of(channel)
            for _ in range(12):
                rows = int(rng.integers(1, 3))
                a, b = (rng.standard_normal((rows, WIDE)).astype(np.float32) for _ in range(2))
                response = stub.ModelInfer(infer_request(
                    "merged", [("a", "FP32", [rows, WIDE], a), ("b", "FP32", [rows, WIDE], b)]),
                    timeout=120)
                if (response.raw_output_contents[0] != (a + b).tobytes()
                        or list(response.outputs[0].shape) != [rows, WIDE]):
                    wrong.append(seed)

    threads = [threading.Thread(target=run, args=(seed,)) for seed in range(24)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not wrong
    rows, calls = counts()
    assert (rows - rows_before) / (calls - calls_before) > 1.2, (rows, calls)
    stats = client.get_inference_statistics("merged", as_json=True)["model_stats"][0]
    assert any(int(batch["batch_size"]) > 2 for batch in stats["batch_stats"])


def _errors_table():
    a = np.zeros((1, 3), np.float32)
    good = [("a", "FP32", [1, 3], a), ("b", "FP32", [1, 3], a)]
    return {
        "shape": ("add", [("a", "FP32", [1, 4], np.zeros(4, np.float32)), good[1]], {}),
        "negative dimension": ("add", [("a", "FP32", [-1, 3], a), good[1]], {}),
        "raw size": ("add", [("a", "FP32", [2, 3], a), good[1]], {}),
        "huge shape": ("add", [("a", "FP32", [2**62, 3], a), good[1]], {}),
        "huge element count": ("add", [("a", "FP32", [2**40, 3], None), good[1]], {"raw": False}),
        "datatype": ("add", [("a", "FP64", [1, 3], a.astype(np.float64)), good[1]], {}),
        "unknown input": ("add", [good[0], ("b'\n", "FP32", [1, 3], a)], {}),
        "given twice": ("add", [good[0], good[0]], {}),
        "missing": ("add", [good[1]], {}),
        "unknown output": ("add", good, {"outputs": ["c", "d"]}),
        "typed count": ("add", [("a", "FP32", [1, 3], a[:, :2]), good[1]], {"raw": False}),
        "out of range": ("identity", [("in_int8", "INT8", [1, 2], np.array([3, 300]))],
                         {"raw": False}),
        "typed FP16": ("identity", [("in_float16", "FP16", [1, 2], None)], {"raw": False}),
        "unknown model": ("nothing", good, {}),
        "unknown version": ("add", good, {"version": "7"}),
        "bad version": ("add", good, {"version": "²"}),
    }


ERRORS = _errors_table()


def _raw_count_mismatch():
    request = infer_request("add", [("a", "FP32", [1, 3], np.zeros((1, 3), np.float32)),
                                    ("b", "FP32", [1, 3], np.zeros((1, 3), np.float32))])
    del request.raw_input_contents[1]
    return request


def test_errors_are_the_python_bindings(server, python_server, client):
    """A table of bad requests: the same status and message from both front ends, each failure
    logged on one line and counted in the failure metric."""
    import httpx
    requests = {case: infer_request(model, tensors, **options)
                for case, (model, tensors, options) in ERRORS.items()}
    requests["raw count"] = _raw_count_mismatch()
    failures = 'orlith_request_failures_total{model="add",version="0"}'

    def failure_count():
        text = httpx.get(f"http://{server.address}/metrics", timeout=30).text
        found = re.search(rf"^{re.escape(failures)} (\S+)$", text, re.M)
        return float(found.group(1)) if found else 0.0

    before = failure_count()
    answers = {}
    for process in (server, python_server):
        with grpc.insecure_channel(process.grpc_address) as channel:
            for case, request in requests.items():
                with pytest.raises(grpc.RpcError) as raised:
                    stub_of(channel).ModelInfer(request, timeout=60)
                answers.setdefault(case, []).append((raised.value.code(),
                                                     raised.value.details()))
    for case, (native, python) in answers.items():
        assert native == python, case
    assert answers["unknown model"][0][0] == grpc.StatusCode.NOT_FOUND
    assert answers["unknown version"][0][0] == grpc.StatusCode.NOT_FOUND
    assert all(code == grpc.StatusCode.INVALID_ARGUMENT for case, [(code, _), _] in answers.items()
               if case not in ("unknown model", "unknown version"))
    assert "more than 2**63" in answers["huge shape"][0][1]
    on_add = [case for case, (model, _, options) in ERRORS.items()
              if model == "add" and options.get("version", "") in ("", "0")] + ["raw count"]
    assert failure_count() - before == len(on_add)
    logged = [line for line in server.errors().splitlines()
              if line.startswith("orlith serve: gRPC ModelInfer ")]
    assert len(logged) >= len(requests)
    assert "orlith serve: gRPC ModelInfer add: 400 input a: shape [1, 4] does not match " \
           "[-1, 3]" in logged


def test_forwarded_calls_answer_as_the_python_binding(server, python_server, client):
    """Metadata, configuration, the index and server metadata come from the Python handlers
    unchanged; the statistics count the native calls; unload and load change what the native
    side serves."""
    answers = []
    for process in (server, python_server):
        with triton_grpc.InferenceServerClient(process.grpc_address) as each:
            answers.append([each.get_server_metadata(as_json=True),
                            each.get_model_metadata("identity", as_json=True),
                            each.get_model_config("staged", "1", as_json=True),
                            each.get_model_repository_index(as_json=True)])
    texts = triton_grpc.InferInput("text", [2], "BYTES")
    texts.set_data_from_numpy(np.array(["ball goal team", "café ☕ pizza"], dtype=object))
    for process in (server, python_server):
        with triton_grpc.InferenceServerClient(process.grpc_address) as each:
            answers.append(each.infer("vectors", [texts]).as_numpy("out").tobytes())
    assert answers[0] == answers[1] and answers[2] == answers[3]
    a = np.ones((1, 3), np.float32)
    inputs = [triton_grpc.InferInput(name, [1, 3], "FP32") for name in "ab"]
    for tensor in inputs:
        tensor.set_data_from_numpy(a)
    before = client.get_inference_statistics("add", "0", as_json=True)["model_stats"][0]
    client.infer("add", inputs)
    after = client.get_inference_statistics("add", "0", as_json=True)["model_stats"][0]
    success = [int(stats["inference_stats"]["success"].get("count", 0)) for stats in (before, after)]
    assert success[1] == success[0] + 1
    client.unload_model("add")
    with pytest.raises(InferenceServerException, match="model add is not loaded"):
        client.infer("add", inputs)
    client.load_model("add")
    assert client.infer("add", inputs).as_numpy("c").tolist() == [[2, 2, 2]]


def test_garbage_does_not_bring_it_down(server, client):
    """Random bytes, cut messages and messages of absurd shapes as ModelInfer: errors, and the
    server goes on answering."""
    rng = np.random.default_rng(11)
    whole = infer_request("add", [("a", "FP32", [1, 3], np.ones((1, 3), np.float32)),
                                  ("b", "FP32", [1, 3], np.ones((1, 3), np.float32))])
    data = whole.SerializeToString()
    payloads = [rng.bytes(int(size)) for size in rng.integers(1, 400, 150)]
    payloads += [data[:cut] for cut in range(1, len(data), 3)]
    payloads += [bytes(b ^ 0xff if i % 7 == 3 else b for i, b in enumerate(data))]
    with grpc.insecure_channel(server.grpc_address) as channel:
        raw_call = channel.unary_unary("/inference.GRPCInferenceService/ModelInfer")
        details = set()
        for payload in payloads:
            try:
                raw_call(payload, timeout=30)
            except grpc.RpcError as error:
                assert error.code() in (grpc.StatusCode.INVALID_ARGUMENT,
                                        grpc.StatusCode.NOT_FOUND), error.details()
                details.add(error.details())
    assert "the message is not a ModelInferRequest" in details
    assert server.alive() and client.is_server_live()
    assert client.infer("mlp", [_mlp_input()]).as_numpy("y").shape == (1, 10)


def _mlp_input():
    tensor = triton_grpc.InferInput("x", [1, 64], "FP32")
    tensor.set_data_from_numpy(np.ones((1, 64), np.float32))
    return tensor


def test_tls_and_model_control(models):
    """Over TLS alone, with tritonclient's TLS options; model control off by default refuses
    unload with PERMISSION_DENIED and the flag's name."""
    certificate, key = make_tls_certificate(models["folder"])
    process = start(models, "--grpc-frontend", "native", "--tls-cert", certificate,
                    "--tls-key", key)
    try:
        with triton_grpc.InferenceServerClient(process.grpc_address, ssl=True,
                                               root_certificates=certificate) as secure:
            assert secure.infer("mlp", [_mlp_input()]).as_numpy("y").shape == (1, 10)
            with pytest.raises(InferenceServerException) as refused:
                secure.unload_model("mlp")
            assert refused.value.status() == "StatusCode.PERMISSION_DENIED"
            assert "--model-control explicit" in refused.value.message()
        with triton_grpc.InferenceServerClient(process.grpc_address) as plain:
            with pytest.raises(InferenceServerException):
                plain.is_server_live(client_timeout=10)
    finally:
        assert process.stop() in (0, -15)


def test_a_missing_front_end_is_refused_at_start(models):
    """Where the module was not built, the server does not start, and says why."""
    done = run_python(
        "import sys; sys.modules['orlith_tools.serving._grpc_front'] = None\n"
        "from orlith_tools.serving.command import main\n"
        f"sys.exit(main([{str(models['path'])!r}, '--port', '0', '--grpc-port', '0', "
        "'--grpc-frontend', 'native']))", timeout=120)
    assert done.returncode == 1
    assert "built without the native gRPC front end" in done.stderr
    assert os.path.exists(models["path"])


def _memory(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) << 10


def test_large_calls_stay_within_the_memory_bound(models, tmp_path):
    """Three rounds of six concurrent 7 MiB calls under a 96 MiB budget: all answered, and the
    peak stays under the bound docs/serving.md states for HTTP (the budget, or 16 times the
    largest request, plus 160 KiB per connection), which the Python binding's exceeds."""
    budget, largest, connections = 96 << 20, 8 << 20, 40
    bound = max(budget, 16 * largest) + connections * (160 << 10)
    path = tmp_path / "add.py"
    path.write_text(repr({"add": models["served"]["add"]}))
    process = ServerProcess(path, "--grpc-port", 0, "--grpc-frontend", "native",
                            "--max-memory-bytes", budget, "--max-request-bytes", largest,
                            "--max-connections", connections, folder=tmp_path)
    rows = (7 << 20) // 24
    a = np.random.default_rng(4).standard_normal((rows, 3)).astype(np.float32)
    request = infer_request("add", [("a", "FP32", [rows, 3], a), ("b", "FP32", [rows, 3], a)])
    answers = []

    def send():
        with grpc.insecure_channel(process.grpc_address, options=[
                ("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1),
                ("grpc.use_local_subchannel_pool", 1)]) as channel:
            answer = stub_of(channel).ModelInfer(request, timeout=120)
            answers.append(answer.raw_output_contents[0] == (a + a).tobytes())

    try:
        baseline = _memory(process.process.pid, "VmRSS")
        for _ in range(3):
            threads = [threading.Thread(target=send) for _ in range(6)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        peak = _memory(process.process.pid, "VmHWM")
    finally:
        assert process.stop() in (0, -15)
    assert answers == [True] * 18
    assert peak - baseline < bound, f"{(peak - baseline) >> 20} MiB over the baseline"

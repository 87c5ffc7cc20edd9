"""The TensorRT engine (engine 2) through the installed module and the zorrin plug-in, against
ONNX Runtime run directly on the same model."""
import numpy as np
import onnxruntime
import pytest
from onnx import helper, numpy_helper

import orlith
from support import aes_section, encrypt_file, make_onnx_model

WEIGHTS = np.arange(6, dtype=np.float32).reshape(3, 2) / 4


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """c = a @ W + b and d = -c, over a [N, 3] and b [N, 2], float32."""
    folder = tmp_path_factory.mktemp("trt")
    nodes = [helper.make_node("MatMul", ["a", "w"], ["m"]), helper.make_node("Add", ["m", "b"], ["c"]),
             helper.make_node("Neg", ["c"], ["d"])]
    path = make_onnx_model(folder / "model.onnx", nodes,
                           [("a", np.float32, ["N", 3]), ("b", np.float32, ["N", 2])],
                           [("c", np.float32, ["N", 2]), ("d", np.float32, ["N", 2])],
                           [numpy_helper.from_array(WEIGHTS, "w")])
    return {"path": path, "encrypted": encrypt_file(path, folder / "model.onnx.aes")}


def trt_config(model_dir, batch=8, a_shape=None, a_dtype="float32", **extra):
    stage = {"input": [{"node": "a", "dtype": a_dtype, "shape": a_shape or [batch, 3]},
                       {"node": "b", "dtype": "float32", "shape": [batch, 2]}],
             "output": [{"node": "c", "dtype": "float32", "shape": [batch, 2]},
                        {"node": "d", "dtype": "float32", "shape": [batch, 2]}]}
    config = {"model_dir": model_dir, "engine": 2, "device_id": -1, "graph": [stage]}
    config.update(extra)
    return config


@pytest.fixture(scope="module")
def handle(model):
    h = orlith.sdk_new(trt_config(model["path"]))
    assert h != 0
    yield h
    assert orlith.sdk_delete(h) == 0


def reference(model_path, a, b):
    session = onnxruntime.InferenceSession(model_path, providers=["CPUExecutionProvider"])
    return session.run(None, {"a": np.ascontiguousarray(a, np.float32),
                              "b": np.ascontiguousarray(b, np.float32)})


RNG = np.random.default_rng(3)
A = RNG.standard_normal((3, 3)).astype(np.float32)
B = RNG.standard_normal((3, 2)).astype(np.float32)


@pytest.mark.parametrize("encrypted", [False, True])
def test_outputs_equal_onnxruntime(model, encrypted):
    config = (trt_config(model["encrypted"], aes=aes_section()) if encrypted
              else trt_config(model["path"]))
    h = orlith.sdk_new(config)
    assert h != 0
    try:
        status, result = orlith.sdk_process(h, 0, A, B)
    finally:
        orlith.sdk_delete(h)
    assert status == 0 and isinstance(result, tuple) and len(result) == 2
    for got, want in zip(result, reference(model["path"], A, B)):
        # Batch 3 against a configured first dimension of 8.
        assert got.shape == (3, 2) and got.dtype == np.float32 and got.flags.c_contiguous
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("make_a", [
    pytest.param(lambda a: np.asfortranarray(a), id="column_major"),
    pytest.param(lambda a: a.tolist(), id="nested_list"),
    pytest.param(lambda a: np.repeat(a, 2, axis=0)[::2], id="non_contiguous"),
    pytest.param(lambda a: a.astype(np.float64), id="float64"),
    pytest.param(lambda a: np.round(a * 4).astype(np.int32), id="int32"),
    pytest.param(lambda a: a.astype(">f4"), id="big_endian"),
])
def test_inputs_staged_or_passed(model, handle, make_a):
    a = make_a(A)
    status, result = orlith.sdk_process(handle, 0, a, B)
    assert status == 0
    # The plug-in sees the values the caller meant, in row-major float32.
    for got, want in zip(result, reference(model["path"], np.asarray(a, np.float32), B)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("args,message", [
    ((np.zeros((9, 3), np.float32), np.zeros((9, 2), np.float32)),
     "input batch size must lte graph batch size\n"),
    ((A, B[:2]), "bad input data\n"),                    # first dimensions differ
    ((A, np.zeros((3, 3), np.float32)), "bad input data\n"),   # later dimension differs
    ((A.ravel(), B), "bad input data\n"),               # rank differs
    ((np.float32(1), B), "bad input data\n"),           # nothing to take the batch from
    ((A,), "C_trt_resource::OnProcess bad input num, graph num: 2 , input_num: 1\n"),
])
def test_bad_inputs_refused(handle, logs, args, message):
    logs()
    assert orlith.sdk_process(handle, 0, *args) == (-1, None)
    assert "VEXA Error: \t" + message in logs()[0]
    assert orlith.sdk_process(handle, 0, A, B)[0] == 0  # still usable


def test_bad_stage_refused(handle, logs):
    logs()
    assert orlith.sdk_process(handle, 1, A, B) == (-1, None)
    assert orlith.sdk_process(handle, -1, A, B) == (-1, None)
    out = logs()[0]
    assert "C_trt_resource::OnProcess bad input stage 1\n" in out
    assert "C_trt_resource::OnProcess bad input stage -1\n" in out


def test_unconvertible_input_raises(handle):
    with pytest.raises(ValueError):
        orlith.sdk_process(handle, 0, [[1.0, 2.0, 3.0], [1.0]], B[:2])


def test_configured_none_batch_refuses_every_call(model, logs):
    h = orlith.sdk_new(trt_config(model["path"], batch=None))
    assert h != 0
    try:
        logs()
        assert orlith.sdk_process(h, 0, A, B) == (-1, None)
        assert "VEXA Error: \tinput batch size must lte graph batch size\n" in logs()[0]
    finally:
        orlith.sdk_delete(h)


@pytest.mark.parametrize("role, node", [("input", "a"), ("output", "c")])
def test_configured_type_the_model_lacks_is_refused(model, logs, role, node):
    """int32 and float32 have the same size: only the model's own type tells them apart."""
    config = trt_config(model["path"])
    next(n for n in config["graph"][0][role] if n["node"] == node)["dtype"] = "int32"
    logs()
    assert orlith.sdk_new(config) == 0
    assert (f"VEXA Error: \tC_trt_resource::OnCreate stage 0 {role} {node} is configured int32, "
            "the model's is float32\n") in logs()[0]


@pytest.mark.parametrize("config_change,why", [
    ({"a_dtype": "int64"}, "element size 8 given, the model has tensor(float)"),
    ({"a_shape": [8, 4]}, "shape (8,4) given"),
    ({"a_shape": [8, 3, 1]}, "shape (8,3,1) given"),
])
def test_plugin_refuses_mismatched_description(model, logs, config_change, why):
    logs()
    assert orlith.sdk_new(trt_config(model["path"], **config_change)) == 0
    out, err = logs()
    assert "VEXA Error: \tcc_sdk_trt_new failed" in out
    assert "zorrin: model refused: input 0 of stage 0 (a): " + why in err


def test_plugin_failure_status_passed_through(tmp_path, logs):
    # A model with a fixed batch of 4 fails inside ONNX Runtime for a batch of 2.
    path = make_onnx_model(tmp_path / "fixed.onnx", [helper.make_node("Relu", ["x"], ["y"])],
                           [("x", np.float32, [4, 3])], [("y", np.float32, [4, 3])])
    config = {"model_dir": path, "engine": 2, "device_id": -1,
              "graph": [{"input": [{"node": "x", "dtype": "float32", "shape": [4, 3]}],
                         "output": [{"node": "y", "dtype": "float32", "shape": [4, 3]}]}]}
    h = orlith.sdk_new(config)
    assert h != 0
    try:
        assert orlith.sdk_process(h, 0, np.ones((4, 3), np.float32))[0] == 0
        logs()
        assert orlith.sdk_process(h, 0, np.ones((2, 3), np.float32)) == (2, None)
        out, err = logs()
        # The plug-in's status is handed back, with the one line that says the call failed.
        assert [line for line in out.splitlines() if line.startswith("VEXA Error")] == [
            "VEXA Error: \tC_trt_resource::OnProcess stage 0 failed , status 2"]
        assert "zorrin: run: " in err
    finally:
        orlith.sdk_delete(h)


def test_no_labels(handle):
    assert orlith.sdk_labels(handle) == []

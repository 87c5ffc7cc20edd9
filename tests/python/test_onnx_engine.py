"""The ONNX Runtime engine on real onnxruntime sessions."""
import os
import sys

import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

import orlith
from support import make_onnx_model, onnx_config

KEY, IV = bytes(range(100, 116)), bytes(range(7, 23))


@pytest.fixture(scope="module")
def staged_model(tmp_path_factory):
    """Stage 0: int32 a, int64 b -> s = a + b (int64). Stage 1: float64 x, float32 f ->
    p = x * x, q = x * x + f (float64). Stage 2: no inputs -> the constant k (float32).
    Every input has a default, so a stage feeds only its own inputs."""
    folder = tmp_path_factory.mktemp("onnx")
    defaults = [numpy_helper.from_array(np.zeros((1, 2), np.int32), "a"),
                numpy_helper.from_array(np.zeros((1, 2), np.int64), "b"),
                numpy_helper.from_array(np.zeros(1, np.float64), "x"),
                numpy_helper.from_array(np.zeros(1, np.float32), "f")]
    nodes = [helper.make_node("Cast", ["a"], ["a64"], to=TensorProto.INT64),
             helper.make_node("Add", ["a64", "b"], ["s"]),
             helper.make_node("Mul", ["x", "x"], ["p"]),
             helper.make_node("Cast", ["f"], ["fd"], to=TensorProto.DOUBLE),
             helper.make_node("Add", ["p", "fd"], ["q"]),
             helper.make_node("Constant", [], ["k"],
                              value=helper.make_tensor("kv", TensorProto.FLOAT, [2], [1.5, -2.5]))]
    plain = make_onnx_model(folder / "staged.onnx", nodes,
                            [("a", np.int32, [None, 2]), ("b", np.int64, [None, 2]),
                             ("x", np.float64, [None]), ("f", np.float32, [None])],
                            [("s", np.int64, [None, 2]), ("p", np.float64, [None]),
                             ("q", np.float64, [None]), ("k", np.float32, [2])], defaults)
    with open(plain, "rb") as source:
        status, cipher = orlith.sdk_aes_encode_decode(
            {"mode": 0, "data": source.read(), "key": KEY, "iv": IV})
    assert status == 0
    encrypted = str(folder / "staged.onnx.enc")
    with open(encrypted, "wb") as target:
        target.write(cipher)
    return plain, encrypted


STAGES = [
    ([("a", "int32", [None, 2]), ("b", "int64", [None, 2])], [("s", "int64", [None, 2])]),
    ([("x", "float64", [None]), ("f", "float32", [None])],
     [("p", "float64", [None]), ("q", "float64", [None])]),
    ([], [("k", "float32", [2])]),
]
FEEDS = [
    {"a": np.array([[1, -2], [3, 2**31 - 1]], np.int32), "b": np.array([[10, 20], [2**40, 1]], np.int64)},
    {"x": np.array([0.5, -3.25, 1e10]), "f": np.array([1.5, 2.0, -7.0], np.float32)},
    {},
]


@pytest.fixture
def engine(staged_model):
    handle = orlith.sdk_new(onnx_config(staged_model[0], STAGES))
    assert handle > 0
    yield handle
    assert orlith.sdk_delete(handle) == 0


@pytest.mark.parametrize("encrypted", [False, True])
def test_every_stage_equals_onnxruntime(staged_model, encrypted, logs):
    aes = {"use": 1, "key": KEY, "iv": IV} if encrypted else {"use": 0}
    handle = orlith.sdk_new(onnx_config(staged_model[int(encrypted)], STAGES, aes=aes))
    assert handle > 0
    out, _ = logs()
    assert f"ase.use={int(encrypted)}\n" in out
    assert "VEXA Info: \toutput 0 , name s , type tensor(int64) , shape [None, 2]\n" in out
    reference = ort.InferenceSession(staged_model[0], providers=["CPUExecutionProvider"])
    for stage, (inputs, outputs) in enumerate(STAGES):
        feeds = FEEDS[stage]
        status, result = orlith.sdk_process(handle, stage, *[feeds[name] for name, _, _ in inputs])
        expected = reference.run([name for name, _, _ in outputs], feeds)
        assert status == 0
        assert len(result) == len(expected)
        for got, want in zip(result, expected):
            assert got.dtype == want.dtype and got.shape == want.shape
            assert got.tobytes() == want.tobytes()
    assert orlith.sdk_labels(handle) == []
    assert orlith.sdk_delete(handle) == 0
    assert orlith.sdk_delete(handle) == -1


def test_stage_and_input_count_refusals(engine, logs):
    a, b = FEEDS[0]["a"], FEEDS[0]["b"]
    assert orlith.sdk_process(engine, 3, a, b) == (-1, None)
    assert orlith.sdk_process(engine, -1, a, b) == (-1, None)
    assert orlith.sdk_process(engine, 0, a) == (-1, None)
    assert orlith.sdk_process(engine, 2, a) == (-1, None)
    out, _ = logs()
    assert out == ("VEXA Error: \tC_onnx_resource::OnProcess bad input stage 3\n"
                   "VEXA Error: \tC_onnx_resource::OnProcess bad input stage -1\n"
                   "VEXA Error: \tC_onnx_resource::OnProcess bad input data num\n"
                   "VEXA Error: \tC_onnx_resource::OnProcess bad input data num\n")


def test_a_failing_run_leaves_the_engine_usable(engine, logs):
    wrong_type = FEEDS[1]["x"].astype(np.float32)
    assert orlith.sdk_process(engine, 1, wrong_type, FEEDS[1]["f"]) == (-1, None)
    out, err = logs()
    assert "INVALID_ARGUMENT" in err or "InvalidArgument" in err  # the interpreter's printout
    status, result = orlith.sdk_process(engine, 1, FEEDS[1]["x"], FEEDS[1]["f"])
    assert status == 0
    np.testing.assert_array_equal(result[0], FEEDS[1]["x"] ** 2)
    # Inputs of the failed call were not left behind in the feeds: stage 2 feeds nothing.
    assert orlith.sdk_process(engine, 2)[0] == 0


def warn_lines(out):
    return [line for line in out.splitlines() if line.startswith("VEXA Warn: \t")]


def test_configured_names_the_model_lacks_are_warned_at_creation(add_model, logs):
    f32 = ("float32", [None, 3])
    # Names are fed as configured: "b:0", the way TensorFlow names tensors, is not the input "b".
    stages = [([("a", *f32), ("b:0", *f32)], [("c", *f32), ("sum", *f32)]),
              ([("a", *f32), ("b", *f32)], [("c", *f32)])]
    logs()
    handle = orlith.sdk_new(onnx_config(add_model, stages, log_level=4))
    out, _ = logs()
    try:
        assert handle != 0  # creation is not refused for it
        assert warn_lines(out) == [
            "VEXA Warn: \tC_onnx_resource::OnCreate stage 0 input b:0 is not in the model, "
            "whose inputs are: a, b",
            "VEXA Warn: \tC_onnx_resource::OnCreate stage 0 output sum is not in the model, "
            "whose outputs are: c"]
        x = np.ones((2, 3), np.float32)
        assert orlith.sdk_process(handle, 0, x, x) == (-1, None)  # still fails at the call
        status, (c,) = orlith.sdk_process(handle, 1, x, x)
        assert status == 0 and np.array_equal(c, x + x)
    finally:
        orlith.sdk_delete(handle)


def test_engines_are_independent(staged_model, add_model):
    first = orlith.sdk_new(onnx_config(staged_model[0], STAGES))
    second = orlith.sdk_new(onnx_config(add_model, [([("a", "float32", [None, 3]), ("b", "float32", [None, 3])],
                                                      [("c", "float32", [None, 3])])]))
    assert first > 0 and second > 0 and first != second
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    assert orlith.sdk_delete(first) == 0
    status, (c,) = orlith.sdk_process(second, 0, x, x)
    assert status == 0 and np.array_equal(c, x + x)
    assert orlith.sdk_process(first, 2) == (-1, None)
    assert orlith.sdk_delete(second) == 0


def write(path, data):
    with open(path, "wb") as target:
        target.write(data)
    return str(path)


def key_whose_last_byte_is(valid, cipher):
    for k in range(256):
        status, _ = orlith.sdk_aes_encode_decode({"mode": 1, "data": cipher, "key": bytes([k]) * 16, "iv": IV})
        if (status == 0) == valid:
            return bytes([k]) * 16
    raise AssertionError("no such key")


def test_model_file_failures(staged_model, tmp_path, logs):
    def create(path, **extra):
        handle = orlith.sdk_new(onnx_config(path, STAGES, **extra))
        return handle, logs()[0]

    missing = str(tmp_path / "missing.onnx")
    handle, out = create(missing)
    assert handle == 0 and f"VEXA Error: \treadfile {missing} failed\n" in out

    empty = write(tmp_path / "empty.onnx", b"")
    handle, out = create(empty)
    assert handle == 0 and f"VEXA Error: \t{empty} except empty file, no model in it\n" in out

    handle, out = create(str(tmp_path))
    assert handle == 0 and "is a directory" in out

    handle, out = create(write(tmp_path / "junk.onnx", b"not a model" * 10))
    assert handle == 0
    assert "VEXA Error: \tC_onnx_resource::onnx_Session_ex InferenceSession init failed\n" \
           "VEXA Error: \tonnx_Session failed\n" in out

    with open(staged_model[1], "rb") as source:
        cipher = source.read()
    refused = key_whose_last_byte_is(False, cipher)
    handle, out = create(staged_model[1], aes={"use": 1, "key": refused, "iv": IV})
    assert handle == 0 and out.endswith("VEXA Error: \taes decode failed\n")

    garbled = key_whose_last_byte_is(True, cipher)
    handle, out = create(staged_model[1], aes={"use": 1, "key": garbled, "iv": IV})
    assert handle == 0 and "InferenceSession init failed" in out

    # The plain file read as if encrypted: not whole blocks, refused by the decoder.
    size = os.path.getsize(staged_model[0])
    handle, out = create(staged_model[0], aes={"use": 1, "key": KEY, "iv": IV})
    assert handle == 0
    assert ("aes decode failed" in out) or (size % 16 == 0)


def test_default_device_asks_for_gpu_providers_and_still_runs_on_cpu(add_model):
    config = onnx_config(add_model, [([("a", "float32", [None, 3]), ("b", "float32", [None, 3])],
                                      [("c", "float32", [None, 3])])])
    del config["device_id"]  # device 0, tensorrt on: providers this CPU build lacks are skipped
    handle = orlith.sdk_new(config)
    assert handle > 0
    x = np.ones((1, 3), np.float32)
    status, (c,) = orlith.sdk_process(handle, 0, x, x)
    assert status == 0 and c.tolist() == [[2, 2, 2]]
    orlith.sdk_delete(handle)


def test_inputs_are_passed_through_unchanged(add_model):
    """Whatever the caller gives reaches the session as it is: onnxruntime itself converts a
    nested list, and refuses an array of the wrong type."""
    handle = orlith.sdk_new(onnx_config(add_model, [([("a", "float32", [None, 3]), ("b", "float32", [None, 3])],
                                                     [("c", "float32", [None, 3])])]))
    x = np.arange(6, dtype=np.float32).reshape(3, 2).T  # not C-contiguous
    status, (c,) = orlith.sdk_process(handle, 0, x, x)
    assert status == 0 and np.array_equal(c, x + x)
    assert orlith.sdk_process(handle, 0, x.astype(np.int64), x)[0] == -1
    orlith.sdk_delete(handle)


def test_arrays_and_other_inputs_give_the_same_results_and_errors(add_model, logs):
    """Calls on arrays go to the session's own run, everything else through the public one: both
    give the same results, and a failure is reported once, by the run that refused the call."""
    handle = orlith.sdk_new(onnx_config(add_model, [(
        [("a", "float32", [None, 3]), ("b", "float32", [None, 3])], [("c", "float32", [None, 3])])]))
    assert handle > 0
    try:
        check_both_runs(handle, logs)
    finally:
        orlith.sdk_delete(handle)


def check_both_runs(handle, logs):
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    arrays = orlith.sdk_process(handle, 0, a, a)
    lists = orlith.sdk_process(handle, 0, a.tolist(), a.tolist())
    assert arrays[0] == lists[0] == 0
    assert np.array_equal(arrays[1][0], lists[1][0])
    logs()
    assert orlith.sdk_process(handle, 0, a, a.astype(np.int32)) == (-1, None)
    _, err = logs()
    assert err.count("INVALID_ARGUMENT") == 1


@pytest.mark.parametrize("encrypted", [False, True])
def test_session_holds_no_model_copy_and_can_still_be_re_created(staged_model, encrypted):
    import gc
    before = {id(o) for o in gc.get_objects() if isinstance(o, ort.InferenceSession)}
    aes = {"use": 1, "key": KEY, "iv": IV} if encrypted else {"use": 0}
    handle = orlith.sdk_new(onnx_config(staged_model[encrypted], STAGES, aes=aes))
    assert handle > 0
    try:
        (session,) = [o for o in gc.get_objects()
                      if isinstance(o, ort.InferenceSession) and id(o) not in before]
        assert session.__dict__.get("_model_bytes") is None  # no bytes kept for the session's life
        expected = [orlith.sdk_process(handle, i, *FEEDS[i].values())[1] for i in range(len(STAGES))]
        # What ONNX Runtime itself does when a provider fails in a run: re-create the session
        # from the model it was built from.
        replaced = session._sess
        session.set_providers(["CPUExecutionProvider"])
        del session
        for index, want in enumerate(expected):
            status, got = orlith.sdk_process(handle, index, *FEEDS[index].values())
            assert status == 0
            assert [g.tobytes() for g in got] == [w.tobytes() for w in want]
        # The engine runs the new inner session, and holds nothing of the replaced one.
        assert sys.getrefcount(replaced) == 2
    finally:
        assert orlith.sdk_delete(handle) == 0

"""orlith_tools.Engine: an engine made from a configuration dictionary or file, run with tensors
by name or by position, against the module functions it is built on and onnxruntime itself."""
import json
import sys
import threading

import numpy as np
import pytest

import orlith
from orlith_tools import Engine, EngineError, Node
from support import (ADD_STAGES, MINILM_INPUTS, MINILM_OUTPUT, STAGED_STAGES, encrypt_file,
                     make_onnx_model, make_staged_model, minilm_config, minilm_inputs,
                     minilm_model, onnx_config, onnxruntime_outputs, write_key_file)

A = np.array([[1, 2, 3], [4, 5, 6]], np.float32)
B = np.array([[10, 20, 30], [40, 50, 60]], np.float32)


@pytest.fixture
def staged_config(tmp_path):
    return onnx_config(make_staged_model(tmp_path / "staged.onnx"), STAGED_STAGES, log_level=4)


@pytest.fixture
def sub_model(tmp_path):
    """c = a - b: the order of the inputs matters."""
    from onnx import helper
    return make_onnx_model(tmp_path / "sub.onnx", [helper.make_node("Sub", ["a", "b"], ["c"])],
                           [("a", np.float32, [None, 3]), ("b", np.float32, [None, 3])],
                           [("c", np.float32, [None, 3])])


def configuration_file(tmp_path, config):
    """The configuration as a JSON file whose aes section names a key file, as `orlith inspect`
    and the tools write it: the model encrypted beside it."""
    encrypted = encrypt_file(config["model_dir"], str(tmp_path / "model.onnx.aes"))
    path = tmp_path / "config.json"
    path.write_text(json.dumps(dict(config, model_dir=encrypted, aes={
        "use": 1, "key_file": write_key_file(tmp_path / "model.key")})))
    return path


@pytest.mark.parametrize("source", ["dict", "path", "str"])
def test_stages_run_by_name_and_by_position_as_sdk_process(tmp_path, staged_config, source):
    config = {"dict": lambda: staged_config,
              "path": lambda: configuration_file(tmp_path, staged_config),
              "str": lambda: str(configuration_file(tmp_path, staged_config))}[source]()
    x = np.array([3, -4, 5], np.int64)
    with Engine(config) as engine:
        assert engine.stage_count == 2
        assert engine.inputs(0) == [Node("a", "float32", (None, 3)), Node("b", "float32", (None, 3))]
        assert engine.outputs(1) == [Node("y", "int64", (None,)), Node("z", "int64", (None,))]
        by_name = engine.run({"b": B, "a": A})
        by_position = engine.run([A, B], stage=0)
        staged = engine.run({"x": x}, 1)
        as_tuple = engine.run((x,), stage=1)
        old_status, old = orlith.sdk_process(engine.handle, 0, A, B)
    assert list(by_name) == ["c"] and old_status == 0
    np.testing.assert_array_equal(by_name["c"], A + B)
    np.testing.assert_array_equal(by_position[0], old[0])
    assert list(staged) == ["y", "z"]
    np.testing.assert_array_equal(staged["y"], x * x)
    np.testing.assert_array_equal(as_tuple[1], x + x)


def test_names_decide_the_order_not_the_dictionary(sub_model):
    """Two inputs of one type and shape: by position a swap gives a wrong result silently, by
    name it cannot."""
    with Engine(onnx_config(sub_model, ADD_STAGES, log_level=4)) as engine:
        np.testing.assert_array_equal(engine.run({"b": B, "a": A})["c"], A - B)
        np.testing.assert_array_equal(engine.run({"a": A, "b": B})["c"], A - B)
        np.testing.assert_array_equal(engine.run([B, A])[0], B - A)


@pytest.mark.parametrize("inputs, stage, reason", [
    ({"a": A}, 0, "stage 0 misses its inputs 'b'; its inputs are 'a', 'b'"),
    ({"a": A, "b": B, "q": A}, 0, "stage 0 has no inputs named 'q'; its inputs are 'a', 'b'"),
    ({"a": A, "x": B}, 0, "stage 0 misses its inputs 'b' and has no inputs named 'x'; its "
                          "inputs are 'a', 'b'"),
    ({"a": A, "b": B}, 2, "bad stage 2 , the engine has 1 stages"),
    ({"a": A, "b": B}, -1, "bad stage -1 , the engine has 1 stages"),
    ([A], 0, "C_onnx_resource::OnProcess bad input data num"),
    ({"a": A, "b": B.astype("U")}, 0,
     "C_onnx_resource::OnProcess input 1 (b) holds <U32 elements, not the node's float32"),
])
def test_refusals_carry_their_reason(add_model, inputs, stage, reason):
    with Engine(onnx_config(add_model, ADD_STAGES, log_level=-1)) as engine:
        with pytest.raises(EngineError) as refused:
            engine.run(inputs, stage)
        # The library's own lines may say more after their start.
        assert str(refused.value).startswith(reason), str(refused.value)
        # The engine stays usable.
        np.testing.assert_array_equal(engine.run({"a": A, "b": B})["c"], A + B)


def test_a_failed_run_raises_with_its_status(add_model):
    with Engine(onnx_config(add_model, ADD_STAGES, log_level=-1)) as engine:
        with pytest.raises(EngineError) as failed:
            engine.run({"a": A, "b": np.ones((2, 2), np.float32)})
    assert failed.value.status == -1 and str(failed.value)


@pytest.mark.parametrize("call, error", [
    (lambda engine: engine.run(A), TypeError),
    (lambda engine: engine.run("ab"), TypeError),
    (lambda engine: engine.run({"a": A, "b": B}, "0"), TypeError),
    (lambda engine: engine.run({"a": A, "b": B}, 0, 1), TypeError),
    (lambda engine: engine.run({"a": A, "b": B}, stage=0, inputs=[A, B]), TypeError),
    (lambda engine: engine.inputs(3), EngineError),
])
def test_calls_that_do_not_fit_the_signature(add_model, call, error):
    with Engine(onnx_config(add_model, ADD_STAGES, log_level=-1)) as engine:
        with pytest.raises(error):
            call(engine)


def test_keywords_and_other_mappings_and_sequences(add_model):
    from types import MappingProxyType
    with Engine(onnx_config(add_model, ADD_STAGES, log_level=4)) as engine:
        np.testing.assert_array_equal(
            engine.run(inputs=MappingProxyType({"a": A, "b": B}), stage=0)["c"], A + B)
        np.testing.assert_array_equal(engine.run(iter_like([A, B]))[0], A + B)


class iter_like:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def test_more_inputs_than_a_run_holds_in_place(tmp_path):
    """Twelve inputs, more than a run keeps without an allocation: each goes where its name or
    place says, and each reference the run took is given back, after a refusal that came halfway
    through the inputs too."""
    from onnx import helper
    names = [f"x{i}" for i in range(12)]
    model = make_onnx_model(tmp_path / "concat.onnx",
                            [helper.make_node("Concat", names, ["c"], axis=1)],
                            [(name, np.float32, [None, 3]) for name in names],
                            [("c", np.float32, [None, 36])])
    inputs = [np.full((2, 3), i, np.float32) for i in range(12)]
    stages = [([(name, "float32", [None, 3]) for name in names], [("c", "float32", [None, 36])])]
    with Engine(onnx_config(model, stages, log_level=-1)) as engine:
        before = [sys.getrefcount(x) for x in inputs]
        by_name = engine.run(dict(zip(reversed(names), reversed(inputs))))["c"]
        by_position = engine.run(inputs)[0]
        with pytest.raises(EngineError, match="misses its inputs 'x11'"):
            engine.run(dict(zip(names[:11], inputs)))
        after = [sys.getrefcount(x) for x in inputs]
    np.testing.assert_array_equal(by_name, np.concatenate(inputs, axis=1))
    np.testing.assert_array_equal(by_position, by_name)
    assert after == before


@pytest.mark.parametrize("make, reason", [
    (lambda tmp, model: {"engine": 1, "graph": []}, "no engine: KeyError: 'model_dir'"),
    (lambda tmp, model: onnx_config(tmp / "none.onnx", ADD_STAGES),
     "readfile {tmp}/none.onnx failed"),
    (lambda tmp, model: str(tmp / "missing.json"), "{tmp}/missing.json: No such file or directory"),
    (lambda tmp, model: onnx_config(model, ADD_STAGES, aes={"use": 1, "key": b"short", "iv": b"x"}),
     None),
])
def test_engines_that_cannot_be_made(tmp_path, add_model, make, reason):
    with pytest.raises(EngineError) as refused:
        Engine(make(tmp_path, add_model))
    if reason:
        assert str(refused.value) == reason.format(tmp=tmp_path)
    else:
        assert str(refused.value)


def test_closed_engine_refuses_and_a_kept_run_too(add_model):
    engine = Engine(onnx_config(add_model, ADD_STAGES, log_level=-1))
    kept_run, handle = engine.run, engine.handle
    engine.close()
    engine.close()
    assert engine.handle == 0
    for call in (lambda: engine.run({"a": A, "b": B}), lambda: kept_run({"a": A, "b": B}),
                 lambda: engine.outputs(0)):
        with pytest.raises(EngineError, match="the engine is closed"):
            call()
    assert orlith.sdk_process(handle, 0, A, B) == (-1, None)


def test_one_engine_from_several_threads(add_model):
    with Engine(onnx_config(add_model, ADD_STAGES, log_level=4)) as engine:
        wrong = []

        def calls(offset):
            for i in range(200):
                b = B + offset + i
                if not np.array_equal(engine.run({"a": A, "b": b})["c"], A + b):
                    wrong.append(i)

        threads = [threading.Thread(target=calls, args=(k,)) for k in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert wrong == []


def test_pretrained_minilm_by_name_equals_onnxruntime_and_sdk_process():
    path = minilm_model()
    feeds = minilm_inputs()
    expected, = onnxruntime_outputs(path, feeds)
    with Engine(minilm_config(path, log_level=4)) as engine:
        assert [node.name for node in engine.inputs()] == list(MINILM_INPUTS)
        assert engine.outputs() == [Node(MINILM_OUTPUT, "float32", (None, None, 384))]
        # Given in another order than the model's: the names place them.
        hidden = engine.run(dict(reversed(list(feeds.items()))))[MINILM_OUTPUT]
        status, old = orlith.sdk_process(engine.handle, 0, *feeds.values())
        with pytest.raises(EngineError, match="misses its inputs 'token_type_ids'"):
            engine.run({name: feeds[name] for name in MINILM_INPUTS[:2]})
    assert status == 0 and hidden.shape == (2, 7, 384) and hidden.dtype == np.float32
    np.testing.assert_array_equal(hidden, old[0])
    np.testing.assert_allclose(hidden, expected, rtol=1e-5, atol=1e-5)

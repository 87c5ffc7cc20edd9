"""A failed process call holds on to nothing: once the engine is deleted, its session, graph or
model objects and the failed call's inputs are gone, whichever backend refused the call."""
import gc
import weakref

import numpy as np
import pytest

import orlith
from support import (aes_section, encrypt_file, make_add_model, make_fasttext_model, onnx_config,
                     stage)


class Text(str):
    """A text that weak references can follow."""


def framework_types(backend):
    """The classes of the Python objects that an engine of the backend holds for its life."""
    if backend in ("onnx", "trt"):
        import onnxruntime
        return (onnxruntime.InferenceSession,)
    if backend == "tf_v1":
        import tensorflow as tf
        return (tf.compat.v1.Session,)
    if backend == "tf_v2":
        from tensorflow.python.eager.polymorphic_function.concrete_function import ConcreteFunction
        from tensorflow.python.trackable.autotrackable import AutoTrackable
        return (AutoTrackable, ConcreteFunction)
    return ()  # the fastText model lives in the plug-in alone


def failing_case(backend, folder):
    """(configuration, inputs the engine or its framework refuses, the refusal's text)."""
    wrong = np.ones((2, 4), np.float32)  # every model below takes [N, 3]
    if backend == "onnx":
        model = encrypt_file(make_add_model(folder / "add.onnx"), folder / "add.onnx.enc")
        return (onnx_config(model, [([("a", "float32", [None, 3]), ("b", "float32", [None, 3])],
                                     [("c", "float32", [None, 3])])], aes=aes_section()),
                [wrong, wrong], "Got invalid dimensions for input")
    if backend == "trt":
        model = encrypt_file(make_add_model(folder / "add.onnx"), folder / "add.onnx.enc")
        return ({"model_dir": model, "engine": 2, "device_id": -1, "aes": aes_section(),
                 "graph": [stage([("a", "float32", [2, 3]), ("b", "float32", [2, 3])],
                                 [("c", "float32", [2, 3])])]},
                [wrong, wrong], "bad input data")
    if backend == "fasttext":
        model = make_fasttext_model(folder)
        return ({"model_dir": model, "engine": 3,
                 "graph": [stage([("text", "str", [None])], [("out", "float32", [None, 4])])]},
                [[Text("ball goal \ud800")]], "is not valid UTF-8")
    from tf_support import V1_SIGNATURE, build_v1_models, build_v2_sum_model, tf_config, v1_stages
    if backend == "tf_v1":
        models = build_v1_models(folder)
        return (tf_config(models["saved_model"], v1_stages(V1_SIGNATURE),
                          saved_model={"use": 1, "tags": ["serve"]}),
                [wrong], "Cannot feed value of shape (2, 4)")
    return (tf_config(build_v2_sum_model(folder), [stage([("x", "float32", [None, 3])],
                                                         [("s", "float32", [None])])],
                      engine_major=2, saved_model={"use": 1}),
            [np.ones(2, np.float32)], "Can not cast TensorSpec(shape=(2,)")


def new_objects(before, types):
    return [o for o in gc.get_objects() if id(o) not in before and isinstance(o, types)]


@pytest.mark.parametrize("backend", ["onnx", "tf_v1", "tf_v2", "trt", "fasttext"])
def test_a_failed_call_then_delete_leaves_nothing_of_the_engine(tmp_path, backend, engine, logs):
    config, inputs, refusal = failing_case(backend, tmp_path)
    types = framework_types(backend)
    gc.collect()
    before = {id(o) for o in gc.get_objects()}
    handle = engine(config)
    assert handle > 0
    held = new_objects(before, types) if types else []
    assert held or not types, "the engine's framework objects were not found"
    watched = [weakref.ref(o) for o in held]
    del held
    texts = [t for value in inputs if isinstance(value, list) for t in value]
    watched += [weakref.ref(v) for v in texts + [v for v in inputs if isinstance(v, np.ndarray)]]
    logs()

    status, result = orlith.sdk_process(handle, 0, *inputs)
    assert status != 0 and result is None
    out, err = logs()
    assert refusal in out + err

    assert orlith.sdk_delete(handle) == 0
    del inputs, texts
    gc.collect()
    alive = [r() for r in watched if r() is not None]
    assert not alive, f"still alive after delete: {[type(o).__name__ for o in alive]}"


def test_a_refused_onnx_call_runs_once(tmp_path, engine, logs, monkeypatch):
    """The session's own run refuses the call; the public run, which would make it again, is
    not called (it is only for onnxruntime's fallback to other execution providers)."""
    import onnxruntime
    public_runs = []
    public_run = onnxruntime.InferenceSession.run

    def counted(self, *args, **kwargs):
        public_runs.append(args)
        return public_run(self, *args, **kwargs)

    monkeypatch.setattr(onnxruntime.InferenceSession, "run", counted)
    config, inputs, refusal = failing_case("onnx", tmp_path)
    handle = engine(config)
    assert handle > 0
    logs()
    assert orlith.sdk_process(handle, 0, *inputs) == (-1, None)
    out, err = logs()
    assert err.count(refusal) == 1 and public_runs == []
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    status, (c,) = orlith.sdk_process(handle, 0, a, a)
    assert status == 0 and np.array_equal(c, a + a) and public_runs == []


def test_the_tf_v2_engine_keeps_no_input_after_a_call(tmp_path, engine):
    import tensorflow as tf
    config, _, _ = failing_case("tf_v2", tmp_path)
    handle = engine(config)
    assert handle > 0
    x = tf.constant(np.arange(6, dtype=np.float32).reshape(2, 3))  # handed on as it is
    status, (s,) = orlith.sdk_process(handle, 0, x)
    assert status == 0 and np.array_equal(np.asarray(s), [3, 12])
    kept = weakref.ref(x)
    del x
    gc.collect()
    assert kept() is None, "the engine still holds the last call's input"

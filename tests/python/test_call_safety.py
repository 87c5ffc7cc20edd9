"""What a careless or hostile caller must not be able to do to the library: reach another
engine through a stale handle, crash a parser from a configuration's own Python code, deadlock an
engine from inside its call, race the first framework import, or hand a framework bytes it reads
as something else."""
import os
import re
import threading

import numpy as np
import pytest
from onnx import helper

import orlith
from support import make_add_model, make_onnx_model, onnx_config, run_python

ADD_STAGE = ([("a", "float32", [None, 3]), ("b", "float32", [None, 3])],
             [("c", "float32", [None, 3])])
STANDIN = os.path.join(os.path.dirname(__file__), "standin")


def test_handles_are_never_reused(add_model, logs):
    config = onnx_config(add_model, [ADD_STAGE], log_level=2)
    seen = []
    for _ in range(60):
        handle = orlith.sdk_new(config)
        assert handle > 0
        seen.append(handle)
        assert orlith.sdk_delete(handle) == 0
    assert len(set(seen)) == len(seen)

    live = orlith.sdk_new(config)
    logs()
    try:
        # A late second delete of any earlier handle never reaches the live engine.
        assert [orlith.sdk_delete(h) for h in seen[-3:]] == [-1, -1, -1]
        assert orlith.sdk_process(seen[-1], 0, np.ones((1, 3), np.float32),
                                  np.ones((1, 3), np.float32)) == (-1, None)
        out, _ = logs()
        assert f"VEXA Error: \tvexa_py::sdk_delete bad handle {seen[-1]}\n" in out
        a = np.ones((2, 3), np.float32)
        status, result = orlith.sdk_process(live, 0, a, a)
        assert status == 0 and np.array_equal(result[0], a + a)
    finally:
        assert orlith.sdk_delete(live) == 0


PARSER_CODE = r"""
import orlith

class Dropping:
    '''A value whose str() empties the lists that hold it, and all they hold.'''
    def __init__(self, text, victims):
        self.text, self.victims = text, victims
    def __str__(self):
        for victim in self.victims:
            victim.clear()
        return self.text

def graph(model):
    inputs = [{"node": None, "dtype": "float32", "shape": [None, 3]}]
    shape = [None, 3]
    outputs = [{"node": "c", "dtype": "float32", "shape": shape}]
    stages = [{"input": inputs, "output": outputs}]
    inputs[0]["node"] = Dropping("a", [inputs, stages])
    outputs[0]["node"] = Dropping("c", [outputs, shape])
    return stages

print("onnx", orlith.sdk_new({"model_dir": MODEL, "engine": 1, "device_id": -1,
                              "log_level": 2, "graph": graph(MODEL)}), flush=True)
tags = []
tags.extend([Dropping("serve", [tags]), Dropping("gpu", [tags])])
print("tf", orlith.sdk_new({"model_dir": MODEL, "engine": 0,
                            "graph": [{"input": [{"node": "x"}], "output": [{"node": "y"}]}],
                            "tf": {"engine_version": 1, "model_type": 0,
                                   "saved_model": {"use": 1, "tags": tags}}}), flush=True)
"""


def test_parsers_hold_their_own_references(add_model):
    done = run_python(f"MODEL = {add_model!r}\n" + PARSER_CODE, path_first=STANDIN,
                      env_extra={"PYTHONMALLOC": "debug"})
    assert done.returncode == 0, done.stdout + done.stderr
    # The items were read as they were when parsing began.
    assert re.search(r"^onnx [1-9]\d*$", done.stdout, re.M)
    assert re.search(r"^tf 0$", done.stdout, re.M)
    assert "VEXA Info: \ttags: serve\nVEXA Info: \ttags: gpu\n" in done.stdout


class CallsBack:
    """A stage number whose conversion calls back into the engine that is being called."""

    def __init__(self, handle, inputs):
        self.handle, self.inputs, self.inner = handle, inputs, None

    def __index__(self):
        self.inner = orlith.sdk_process(self.handle, 0, *self.inputs)
        return 0


def in_thread(work, timeout=120):
    """Runs work in a daemon thread: a deadlock fails the test instead of hanging the suite."""
    box = {}
    thread = threading.Thread(target=lambda: box.setdefault("result", work()), daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), "the call deadlocked"
    return box["result"]


def test_a_call_from_inside_the_call_is_refused(engine, add_model, logs):
    handle = engine(onnx_config(add_model, [ADD_STAGE]))
    a = np.ones((2, 3), np.float32)
    stage = CallsBack(handle, (a, a))
    logs()
    status, result = in_thread(lambda: orlith.sdk_process(handle, stage, a, a))
    assert status == 0 and np.array_equal(result[0], a + a)
    assert stage.inner == (-1, None)
    out, _ = logs()
    assert ("VEXA Error: \tvexa_py::sdk_process the engine is already in a call on this thread: "
            "a call from inside it is refused\n") in out
    status, result = orlith.sdk_process(handle, 0, a, a)     # the engine stays usable
    assert status == 0 and np.array_equal(result[0], a + a)


def test_first_imports_from_many_threads_share_one_outcome(add_model):
    code = f"""
        import threading
        import orlith
        config = {onnx_config(add_model, [ADD_STAGE], log_level=2)!r}
        start = threading.Barrier(6)
        handles = []
        def create():
            start.wait()
            handles.append(orlith.sdk_new(config))
        threads = [threading.Thread(target=create) for _ in range(6)]
        for t in threads: t.start()
        for t in threads: t.join()
        print("handles", sorted(h > 0 for h in handles))
    """
    done = run_python(code, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "handles [True, True, True, True, True, True]" in done.stdout
    assert "load onnxruntime failed" not in done.stdout


@pytest.mark.parametrize("a, b", [
    (np.arange(6, dtype=">f4").reshape(2, 3), np.full((2, 3), 0.5, ">f4")),
    (np.arange(6, dtype=">f4").reshape(2, 3)[:, ::-1], np.full((2, 3), 0.5, "<f4")),
])
def test_inputs_reach_the_framework_in_native_byte_order(engine, add_model, a, b):
    handle = engine(onnx_config(add_model, [ADD_STAGE]))
    status, result = orlith.sdk_process(handle, 0, a, b)
    assert status == 0
    assert np.array_equal(result[0], a.astype(np.float32) + b.astype(np.float32))


@pytest.mark.parametrize("value, shown", [
    (np.array([[b"abc"] * 3] * 2, "S3"), "|S3"),
    (np.array([["a", "b", "c"]]), "<U1"),
    (np.array([[1.0, 2.0, 3.0]], object), "object"),
])
def test_text_and_object_arrays_for_numeric_nodes_are_refused(engine, add_model, logs, value, shown):
    handle = engine(onnx_config(add_model, [ADD_STAGE]))
    logs()
    assert orlith.sdk_process(handle, 0, np.ones((1, 3), np.float32), value) == (-1, None)
    out, _ = logs()
    assert (f"VEXA Error: \tC_onnx_resource::OnProcess input 1 (b) holds {shown} elements, not "
            "the node's float32\n") in out


@pytest.mark.parametrize("name", ["uint8", "int8", "uint16", "int16", "float16", "bool"])
def test_narrow_types_are_in_the_table(engine, tmp_path, logs, name):
    dtype = np.dtype(name)
    path = make_onnx_model(tmp_path / "identity.onnx", [helper.make_node("Identity", ["x"], ["y"])],
                           [("x", dtype, [None, 2])], [("y", dtype, [None, 2])])
    handle = engine(onnx_config(path, [([("x", name.upper(), [None, 2])],
                                        [("y", name, [None, 2])])]))
    out, _ = logs()
    assert f"VEXA Info: \tinput 0 node x , {name} , shape: (-1,2)\n" in out
    assert "no support" not in out
    x = np.array([[1, 0], [0, 1]], dtype)
    status, result = orlith.sdk_process(handle, 0, x)
    assert status == 0 and result[0].dtype == dtype and np.array_equal(result[0], x)

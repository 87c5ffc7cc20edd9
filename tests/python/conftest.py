"""Shared fixtures: log capture, small real ONNX models, isolated interpreter runs."""
import ctypes
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

_libc = ctypes.CDLL(None)


def flush_c_stdout():
    """The library logs through C stdio, which buffers apart from Python's sys.stdout."""
    _libc.fflush(None)


@pytest.fixture
def logs(capfd):
    """Call it to get what the library printed (stdout, stderr) since the last call."""
    def read():
        flush_c_stdout()
        sys.stdout.flush()
        captured = capfd.readouterr()
        return captured.out, captured.err
    read()
    return read


def run_python(code, env_extra=None, path_first=None, timeout=300):
    """Runs code in a fresh interpreter; returns CompletedProcess with text stdout/stderr.

    path_first: a folder put in front of sys.path, for stand-in framework packages.
    """
    env = dict(os.environ)
    if path_first:
        env["PYTHONPATH"] = str(path_first) + os.pathsep + env.get("PYTHONPATH", "")
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=timeout)


# ---- ONNX models --------------------------------------------------------------------------

def make_onnx_model(path, nodes, inputs, outputs, initializers=()):
    """nodes: onnx NodeProtos; inputs/outputs: (name, numpy dtype, shape) triples."""
    import onnx
    from onnx import helper

    def info(name, dtype, shape):
        return helper.make_tensor_value_info(
            name, helper.np_dtype_to_tensor_dtype(np.dtype(dtype)), shape)

    graph = helper.make_graph(list(nodes), "g", [info(*i) for i in inputs],
                              [info(*o) for o in outputs], list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


@pytest.fixture
def add_model(tmp_path):
    """c = a + b over float32 [N, 3]."""
    from onnx import helper
    return make_onnx_model(tmp_path / "add.onnx", [helper.make_node("Add", ["a", "b"], ["c"])],
                           [("a", np.float32, [None, 3]), ("b", np.float32, [None, 3])],
                           [("c", np.float32, [None, 3])])


def onnx_config(model_dir, stages, **extra):
    """A configuration for engine 1 on the CPU; stages: list of (inputs, outputs) with
    (name, dtype name, shape) triples."""
    graph = [{"input": [{"node": n, "dtype": t, "shape": s} for n, t, s in ins],
              "output": [{"node": n, "dtype": t, "shape": s} for n, t, s in outs]}
             for ins, outs in stages]
    config = {"model_dir": model_dir, "engine": 1, "device_id": -1, "graph": graph}
    config.update(extra)
    return config

"""Per-call cost of sdk_process against InferenceSession.run called directly with the same feeds."""
import functools
import os
import sys
import tempfile

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

import orlith
from benchlib import compare, report


def save(path, nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, path)


def tiny(folder):
    path = os.path.join(folder, "add.onnx")
    vi = lambda n: helper.make_tensor_value_info(n, TensorProto.FLOAT, [None, 3])
    save(path, [helper.make_node("Add", ["a", "b"], ["c"])], [vi("a"), vi("b")], [vi("c")])
    x = np.ones((1, 3), np.float32)
    return path, {"a": x, "b": x}, ["c"]


def few_megabytes(folder):
    """A 1024 x 1024 float32 layer: 4 MB of weights."""
    path = os.path.join(folder, "dense.onnx")
    weights = np.random.default_rng(1).standard_normal((1024, 1024)).astype(np.float32)
    save(path, [helper.make_node("MatMul", ["x", "W"], ["y"])],
         [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, 1024])],
         [helper.make_tensor_value_info("y", TensorProto.FLOAT, [None, 1024])],
         [numpy_helper.from_array(weights, "W")])
    return path, {"x": np.ones((1, 1024), np.float32)}, ["y"]


def measure(label, path, feeds, fetches, goal, calls):
    config = {"model_dir": path, "engine": 1, "device_id": -1, "log_level": 0,
              "graph": [{"input": [{"node": n, "dtype": "float32"} for n in feeds],
                         "output": [{"node": n, "dtype": "float32"} for n in fetches]}]}
    handle = orlith.sdk_new(config)
    assert handle > 0
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    inputs = list(feeds.values())
    status, ours = orlith.sdk_process(handle, 0, *inputs)
    assert status == 0 and ours[0].tobytes() == session.run(fetches, feeds)[0].tobytes()
    # Both calls are bound once with their arguments, so the harness costs them the same.
    result = compare(functools.partial(orlith.sdk_process, handle, 0, *inputs),
                     functools.partial(session.run, fetches, feeds), calls=calls)
    report(label, *result, goal)
    orlith.sdk_delete(handle)


def main():
    with tempfile.TemporaryDirectory() as folder:
        measure("sdk_process, tiny model (one Add)", *tiny(folder), goal=1.00, calls=2000)
        measure("sdk_process, 4 MB model (1024x1024 MatMul)", *few_megabytes(folder), goal=1.01,
                calls=200)
    sys.stdout.flush()


if __name__ == "__main__":
    main()

"""The TensorRT engine (engine 2, zorrin plug-in) against the ONNX Runtime engine (engine 1) on the
same ONNX model and inputs, per-call time measured side by side in one run."""
import os
import sys
import tempfile
import time

import numpy as np
import onnx
from onnx import helper, numpy_helper

import orlith

CALLS = 2000
REPEATS = 9


def make_model(path, width):
    rng = np.random.default_rng(0)
    w1 = numpy_helper.from_array(rng.standard_normal((width, width)).astype(np.float32), "w1")
    w2 = numpy_helper.from_array(rng.standard_normal((width, 16)).astype(np.float32), "w2")
    nodes = [helper.make_node("MatMul", ["x", "w1"], ["h"]), helper.make_node("Relu", ["h"], ["r"]),
             helper.make_node("MatMul", ["r", "w2"], ["y"])]
    info = lambda name, dim: helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, ["N", dim])
    graph = helper.make_graph(nodes, "mlp", [info("x", width)], [info("y", 16)], [w1, w2])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, path)


def timed(handle, x):
    start = time.perf_counter()
    for _ in range(CALLS):
        status, _ = orlith.sdk_process(handle, 0, x)
    assert status == 0
    return (time.perf_counter() - start) / CALLS


def per_call(handles, x):
    """Best per-call time of each engine, the engines measured in turns so that both see the
    same machine state."""
    best = [float("inf")] * len(handles)
    for _ in range(REPEATS):
        for i, handle in enumerate(handles):
            best[i] = min(best[i], timed(handle, x))
    return best


def main():
    with tempfile.TemporaryDirectory() as folder:
        for width, batch in ((16, 1), (256, 8), (1024, 32)):
            path = os.path.join(folder, f"mlp{width}.onnx")
            make_model(path, width)
            stage = {"input": [{"node": "x", "dtype": "float32", "shape": [batch, width]}],
                     "output": [{"node": "y", "dtype": "float32", "shape": [batch, 16]}]}
            base = {"model_dir": path, "device_id": -1, "log_level": 0, "graph": [stage]}
            onnx_engine = orlith.sdk_new(dict(base, engine=1))
            trt_engine = orlith.sdk_new(dict(base, engine=2))
            assert onnx_engine and trt_engine
            x = np.random.default_rng(1).standard_normal((batch, width)).astype(np.float32)
            np.testing.assert_allclose(orlith.sdk_process(trt_engine, 0, x)[1][0],
                                       orlith.sdk_process(onnx_engine, 0, x)[1][0], rtol=1e-6)
            onnx_time, trt_time = per_call([onnx_engine, trt_engine], x)
            print(f"width {width} batch {batch}: TensorRT engine {trt_time * 1e6:.1f} us/call, "
                  f"ONNX Runtime engine {onnx_time * 1e6:.1f} us/call, "
                  f"ratio {trt_time / onnx_time:.3f} (expected about 1)")
            orlith.sdk_delete(onnx_engine)
            orlith.sdk_delete(trt_engine)
    sys.stdout.flush()


if __name__ == "__main__":
    main()

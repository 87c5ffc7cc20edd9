"""sdk_process on the TensorFlow engines against TensorFlow called directly, side by side.

1.x engine: a frozen graph, against session.run(fetches, feeds) on a session of the same graph.
2.x engine: a saved model, against a direct call of its signature with the same tensors (made
from the same arrays with tf.constant, as the engine makes them; a call with tensors made once
beforehand is printed too, for the share of the tensor making itself).
Goal: at most 1.05 times the direct call.
"""
import os
import statistics
import sys
import tempfile
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import orlith  # noqa: E402
import tensorflow as tf  # noqa: E402

v1 = tf.compat.v1
ROUNDS, CALLS = 15, 400
rng = np.random.default_rng(7)
X = rng.standard_normal((4, 16)).astype(np.float32)
W = rng.standard_normal((16, 8)).astype(np.float32)


def per_call_us(fn):
    start = time.perf_counter_ns()
    for _ in range(CALLS):
        fn()
    return (time.perf_counter_ns() - start) / CALLS / 1000


def compare(title, candidates):
    """candidates: (label, fn); the first is the reference. Rounds interleave them."""
    for _, fn in candidates:
        for _ in range(50):
            fn()
    samples = {label: [] for label, _ in candidates}
    for _ in range(ROUNDS):
        for label, fn in candidates:
            samples[label].append(per_call_us(fn))
    reference = statistics.median(samples[candidates[0][0]])
    print(f"{title}")
    for label, _ in candidates:
        median = statistics.median(samples[label])
        print(f"  {label:<44} median {median:8.2f} us/call  min {min(samples[label]):8.2f}"
              f"  ratio {median / reference:5.3f}")


def stage(inputs, outputs):
    return [{"input": [{"node": n, "dtype": "float32", "shape": [1, 16]} for n in inputs],
             "output": [{"node": n, "dtype": "float32", "shape": [1, 8]} for n in outputs]}]


def bench_v1(folder):
    graph = tf.Graph()
    with graph.as_default():
        x = v1.placeholder(tf.float32, [None, 16], name="x")
        tf.nn.relu(tf.matmul(x, tf.constant(W)), name="y")
    path = os.path.join(folder, "dense.pb")
    with open(path, "wb") as f:
        f.write(graph.as_graph_def().SerializeToString())

    handle = orlith.sdk_new({"model_dir": path, "engine": 0, "device_id": -1, "log_level": 0,
                             "graph": stage(["x:0"], ["y:0"]), "tf": {"model_type": 0}})
    assert handle
    session = v1.Session(graph=graph)
    fetches = (graph.get_tensor_by_name("y:0"),)
    x_tensor = graph.get_tensor_by_name("x:0")
    status, (mine,) = orlith.sdk_process(handle, 0, X)
    assert status == 0
    np.testing.assert_array_equal(mine, session.run(fetches, {x_tensor: X})[0])
    compare("TensorFlow 1.x engine, frozen graph, x[4,16] @ W[16,8], relu", [
        ("session.run(fetches, feeds)", lambda: session.run(fetches, {x_tensor: X})),
        ("orlith.sdk_process", lambda: orlith.sdk_process(handle, 0, X)),
    ])
    orlith.sdk_delete(handle)
    session.close()


def bench_v2(folder):
    class Dense(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec([None, 16], tf.float32)])
        def serve(self, x):
            return {"y": tf.nn.relu(tf.matmul(x, tf.constant(W)))}

    path = os.path.join(folder, "dense_saved_model")
    module = Dense()
    tf.saved_model.save(module, path, signatures=module.serve)

    handle = orlith.sdk_new({"model_dir": path, "engine": 0, "device_id": -1, "log_level": 0,
                             "graph": stage(["x"], ["y"]), "tf": {"engine_major": 2, "model_type": 0}})
    assert handle
    signature = tf.saved_model.load(path).signatures["serving_default"]
    ready = tf.constant(X, dtype=tf.float32)
    status, (mine,) = orlith.sdk_process(handle, 0, X)
    assert status == 0
    np.testing.assert_array_equal(mine.numpy(), signature(x=ready)["y"].numpy())
    compare("TensorFlow 2.x engine, saved model, the same dense layer", [
        ("signature(x=tf.constant(X, dtype=float32))", lambda: signature(x=tf.constant(X, dtype=tf.float32))),
        ("orlith.sdk_process", lambda: orlith.sdk_process(handle, 0, X)),
        ("signature(x=tensor made once beforehand)", lambda: signature(x=ready)),
    ])
    orlith.sdk_delete(handle)


def main():
    print(f"TensorFlow {tf.__version__}, Python {sys.version.split()[0]}, "
          f"{ROUNDS} rounds x {CALLS} calls, interleaved; ratio = median / first line's median")
    with tempfile.TemporaryDirectory() as folder:
        bench_v1(folder)
        bench_v2(folder)


if __name__ == "__main__":
    main()

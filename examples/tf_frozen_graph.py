"""orlith with a TensorFlow frozen graph: built here, encrypted on disk, run by engine 0.

The graph scores feature vectors with a small dense layer (y = relu(x @ W + b)) and also returns
each row's arg max. It is frozen (variables become constants), encrypted with a fresh key, and
run through orlith's TensorFlow 1.x session engine, which decrypts it in memory; the outputs are
compared with TensorFlow's own session run on the plain graph.
"""
import os
import sys
import tempfile

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import tensorflow as tf

import orlith
from orlith_tools.crypt import transform
from orlith_tools.keys import new_key

v1 = tf.compat.v1


def build_frozen_graph(path):
    """Writes the frozen graph to path; returns TensorFlow's own results for `features`."""
    graph = tf.Graph()
    with graph.as_default():
        x = v1.placeholder(tf.float32, [None, 4], name="x")
        w = v1.Variable(np.linspace(-1, 1, 12, dtype=np.float32).reshape(4, 3), name="w")
        b = v1.Variable(np.array([0.1, 0.0, -0.1], np.float32), name="b")
        y = tf.nn.relu(tf.matmul(x, w) + b, name="y")
        tf.argmax(y, axis=1, output_type=tf.int32, name="best")
        with v1.Session(graph=graph) as session:
            session.run(v1.global_variables_initializer())
            frozen = v1.graph_util.convert_variables_to_constants(
                session, graph.as_graph_def(), ["y", "best"])
    with open(path, "wb") as f:
        f.write(frozen.SerializeToString())


def reference(path, features):
    graph_def = v1.GraphDef()
    with open(path, "rb") as f:
        graph_def.ParseFromString(f.read())
    graph = tf.Graph()
    with graph.as_default():
        v1.import_graph_def(graph_def, name="")
    with v1.Session(graph=graph) as session:
        return session.run(["y:0", "best:0"], {"x:0": features})


def main():
    with tempfile.TemporaryDirectory(prefix="orlith-example-") as folder:
        plain = os.path.join(folder, "dense.pb")
        encrypted = plain + ".enc"
        build_frozen_graph(plain)
        key, iv = new_key()
        transform(plain, encrypted, key, iv, decrypt=False)

        config = {
            "model_dir": encrypted,
            "engine": 0, "device_id": -1, "log_level": 4,
            "tf": {"engine_major": 1, "model_type": 0},
            "aes": {"use": 1, "key": key, "iv": iv},
            "graph": [{"input": [{"node": "x:0", "dtype": "float32", "shape": [None, 4]}],
                       "output": [{"node": "y:0", "dtype": "float32", "shape": [None, 3]},
                                  {"node": "best:0", "dtype": "int32", "shape": [None]}]}],
        }
        handle = orlith.sdk_new(config)
        if not handle:
            print("engine creation failed")
            return 1
        features = np.array([[1, 2, 3, 4], [-1, 0.5, 2, 0], [0, 0, 0, 1]], np.float32)
        status, (y, best) = orlith.sdk_process(handle, 0, features)
        orlith.sdk_delete(handle)
        ref_y, ref_best = reference(plain, features)

    print(f"status {status}\n  y    {y.tolist()}\n  best {best.tolist()}")
    same = status == 0 and np.array_equal(y, ref_y) and np.array_equal(best, ref_best)
    print("verdict:", "identical to TensorFlow" if same else "MISMATCH")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())

"""TensorFlow test support: configurations and the models the TensorFlow tests build."""
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")  # keep TensorFlow's own start-up chatter short

import numpy as np
import pytest

import orlith

from support import IV, KEY, encrypt, stage  # noqa: F401  (re-exported for the TF tests)


def tf_config(model_dir, stages, engine_major=1, device_id=-1, aes=None, **tf_options):
    """A TensorFlow configuration; tf_options go into the "tf" section."""
    section = {"engine_major": engine_major, "model_type": 0}
    section.update(tf_options)
    config = {"model_dir": str(model_dir), "engine": 0, "device_id": device_id, "log_level": 16,
              "graph": stages, "tf": section}
    if aes is not None:
        config["aes"] = aes
    return config




# ---- the 1.x model ------------------------------------------------------------------------
# Stage 0: x [N,3] -> y = x @ W + b.  Stage 1: ids [N] int32, feat [N,2] -> scaled, total.
# Stage 2, no inputs: bias_sum. W and b are variables (constants once frozen).

V1_INPUTS = {
    "x": np.arange(12, dtype=np.float32).reshape(4, 3) / 7,
    "ids": np.array([3, -1, 0, 7], dtype=np.int32),
    "feat": np.linspace(-2, 2, 8, dtype=np.float32).reshape(4, 2),
}

# Tensor names per stage as the frozen graph and the checkpoint know them, and the signature keys
# of the saved model for the same tensors.
V1_TENSORS = [(["x:0"], ["y:0"]), (["ids:0", "feat:0"], ["scaled:0", "total:0"]), ([], ["bias_sum:0"])]
V1_SIGNATURE = [(["features"], ["scores"]), (["ids", "feat"], ["scaled", "total"]), ([], ["bias"])]
V1_DTYPES = {"x:0": "float32", "ids:0": "int32", "feat:0": "float32", "y:0": "float32",
             "scaled:0": "float32", "total:0": "float32", "bias_sum:0": "float32"}
SIGNATURE_TO_TENSOR = {"features": "x:0", "ids": "ids:0", "feat": "feat:0", "scores": "y:0",
                       "scaled": "scaled:0", "total": "total:0", "bias": "bias_sum:0"}


def v1_stages(names=V1_TENSORS):
    def triple(name):
        tensor = SIGNATURE_TO_TENSOR.get(name, name)
        return (name, V1_DTYPES.get(tensor, "float32"), [1, 3] if tensor == "x:0" else [1])
    return [stage([triple(n) for n in ins], [triple(n) for n in outs]) for ins, outs in names]


def v1_stage_inputs(index):
    return [V1_INPUTS[name.split(":")[0]] for name in V1_TENSORS[index][0]]


def build_v1_models(folder):
    """Writes the model in every 1.x form; returns paths and TensorFlow's own session.run results."""
    import tensorflow as tf
    v1 = tf.compat.v1
    folder = str(folder)
    graph = tf.Graph()
    with graph.as_default():
        x = v1.placeholder(tf.float32, [None, 3], name="x")
        ids = v1.placeholder(tf.int32, [None], name="ids")
        feat = v1.placeholder(tf.float32, [None, 2], name="feat")
        w = v1.Variable(np.array([[0.5, -1.0], [2.0, 0.25], [-0.75, 1.5]], np.float32), name="w")
        b = v1.Variable(np.array([0.1, -0.2], np.float32), name="b")
        y = tf.identity(tf.matmul(x, w) + b, name="y")
        scaled = tf.identity(feat * tf.cast(ids, tf.float32)[:, None], name="scaled")
        total = tf.reduce_sum(feat, axis=1, name="total")
        bias_sum = tf.reduce_sum(b, name="bias_sum")
        with v1.Session(graph=graph) as session:
            session.run(v1.global_variables_initializer())
            fetches = [[y], [scaled, total], [bias_sum]]
            feeds = [{x: V1_INPUTS["x"]}, {ids: V1_INPUTS["ids"], feat: V1_INPUTS["feat"]}, {}]
            expected = [session.run(f, d) for f, d in zip(fetches, feeds)]

            checkpoint = os.path.join(folder, "ckpt", "model")
            v1.train.Saver().save(session, checkpoint)

            frozen = v1.graph_util.convert_variables_to_constants(
                session, graph.as_graph_def(), ["y", "scaled", "total", "bias_sum"])
            frozen_bytes = frozen.SerializeToString()
            frozen_path = os.path.join(folder, "frozen.pb")
            with open(frozen_path, "wb") as f:
                f.write(frozen_bytes)
            encrypted_path = os.path.join(folder, "frozen.pb.enc")
            with open(encrypted_path, "wb") as f:
                f.write(encrypt(frozen_bytes))

            saved_model = os.path.join(folder, "saved_model_v1")
            builder = v1.saved_model.Builder(saved_model)
            signature = v1.saved_model.predict_signature_def(
                {"features": x, "ids": ids, "feat": feat},
                {"scores": y, "scaled": scaled, "total": total, "bias": bias_sum})
            builder.add_meta_graph_and_variables(
                session, ["serve"], signature_def_map={"serving_default": signature})
            builder.save()
    return {"frozen": frozen_path, "encrypted": encrypted_path, "checkpoint": checkpoint,
            "saved_model": saved_model, "expected": expected}



# ---- a 2.x saved model with two signatures ---------------------------------------------------
# serving_default: x [N,3] float32, n [N] int64 -> y = 2x + 1, total = sum(x) + n.
# neg: x -> z = -x.

def build_v2_model(path):
    """Saves the model at path with tf.saved_model.save; returns path."""
    import tensorflow as tf

    class Model(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec([None, 3], tf.float32),
                                      tf.TensorSpec([None], tf.int64)])
        def serve(self, x, n):
            return {"y": x * 2.0 + 1.0, "total": tf.reduce_sum(x, axis=1) + tf.cast(n, tf.float32)}

        @tf.function(input_signature=[tf.TensorSpec([None, 3], tf.float32)])
        def neg(self, x):
            return {"z": -x}

    model = Model()
    tf.saved_model.save(model, str(path), signatures={"serving_default": model.serve,
                                                      "neg": model.neg})
    return str(path)


def build_v2_sum_model(folder):
    """A 2.x saved model whose serving signature takes x float32 [N, 3] and returns s = sum(x, 1)
    and y = 2 x; returns its folder."""
    import tensorflow as tf

    class Model(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec([None, 3], tf.float32)])
        def serve(self, x):
            return {"s": tf.reduce_sum(x, axis=1), "y": x * 2}

    model = Model()
    path = os.path.join(str(folder), "saved_model_v2")
    tf.saved_model.save(model, path, signatures={"serving_default": model.serve})
    return path

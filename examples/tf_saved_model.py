"""orlith with a TensorFlow 2.x saved model: saved here with tf.saved_model.save, run by the
signature engine (engine 0, "engine_major" 2).

The model has two signatures; the configuration picks one by its key. Inputs are named by the
signature's argument names and every input becomes a tensor of its configured "dtype", so plain
lists work. The outputs are compared with the saved model's own signature function.
"""
import os
import sys
import tempfile

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import tensorflow as tf

import orlith


class Scorer(tf.Module):
    def __init__(self):
        super().__init__()
        self.scale = tf.Variable([0.5, 2.0, -1.0])

    @tf.function(input_signature=[tf.TensorSpec([None, 3], tf.float32),
                                  tf.TensorSpec([None], tf.int64)])
    def score(self, features, boost):
        weighted = features * self.scale
        return {"score": tf.reduce_sum(weighted, axis=1) + tf.cast(boost, tf.float32),
                "weighted": weighted}

    @tf.function(input_signature=[tf.TensorSpec([None, 3], tf.float32)])
    def normalise(self, features):
        return {"unit": tf.math.l2_normalize(features, axis=1)}


def main():
    with tempfile.TemporaryDirectory(prefix="orlith-example-") as folder:
        path = os.path.join(folder, "scorer")
        model = Scorer()
        tf.saved_model.save(model, path, signatures={"serving_default": model.score,
                                                     "normalise": model.normalise})
        features = [[1.0, 2.0, 3.0], [0.5, -0.5, 4.0]]
        boost = [10, 20]

        config = {
            "model_dir": path,
            "engine": 0, "device_id": -1, "log_level": 4,
            "tf": {"engine_major": 2, "model_type": 0,
                   "saved_model": {"use": 1, "signature_key": "serving_default", "tags": ["serve"]}},
            "graph": [{"input": [{"node": "features", "dtype": "float32", "shape": [None, 3]},
                                 {"node": "boost", "dtype": "int64", "shape": [None]}],
                       "output": [{"node": "score", "dtype": "float32", "shape": [None]},
                                  {"node": "weighted", "dtype": "float32", "shape": [None, 3]}]}],
        }
        handle = orlith.sdk_new(config)
        if not handle:
            print("engine creation failed")
            return 1
        status, (score, weighted) = orlith.sdk_process(handle, 0, features, boost)
        orlith.sdk_delete(handle)

        signature = tf.saved_model.load(path).signatures["serving_default"]
        expected = signature(features=tf.constant(features), boost=tf.constant(boost, tf.int64))

    print(f"status {status}\n  score    {score.numpy().tolist()}\n  weighted {weighted.numpy().tolist()}")
    same = (status == 0 and np.array_equal(score.numpy(), expected["score"].numpy())
            and np.array_equal(weighted.numpy(), expected["weighted"].numpy()))
    print("verdict:", "identical to the saved model's signature" if same else "MISMATCH")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())

"""orlith end to end: a two-stage ONNX model, encrypted on disk, run stage by stage.

Stage 0 scores a batch of feature vectors with a linear layer (logits = features @ W + b); stage 1
turns scores into probabilities (softmax). The model file is encrypted with orlith's own AES
utility, the engine decrypts it in memory, and every output is compared byte for byte with
onnxruntime run directly on the plain model.
"""
import os
import sys
import tempfile

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

import orlith

KEY = bytes.fromhex("8f1c2a7d3b9e4f60a1c5d7e9f0b2c4e6")
IV = bytes.fromhex("0f1e2d3c4b5a69788796a5b4c3d2e1f0")


def build_model(path):
    rng = np.random.default_rng(7)
    weights = rng.standard_normal((4, 3)).astype(np.float32)
    bias = rng.standard_normal(3).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["features", "W"], ["mm"]),
         helper.make_node("Add", ["mm", "bias"], ["logits"]),
         helper.make_node("Softmax", ["scores"], ["probs"], axis=-1)],
        "classifier",
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [None, 4]),
         helper.make_tensor_value_info("scores", TensorProto.FLOAT, [None, 3])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [None, 3]),
         helper.make_tensor_value_info("probs", TensorProto.FLOAT, [None, 3])],
        # Both inputs have defaults, so each stage feeds only its own input.
        [numpy_helper.from_array(weights, "W"), numpy_helper.from_array(bias, "bias"),
         numpy_helper.from_array(np.zeros((1, 4), np.float32), "features"),
         numpy_helper.from_array(np.zeros((1, 3), np.float32), "scores")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, path)


def main():
    with tempfile.TemporaryDirectory(prefix="orlith-example-") as folder:
        return run(folder)


def run(folder):
    plain_path = os.path.join(folder, "classifier.onnx")
    encrypted_path = plain_path + ".enc"
    build_model(plain_path)

    with open(plain_path, "rb") as source:
        plain = source.read()
    status, cipher = orlith.sdk_aes_encode_decode({"mode": 0, "data": plain, "key": KEY, "iv": IV})
    assert status == 0
    with open(encrypted_path, "wb") as target:
        target.write(cipher)
    print(f"model: {len(plain)} bytes, encrypted to {len(cipher)} bytes at {encrypted_path}")

    config = {
        "model_dir": encrypted_path,
        "engine": 1,            # ONNX Runtime
        "device_id": -1,        # CPU
        "log_level": 4,         # warnings and errors only
        "aes": {"use": 1, "key": KEY, "iv": IV},
        "graph": [
            {"input": [{"node": "features", "dtype": "float32", "shape": [None, 4]}],
             "output": [{"node": "logits", "dtype": "float32", "shape": [None, 3]}]},
            {"input": [{"node": "scores", "dtype": "float32", "shape": [None, 3]}],
             "output": [{"node": "probs", "dtype": "float32", "shape": [None, 3]}]},
        ],
    }
    ort.set_default_logger_severity(3)  # onnxruntime's own notes on inputs with defaults
    handle = orlith.sdk_new(config)
    if handle == 0:
        print("engine creation failed")
        return 1

    features = np.array([[0.5, -1.0, 2.0, 0.25], [1.5, 0.0, -0.5, 3.0]], np.float32)
    status0, (logits,) = orlith.sdk_process(handle, 0, features)
    status1, (probs,) = orlith.sdk_process(handle, 1, logits)

    reference = ort.InferenceSession(plain_path, providers=["CPUExecutionProvider"])
    ref_logits, = reference.run(["logits"], {"features": features})
    ref_probs, = reference.run(["probs"], {"scores": ref_logits})

    np.set_printoptions(precision=6, suppress=True)
    print(f"stage 0 status {status0}\n  orlith      logits\n{logits}\n  onnxruntime logits\n{ref_logits}")
    print(f"stage 1 status {status1}\n  orlith      probs\n{probs}\n  onnxruntime probs\n{ref_probs}")
    orlith.sdk_delete(handle)

    same = (status0 == 0 and status1 == 0 and logits.tobytes() == ref_logits.tobytes()
            and probs.tobytes() == ref_probs.tobytes())
    print("verdict:", "identical to onnxruntime, byte for byte" if same else "MISMATCH")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())

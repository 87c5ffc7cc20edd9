"""Writes the model the C and Java host examples run, and its configuration as the text those
hosts hand to sdk_new_cc: c = a + b over float32 [N, 3], encrypted with a new key file.

Usage: python make_model.py FOLDER  (writes FOLDER/add.onnx.enc, add.key and config.txt)
"""
import os
import sys
import tempfile

import onnx
from onnx import TensorProto, helper

from orlith_tools.crypt import transform
from orlith_tools.keys import new_key, write_key_file


def main(folder):
    tensor = lambda name: helper.make_tensor_value_info(name, TensorProto.FLOAT, [None, 3])  # noqa: E731
    graph = helper.make_graph([helper.make_node("Add", ["a", "b"], ["c"])], "add",
                              [tensor("a"), tensor("b")], [tensor("c")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    key_file = os.path.join(folder, "add.key")
    key, iv = new_key()
    write_key_file(key_file, key, iv)
    encrypted = os.path.join(folder, "add.onnx.enc")
    with tempfile.TemporaryDirectory() as scratch:
        plain = os.path.join(scratch, "add.onnx")
        onnx.save(model, plain)
        transform(plain, encrypted, key, iv, decrypt=False)

    node = lambda name: {"node": name, "dtype": "float32", "shape": [None, 3]}  # noqa: E731
    config = {"model_dir": encrypted, "engine": 1, "device_id": -1, "log_level": 4,
              "aes": {"use": 1, "key_file": key_file},
              "graph": [{"input": [node("a"), node("b")], "output": [node("c")]}]}
    # A C or Java host reads the configuration as the text of a Python expression; the library
    # reads the key file it names itself, so the text holds no secret.
    with open(os.path.join(folder, "config.txt"), "w") as f:
        f.write(repr(config))


if __name__ == "__main__":
    main(sys.argv[1])

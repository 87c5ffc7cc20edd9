"""Writes the ONNX model that the Ray cluster example serves: c = a + b over float32 [N, 3].

Usage: python make_model.py PATH
"""
import sys

import onnx
from onnx import TensorProto, helper


def main(path):
    def tensor(name):
        return helper.make_tensor_value_info(name, TensorProto.FLOAT, [None, 3])

    graph = helper.make_graph([helper.make_node("Add", ["a", "b"], ["c"])], "add",
                              [tensor("a"), tensor("b")], [tensor("c")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, path)


if __name__ == "__main__":
    main(sys.argv[1])

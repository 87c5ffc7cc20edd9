"""Writes the seed corpora of the fuzz targets into a folder, one subfolder per target.

Every seed is made here from scratch: AES inputs with the openssl tool, fastText models trained by
the fasttext tool on a tiny corpus, ONNX models with the onnx package. Small on purpose: the
fuzzer finds its way from a few valid inputs faster than from many.
"""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

KEY = bytes(range(16))
IV = bytes(range(16, 32))


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def padded(data):
    rest = len(data) % 16
    return data + (bytes([16 - rest]) * (16 - rest) if rest else bytes(16))


def openssl_encrypt(data, key, iv):
    return subprocess.run(["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex()],
                          input=padded(data), capture_output=True, check=True).stdout


def aes_seeds(folder):
    for length in (0, 1, 15, 16, 17, 48):
        plain = bytes((7 * i) % 251 for i in range(length))
        write(folder, f"plain{length}", KEY + IV + plain)
        write(folder, f"cipher{length}", KEY + IV + openssl_encrypt(plain, KEY, IV))


def sealed_seeds(folder):
    """Tampering cases (first byte odd: change, position, model) need no sealer; sealed files as
    they come (first byte even, then the piece size) are sealed by the installed module."""
    for length in (0, 1, 63, 64, 65, 200):
        model = bytes((11 * i) % 253 for i in range(length))
        for change in range(7):
            write(folder, f"tamper{change}-{length}", bytes([1, change, 0, length // 3]) + model)
    try:
        import orlith
    except ImportError:
        return
    for length in (0, 1, 64, 65, 200):
        model = bytes((13 * i) % 251 for i in range(length))
        write(folder, f"sealed{length}",
              bytes([0, 7]) + orlith.sealed_encode(model, KEY, IV, chunk_size=64))


def fasttext_models(work):
    lines = []
    words = {"sport": "ball goal team match", "food": "pizza pasta bread soup",
             "tech": "code chip data cloud"}
    for i in range(60):
        label = sorted(words)[i % 3]
        chosen = words[label].split()
        lines.append(f"__label__{label} " + " ".join(chosen[(i + j) % 4] for j in range(3)))
    train = os.path.join(work, "train.txt")
    with open(train, "w") as f:
        f.write("\n".join(lines) + "\n")
    common = ["-dim", "4", "-epoch", "1", "-minCount", "1", "-thread", "1", "-verbose", "0"]
    models = {}
    out = os.path.join(work, "sup")
    subprocess.run(["fasttext", "supervised", "-input", train, "-output", out, "-bucket", "8",
                    "-wordNgrams", "2"] + common, check=True)
    models["supervised.bin"] = out + ".bin"
    out = os.path.join(work, "plain")
    subprocess.run(["fasttext", "supervised", "-input", train, "-output", out, "-bucket", "0",
                    "-maxn", "0"] + common, check=True)
    models["nobucket.bin"] = out + ".bin"
    out = os.path.join(work, "cbow")
    subprocess.run(["fasttext", "cbow", "-input", train, "-output", out, "-bucket", "8", "-minn", "2",
                    "-maxn", "3"] + common, check=True)
    models["cbow.bin"] = out + ".bin"
    # A quantized model with the norm quantizer: both matrix kinds of the format. Quantizing
    # needs 256 rows at least.
    out = os.path.join(work, "quant")
    subprocess.run(["fasttext", "supervised", "-input", train, "-output", out, "-bucket", "256",
                    "-wordNgrams", "2"] + common, check=True)
    subprocess.run(["fasttext", "quantize", "-input", train, "-output", out, "-qnorm",
                    "-dsub", "2", "-verbose", "0"], check=True, capture_output=True)
    models["supervised.ftz"] = out + ".ftz"
    return models


def fasttext_seeds(folders):
    with tempfile.TemporaryDirectory() as work:
        for name, path in fasttext_models(work).items():
            with open(path, "rb") as f:
                data = f.read()
            for folder in folders:
                write(folder, name, data)


def onnx_model(nodes, inputs, outputs, initializers=()):
    from onnx import helper

    def info(name, dtype, shape):
        return helper.make_tensor_value_info(name, helper.np_dtype_to_tensor_dtype(np.dtype(dtype)), shape)

    graph = helper.make_graph(nodes, "g", [info(*i) for i in inputs], [info(*o) for o in outputs],
                              list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model.SerializeToString()


def tensor_header(shape, size):
    return struct.pack("B", len(shape)) + struct.pack(f"{len(shape)}b", *shape) + struct.pack("b", size)


def zorrin_header(stages, device=-1, graph=0, batch=2):
    """stages: list of (inputs, outputs), each a list of (shape, element size)."""
    head = struct.pack("bBBB", device, graph, batch, len(stages))
    for inputs, outputs in stages:
        head += struct.pack("BB", len(inputs), len(outputs))
        head += b"".join(tensor_header(s, n) for s, n in inputs + outputs)
    return head


def zorrin_seeds(folder):
    from onnx import helper, numpy_helper
    add = onnx_model([helper.make_node("Add", ["a", "b"], ["c"])],
                     [("a", np.float32, ["N", 3]), ("b", np.float32, ["N", 3])],
                     [("c", np.float32, ["N", 3])])
    write(folder, "add", zorrin_header([([([4, 3], 4), ([4, 3], 4)], [([4, 3], 4)])]) + add)
    write(folder, "add_two_stages",
          zorrin_header([([([4, 3], 4), ([4, 3], 4)], [([4, 3], 4)]), ([([-1, 3], 4), ([2, 3], 4)], [])],
                        batch=1) + add)
    weights = numpy_helper.from_array(np.arange(6, dtype=np.float32).reshape(3, 2), "w")
    matmul = onnx_model([helper.make_node("MatMul", ["a", "w"], ["m"]), helper.make_node("Neg", ["m"], ["d"])],
                        [("a", np.float32, ["N", 3])],
                        [("m", np.float32, ["N", 2]), ("d", np.float32, ["N", 2])], [weights])
    write(folder, "matmul", zorrin_header([([([8, 3], 4)], [([8, 2], 4), ([8, 2], 4)])], batch=3) + matmul)
    cast = onnx_model([helper.make_node("Cast", ["i"], ["f"], to=1)],
                      [("i", np.int64, [2, 5])], [("f", np.float32, [2, 5])])
    write(folder, "cast_fixed", zorrin_header([([([2, 5], 8)], [([2, 5], 4)])], batch=2) + cast)
    scalar = onnx_model([helper.make_node("ReduceSum", ["x"], ["s"], keepdims=0)],
                        [("x", np.float64, ["N", 2])], [("s", np.float64, [])])
    write(folder, "scalar_out", zorrin_header([([([4, 2], 8)], [([], 8)])], batch=1) + scalar)


def main(root):
    aes_seeds(os.path.join(root, "aes_codec"))
    sealed_seeds(os.path.join(root, "sealed_codec"))
    fasttext_seeds([os.path.join(root, "model_check"), os.path.join(root, "brannel")])
    zorrin_seeds(os.path.join(root, "zorrin"))


if __name__ == "__main__":
    main(sys.argv[1])

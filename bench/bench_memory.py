"""Resident memory of an engine against the framework loading the same model itself, each figure
from a fresh process of its own: steady (after creation) and peak (during it).

- ONNX, a model of over 200 MB: sdk_new from the plain and from the encrypted file, against
  InferenceSession(path) on the plain file.
- TensorFlow 2.x, a saved model with 213 MB of variables: sdk_new from the encrypted folder against
  tf.saved_model.load of the plain one.
- fastText, a model of about 200 MB: sdk_new from the plain and the encrypted file, against
  libfasttext's own loadModel(path).

Rounds alternate the candidates; medians are reported. A process's figures include every page it
touched: anonymous memory, and any memory file it would map. The pipe through which an encrypted
ONNX model reaches ONNX Runtime holds at most 64 KiB, in the kernel."""
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

import orlith

KEY, IV = bytes(range(16)), bytes(range(16, 32))
SIDE = 7300  # a 7300 x 7300 float32 layer: 213 MB of weights
ROUNDS = 3
HERE = os.path.dirname(os.path.abspath(__file__))

PROBE = textwrap.dedent('''
    import ctypes, gc, json, sys
    kind, path, extra = sys.argv[1], sys.argv[2], sys.argv[3]
    family = kind.split("_")[0]
    import orlith
    if family == "onnx":
        import onnxruntime
    elif family == "tf":
        import tensorflow as tf
    KEY, IV = bytes(range(16)), bytes(range(16, 32))

    def status(field):
        # VmHWM belongs to this process image; ru_maxrss would carry the parent's over exec.
        with open("/proc/self/status") as lines:
            return int(next(l for l in lines if l.startswith(field)).split()[1]) * 1024

    def engine(config, encrypted):
        if encrypted:
            config["aes"] = {"use": 1, "key": KEY, "iv": IV}
        config["log_level"] = 0
        handle = orlith.sdk_new(config)
        assert handle > 0, kind
        return handle

    base = status("VmRSS:")
    if kind == "onnx_session":
        held = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
    elif family == "onnx":
        held = engine({"model_dir": path, "engine": 1, "device_id": -1,
                       "graph": [{"input": [{"node": "x"}], "output": [{"node": "y"}]}]},
                      kind == "onnx_encrypted")
    elif kind == "tf_load":
        held = tf.saved_model.load(path)
    elif family == "tf":
        held = engine({"model_dir": path, "engine": 0, "device_id": -1,
                       "tf": {"engine_major": 2, "model_type": 0},
                       "graph": [{"input": [{"node": "x", "dtype": "float32", "shape": [1, 7300]}],
                                  "output": [{"node": "y", "dtype": "float32", "shape": [1, 7300]}]}]},
                      kind == "tf_encrypted")
    elif kind == "ft_reference":
        shim = ctypes.CDLL(extra)
        shim.load_model.restype = ctypes.c_void_p
        held = shim.load_model(path.encode())
        assert held
    else:
        held = engine({"model_dir": path, "engine": 3,
                       "graph": [{"input": [{"node": "t", "dtype": "str", "shape": [None]}],
                                  "output": [{"node": "o", "dtype": "float32", "shape": [None, 1]}]}],
                       "fasttext": {"predict_label": 1}}, kind == "ft_encrypted")
    gc.collect()
    print("MEMORY" + json.dumps({"base": base, "steady": status("VmRSS:"), "peak": status("VmHWM:")}))
''')

SHIM = r'''
#include <fasttext/fasttext.h>
extern "C" void* load_model(const char* path) {
    auto* model = new fasttext::FastText;
    model->loadModel(path);
    return model;
}
'''


def encrypt_file(source, target):
    with open(source, "rb") as f:
        status, cipher = orlith.sdk_aes_encode_decode({"mode": 0, "data": f.read(), "key": KEY, "iv": IV})
    assert status == 0
    with open(target, "wb") as f:
        f.write(cipher)
    return target


def encrypt_tree(source, target):
    for folder, _, files in os.walk(source):
        mirror = os.path.join(target, os.path.relpath(folder, source))
        os.makedirs(mirror, exist_ok=True)
        for name in files:
            encrypt_file(os.path.join(folder, name), os.path.join(mirror, name))
    return target


def weights():
    return np.random.default_rng(3).standard_normal((SIDE, SIDE)).astype(np.float32)


def build_onnx(folder):
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "W"], ["y"])], "big",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, SIDE])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, SIDE])],
                              [numpy_helper.from_array(weights(), "W")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    plain = os.path.join(folder, "big.onnx")
    onnx.save(model, plain)
    return plain, encrypt_file(plain, plain + ".enc")


def build_saved_model(folder):
    code = textwrap.dedent(f'''
        import numpy as np, sys, tensorflow as tf
        class Model(tf.Module):
            def __init__(self):
                self.w = tf.Variable(np.random.default_rng(3).standard_normal(({SIDE}, {SIDE})).astype(np.float32))
            @tf.function(input_signature=[tf.TensorSpec([None, {SIDE}], tf.float32)])
            def serve(self, x):
                return {{"y": tf.matmul(x, self.w)}}
        model = Model()
        tf.saved_model.save(model, sys.argv[1], signatures={{"serving_default": model.serve}})
    ''')
    plain = os.path.join(folder, "saved_model")
    subprocess.run([sys.executable, "-c", code, plain], check=True, capture_output=True,
                   env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2"))
    return plain, encrypt_tree(plain, plain + ".enc")


def build_fasttext(folder):
    rng = random.Random(5)
    train = os.path.join(folder, "train.txt")
    with open(train, "w") as f:
        for _ in range(2000):
            label = rng.randrange(10)
            f.write(f"__label__{label} " + " ".join(f"w{rng.randrange(500)}" for _ in range(8)) + "\n")
    model = os.path.join(folder, "ft")
    subprocess.run(["fasttext", "supervised", "-input", train, "-output", model, "-dim", "100",
                    "-bucket", "500000", "-wordNgrams", "2", "-epoch", "1", "-thread", "4", "-verbose", "0"], check=True)
    shim = os.path.join(folder, "load_model.so")
    source = os.path.join(folder, "load_model.cpp")
    with open(source, "w") as f:
        f.write(SHIM)
    subprocess.run(["g++", "-O2", "-std=c++17", "-shared", "-fPIC", source, "-o", shim, "-lfasttext"],
                   check=True)
    plain = model + ".bin"
    return plain, encrypt_file(plain, plain + ".enc"), shim


def measure(kind, path, extra=""):
    done = subprocess.run([sys.executable, "-c", PROBE, kind, path, extra], capture_output=True,
                          text=True, env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2"))
    line = next((l for l in done.stdout.splitlines() if l.startswith("MEMORY")), None)
    assert line, done.stdout[-2000:] + done.stderr[-2000:]
    return json.loads(line[len("MEMORY"):])


def compare(title, size, reference, candidates):
    """reference, candidates: (label, kind, path, extra). Alternating rounds, medians."""
    runs = {label: [] for label, *_ in [reference] + candidates}
    for round_ in range(ROUNDS):
        order = [reference] + candidates
        if round_ % 2:
            order.reverse()
        for label, kind, path, extra in order:
            runs[label].append(measure(kind, path, extra))
    median = {label: {field: statistics.median(r[field] for r in results)
                      for field in ("base", "steady", "peak")} for label, results in runs.items()}
    mb = lambda b: b / 1e6
    print(f"-- {title} (model {mb(size):.0f} MB), medians of {ROUNDS} rounds")
    ref = median[reference[0]]
    for label in runs:
        m = median[label]
        print(f"{label:34s} steady {mb(m['steady']):7.0f} MB  peak {mb(m['peak']):7.0f} MB  "
              f"(after imports {mb(m['base']):5.0f} MB)")
    for label, *_ in candidates:
        m = median[label]
        steady, peak = m["steady"] / ref["steady"], m["peak"] / ref["peak"]
        print(f"{label:34s} steady ratio {steady:.3f} (goal <= 1.05: {'meets' if steady <= 1.05 else 'MISSES'}), "
              f"peak ratio {peak:.3f} (goal <= 1.10: {'meets' if peak <= 1.10 else 'MISSES'})")


def bench_onnx(folder):
    plain, encrypted = build_onnx(folder)
    compare("ONNX", os.path.getsize(plain), ("InferenceSession(path)", "onnx_session", plain, ""),
            [("sdk_new, plain file", "onnx_plain", plain, ""),
             ("sdk_new, encrypted file", "onnx_encrypted", encrypted, "")])


def bench_tensorflow(folder):
    plain, encrypted = build_saved_model(folder)
    size = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(plain) for f in fs)
    compare("TensorFlow 2.x saved model", size, ("tf.saved_model.load(plain folder)", "tf_load", plain, ""),
            [("sdk_new, encrypted folder", "tf_encrypted", encrypted, "")])


def bench_fasttext(folder):
    plain, encrypted, shim = build_fasttext(folder)
    compare("fastText", os.path.getsize(plain), ("libfasttext loadModel(path)", "ft_reference", plain, shim),
            [("sdk_new, plain file", "ft_plain", plain, ""),
             ("sdk_new, encrypted file", "ft_encrypted", encrypted, "")])


BENCHES = {"onnx": bench_onnx, "tensorflow": bench_tensorflow, "fasttext": bench_fasttext}


def main():
    """Every comparison, or those named on the command line (onnx, tensorflow, fasttext)."""
    chosen = sys.argv[1:] or list(BENCHES)
    unknown = [name for name in chosen if name not in BENCHES]
    if unknown:
        sys.exit(f"unknown comparison {unknown[0]!r}; choose from {', '.join(BENCHES)}")
    for name in chosen:
        with tempfile.TemporaryDirectory() as folder:
            BENCHES[name](folder)


if __name__ == "__main__":
    main()

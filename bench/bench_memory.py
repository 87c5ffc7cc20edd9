"""Peak resident memory of creating an engine from a model of over 200 MB: encrypted against
plain, and both against InferenceSession(path). Each figure comes from its own fresh process."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import orlith

KEY, IV = bytes(range(16)), bytes(range(16, 32))
SIDE = 7300  # a 7300 x 7300 float32 layer: 213 MB of weights

PROBE = textwrap.dedent('''
    import json, sys
    import numpy, onnxruntime, orlith
    kind, path = sys.argv[1], sys.argv[2]

    def peak():
        # VmHWM belongs to this process image; ru_maxrss would carry the parent's over exec.
        with open("/proc/self/status") as status:
            line = next(l for l in status if l.startswith("VmHWM:"))
        return int(line.split()[1]) * 1024
    before = peak()
    if kind == "session":
        session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
    else:
        config = {"model_dir": path, "engine": 1, "device_id": -1, "log_level": 0,
                  "graph": [{"input": [{"node": "x"}], "output": [{"node": "y"}]}]}
        if kind == "encrypted":
            config["aes"] = {"use": 1, "key": bytes(range(16)), "iv": bytes(range(16, 32))}
        assert orlith.sdk_new(config) > 0
    print("PEAK" + json.dumps([before, peak()]))
''')


def build(folder):
    weights = np.random.default_rng(3).standard_normal((SIDE, SIDE)).astype(np.float32)
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "W"], ["y"])], "big",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, SIDE])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, SIDE])],
                              [numpy_helper.from_array(weights, "W")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    plain = os.path.join(folder, "big.onnx")
    onnx.save(model, plain)
    with open(plain, "rb") as source:
        status, cipher = orlith.sdk_aes_encode_decode({"mode": 0, "data": source.read(), "key": KEY, "iv": IV})
    encrypted = plain + ".enc"
    with open(encrypted, "wb") as target:
        target.write(cipher)
    return plain, encrypted


def peak_of(kind, path):
    done = subprocess.run([sys.executable, "-c", PROBE, kind, path], capture_output=True, text=True)
    line = next(l for l in done.stdout.splitlines() if "PEAK" in l)
    before, after = json.loads(line.split("PEAK", 1)[1])
    return before, after


def main():
    with tempfile.TemporaryDirectory() as folder:
        plain, encrypted = build(folder)
        size = os.path.getsize(plain)
        figures = {kind: peak_of(kind, path) for kind, path in
                   (("plain", plain), ("encrypted", encrypted), ("session", plain))}
    mb = lambda b: b / 1e6
    print(f"model file {mb(size):.0f} MB")
    for kind, (before, after) in figures.items():
        label = {"plain": "sdk_new, plain file", "encrypted": "sdk_new, encrypted file",
                 "session": "InferenceSession(path)"}[kind]
        print(f"{label:26s}: peak RSS {mb(after):7.0f} MB ({mb(after - before):6.0f} MB above the "
              f"{mb(before):.0f} MB after imports)")
    ratio = figures["encrypted"][1] / figures["plain"][1]
    growth = (figures["encrypted"][1] - figures["encrypted"][0]) / (figures["plain"][1] - figures["plain"][0])
    versus = figures["plain"][1] / figures["session"][1]
    print(f"encrypted / plain peak: {ratio:.3f} (growth {growth:.3f}; goal <= 1.05: "
          f"{'meets' if ratio <= 1.05 else 'MISSES'}); plain / InferenceSession(path): {versus:.3f}")


if __name__ == "__main__":
    main()

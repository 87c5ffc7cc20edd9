"""Every example runs with its one command and reaches its verdict."""
import os
import shutil
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")

COMMANDS = {
    "encrypted_onnx": ([sys.executable, "encrypted_onnx.py"], "identical to onnxruntime"),
    "tf_frozen_graph": ([sys.executable, "tf_frozen_graph.py"], "identical to TensorFlow"),
    "tf_saved_model": ([sys.executable, "tf_saved_model.py"], "identical to the saved model's"),
    "fasttext_labels": ([sys.executable, "fasttext_labels.py"], "of fasttext predict-prob"),
    "c_host": (["bash", "hosts/run_c.sh"], "verdict: c = a + b"),
    "java_host": (["bash", "hosts/run_java.sh"], "verdict: c = a + b"),
}
NEEDS = {"c_host": ["cc", "pkg-config"], "java_host": ["javac", "java"],
         "fasttext_labels": ["fasttext"]}


@pytest.mark.parametrize("name", COMMANDS)
def test_example(name):
    missing = [tool for tool in NEEDS.get(name, []) if not shutil.which(tool)]
    if missing:
        pytest.skip(f"no {', '.join(missing)}")
    command, verdict = COMMANDS[name]
    done = subprocess.run(command, cwd=EXAMPLES, capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, PYTHON=sys.executable))
    assert done.returncode == 0, done.stdout + done.stderr
    assert verdict in done.stdout and "MISMATCH" not in done.stdout

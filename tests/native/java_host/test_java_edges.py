"""Promises at the edges through a real JVM: hosttest.EdgeTest plays scripts written here, and
every refusal and failure comes back with its reason in vexa.sdk_last_error()."""
import base64
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import (IV, KEY, graph_section, library_file, python_test_builders,
                      sealed_only_refusals)

CLASSPATH = os.environ.get("ORLITH_CLASSPATH")
pytestmark = pytest.mark.skipif(not CLASSPATH, reason="ORLITH_CLASSPATH names the test jars")


def play(folder, lines):
    """Runs the script; returns (stdout, [(result, last error)] in script order)."""
    script = folder / "edge_script.txt"
    script.write_text("\n".join(lines) + "\n")
    java = os.environ.get("ORLITH_JAVA", "java")
    done = subprocess.run([java, "-Xcheck:jni", "-cp", CLASSPATH, f"-Dorlith.library={library_file()}",
                           "hosttest.EdgeTest", str(script)],
                          capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2"))
    print(done.stdout)  # shown when a test fails
    print(done.stderr, file=sys.stderr)
    assert done.returncode == 0 and "java: done\n" in done.stdout, done.stdout[-3000:] + done.stderr[-3000:]
    assert "WARNING in native method" not in done.stdout + done.stderr
    results = [(int(value), base64.b64decode(error).decode())
               for value, error in re.findall(r"^java: (?:new|process) (-?\d+) (\S*)$", done.stdout, re.M)]
    return done.stdout, results


def config_file(folder, name, text):
    path = folder / name
    path.write_text(text)
    return f"new {path}"


def test_sealed_only_settings_refuse_every_other_file(tmp_path):
    cases = sealed_only_refusals(tmp_path)
    out, results = play(tmp_path, [config_file(tmp_path, f"sealed_only{n}.txt", text)
                                   for n, (text, _) in enumerate(cases.values())])
    assert len(results) == len(cases)
    for (name, (_, line)), (handle, error) in zip(cases.items(), results):
        assert handle == 0 and re.fullmatch(line, error), (name, error)
        assert re.search("VEXA Error: \t" + line + "\n", out), name


def test_every_failure_leaves_its_reason_in_the_last_error(tmp_path, host_model, orlith):
    python_test_builders()
    from support import encrypt, keys_that_pass_the_padding
    noise = np.random.default_rng(25).bytes(3 << 20)
    for name, data in {"noise.bin": noise, "noise.aes": encrypt(noise, KEY, IV),
                       "noise.sealed": orlith.sealed_encode(noise, KEY, IV)}.items():
        (tmp_path / name).write_bytes(data)
    refusal = r"\w+: \[ONNXRuntimeError\] : \d+ : [A-Z_]+ : .+"
    stopped = re.escape("C_onnx_resource::onnx_Session_ex the framework stopped reading the model: ")
    aes = {"use": 1, "key": KEY, "iv": IV}
    one_stage = graph_section(host_model.stages[:1])
    creations = [
        ({"model_dir": str(tmp_path / "noise.bin"), "aes": {"use": 0}}, refusal),
        ({"model_dir": str(tmp_path / "noise.aes")}, stopped + refusal),
        ({"model_dir": str(tmp_path / "noise.sealed")}, stopped + refusal),
    ]
    with open(host_model.path, "rb") as f:
        encrypted = f.read()
    creations += [({"aes": dict(aes, key=key)}, refusal)
                  for key in keys_that_pass_the_padding(encrypted, 3, iv=IV)]
    lines = [config_file(tmp_path, f"failure{n}.txt", host_model.config_text(graph=one_stage, **changes))
             for n, (changes, _) in enumerate(creations)]
    as_int32 = graph_section(host_model.stages[:1])
    as_int32[0]["input"][0]["dtype"] = "int32"        # the model's a is float32
    free = graph_section(host_model.stages[:1])
    free[0]["input"][1]["shape"] = [None, None]
    lines += [config_file(tmp_path, "as_int32.txt", host_model.config_text(graph=as_int32)),
              f"process {len(creations)} 2 ints",
              config_file(tmp_path, "free.txt", host_model.config_text(graph=free)),
              f"process {len(creations) + 1} 2 floats"]
    out, results = play(tmp_path, lines)
    for (changes, reason), (handle, error) in zip(creations, results):
        assert handle == 0 and re.search(reason, error), (changes, error)
    (_, _), (call, call_error), (free_handle, _), (free_call, free_error) = results[len(creations):]
    assert call == -1
    assert re.fullmatch(r"C_onnx_resource::OnProcess stage 0 failed , " + refusal, call_error), call_error
    assert free_handle > 0 and free_call == -5
    assert free_error == ("sdk_process_cc input 1 (b) has no size known for batch 2 and shape "
                          "(-1,-1) (dimension 1 is free): a free dimension needs the tensor call, "
                          "sdk_process_tensors_cc (vexa.sdk_process_tensors in Java)")
    assert "VEXA Error: \t" + free_error + "\n" in out

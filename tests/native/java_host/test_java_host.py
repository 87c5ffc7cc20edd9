"""The Java layer through a real JVM: hosttest.HostTest runs against files written here."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import (IV, KEY, TF_V1_LOADER_NOTICE, conv_onnx, library_file, onnx_bytes,
                      onnx_config_text, onnxruntime_run, python_test_builders, quiet_session,
                      scalar_and_free_onnx, tf_v1_saved_model)

CLASSPATH = os.environ.get("ORLITH_CLASSPATH")
pytestmark = pytest.mark.skipif(not CLASSPATH, reason="ORLITH_CLASSPATH names the test jars")

STAGES = [
    ([("f:0", np.float32, 3), ("i", np.int32, 2)], [("fsum:0", np.float32, 3), ("i3", np.int32, 2)]),
    ([("l", np.int64, 2), ("d", np.float64, 2)], [("l2", np.int64, 2), ("dsum", np.float64, 2)]),
]
NAMES = {np.float32: "float32", np.int32: "int32", np.int64: "int64", np.float64: "float64"}


def java_model():
    """fsum:0 = f:0 + f:0, i3 = 3 i, l2 = l + l, dsum = d + d; every input has a default."""
    from onnx import TensorProto as T
    from onnx import helper
    types = {np.float32: T.FLOAT, np.int32: T.INT32, np.int64: T.INT64, np.float64: T.DOUBLE}
    nodes = [helper.make_node("Add", ["f:0", "f:0"], ["fsum:0"]),
             helper.make_node("Mul", ["i", "three"], ["i3"]),
             helper.make_node("Add", ["l", "l"], ["l2"]),
             helper.make_node("Add", ["d", "d"], ["dsum"])]
    inputs, outputs, defaults = [], [], [helper.make_tensor("three", T.INT32, [], [3])]
    for ins, outs in STAGES:
        for name, dtype, width in ins:
            inputs.append(helper.make_tensor_value_info(name, types[dtype], [None, width]))
            defaults.append(helper.make_tensor(name, types[dtype], [1, width], [0] * width))
        for name, dtype, width in outs:
            outputs.append(helper.make_tensor_value_info(name, types[dtype], [None, width]))
    graph = helper.make_graph(nodes, "java", inputs, outputs, defaults)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model.SerializeToString()


def node(name, dtype, width):
    return {"node": name, "dtype": dtype if isinstance(dtype, str) else NAMES[dtype],
            "shape": [None, width]}


@pytest.fixture
def java_data(tmp_path, orlith):
    """The folder HostTest reads: configuration texts, inputs and onnxruntime's outputs."""
    import onnxruntime as ort
    plain = java_model()
    status, cipher = orlith.sdk_aes_encode_decode({"mode": 0, "data": plain, "key": KEY, "iv": IV})
    assert status == 0
    (tmp_path / "java.onnx.aes").write_bytes(cipher)
    graph = [{"input": [node(*n) for n in ins], "output": [node(*n) for n in outs]}
             for ins, outs in STAGES]
    graph.append({"input": [node("f:0", np.float32, 3)], "output": [node("t", "str", 3)]})
    graph.append({"input": [node("t", "str", 3)], "output": [node("fsum:0", np.float32, 3)]})
    config = {"model_dir": str(tmp_path / "java.onnx.aes"), "engine": 1, "device_id": -1,
              "aes": {"use": 1, "key": KEY, "iv": IV}, "graph": graph}
    (tmp_path / "config.txt").write_text(repr(config))
    (tmp_path / "config_engine9.txt").write_text(repr(dict(config, engine=9)))
    wide = [{"input": [node("f:0", np.float32, 3)] * 80, "output": [node("fsum:0", np.float32, 3)]}]
    (tmp_path / "config_wide.txt").write_text(repr(dict(config, graph=wide)))

    from onnx import TensorProto, helper
    narrow_nodes = [helper.make_node("Identity", [n], [n + "_out"]) for n in ("b", "h", "z")]
    narrow_types = [("b", np.int8, "int8"), ("h", np.float16, "float16"), ("z", np.bool_, "bool")]
    (tmp_path / "narrow.onnx").write_bytes(onnx_bytes(
        narrow_nodes, [(n, t, [None, 3]) for n, t, _ in narrow_types],
        [(n + "_out", t, [None, 3]) for n, t, _ in narrow_types]))
    (tmp_path / "config_narrow.txt").write_text(onnx_config_text(
        tmp_path / "narrow.onnx", [(n, name, [None, 3]) for n, _, name in narrow_types],
        [(n + "_out", name, [None, 3]) for n, _, name in narrow_types]))
    (tmp_path / "config_complex.txt").write_text(onnx_config_text(
        tmp_path / "narrow.onnx", [("b", "complex64", [None, 3])], [("b_out", "int8", [None, 3])]))

    # A second result of texts where the configuration says numbers: the call fails on it, after
    # writing the result before it.
    label = helper.make_node("Constant", [], ["label"],
                             value=helper.make_tensor("v", TensorProto.STRING, [1], [b"cat"]))
    (tmp_path / "text_result.onnx").write_bytes(onnx_bytes(
        [helper.make_node("Identity", ["x"], ["y"]), label], [("x", np.float32, [None, 3])],
        [("y", np.float32, [None, 3]), ("label", object, [1])]))
    (tmp_path / "config_text_result.txt").write_text(onnx_config_text(
        tmp_path / "text_result.onnx", [("x", "float32", [None, 3])],
        [("y", "float32", [None, 3]), ("label", "float32", [1])]))

    # An input too large to be copied beside a result small enough to be: y = the sum of x's row.
    sums = helper.make_tensor("axes", TensorProto.INT64, [1], [1])
    (tmp_path / "row_sum.onnx").write_bytes(onnx_bytes(
        [helper.make_node("ReduceSum", ["x", "axes"], ["y"], keepdims=1)],
        [("x", np.float32, [None, 4096])], [("y", np.float32, [None, 1])], [sums]))
    (tmp_path / "config_row_sum.txt").write_text(onnx_config_text(
        tmp_path / "row_sum.onnx", [("x", "float32", [None, 4096])], [("y", "float32", [None, 1])]))

    session = ort.InferenceSession(plain, quiet_session(), providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(7)
    for stage, (ins, outs) in enumerate(STAGES):
        for batch in (1, 4):
            feeds = {}
            for name, dtype, width in ins:
                if np.issubdtype(dtype, np.integer):
                    value = rng.integers(-10000, 10000, size=(batch, width)).astype(dtype)
                else:
                    value = rng.standard_normal((batch, width)).astype(dtype)
                feeds[name] = value
            results = session.run([n for n, _, _ in outs], feeds)
            for (name, _, _), value in list(zip(ins, feeds.values())) + list(zip(outs, results)):
                field = name.split(":")[0]
                (tmp_path / f"s{stage}_b{batch}_{field}.bin").write_bytes(value.astype("<" + value.dtype.str[1:]).tobytes())
    return tmp_path


# What the JVM prints when -Xcheck:jni finds a native method breaking a JNI rule, whichever rule:
# "WARNING in native method: ...", "FATAL ERROR in native method: ...", "Warning: Calling other
# JNI functions in the scope of Get/ReleasePrimitiveArrayCritical ...", "WARNING: JNI local refs:
# ...", and the VM's own warnings. Frameworks' log lines ("WARNING:tensorflow:...", absl's
# "WARNING: All log messages before ...") name no JNI and are none of these.
JNI_FAULT = re.compile(r"^(?:(?:WARNING|Warning|FATAL ERROR)\b.*(?:native method|JNI)|.*VM warning)"
                       r".*$", re.M)


def run_java(mode, folder, *extra, timeout=600, jvm_options=(), program="hosttest.HostTest"):
    """Runs a mode of a test program under -Xcheck:jni; fails on any fault the JVM's checks
    report."""
    java = os.environ.get("ORLITH_JAVA", "java")
    command = [java, "-Xcheck:jni", "-cp", CLASSPATH, f"-Dorlith.library={library_file()}",
               *jvm_options, program, mode, str(folder), *map(str, extra)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    print(done.stdout)  # shown when a test fails
    print(done.stderr, file=sys.stderr)
    faults = JNI_FAULT.findall(done.stdout + "\n" + done.stderr)
    assert not faults, "the JVM's JNI checks report: " + "; ".join(sorted(set(faults)))
    return done


def test_java_cases(java_data):
    done = run_java("cases", java_data)
    out = done.stdout
    assert done.returncode == 0, out + done.stderr
    assert re.search(r"java: \d+ passed, 0 failed", out)
    plain = "Java_vexa_vexa_sdk_1process_1cc"
    expected = [
        f"VEXA Error: \t{plain} output t bad data_type\n",
        f"VEXA Error: \t{plain} input t bad data_type\n",
        f"VEXA Error: \t{plain} bad net_stage:-1\n",
        f"VEXA Error: \t{plain} bad net_stage:4\n",
        f"VEXA Error: \t{plain} GetObjectClass failed",
        f"VEXA Error: \t{plain} output i3: the holder has no field i3 of type [I\n",
        f"VEXA Error: \t{plain} output i3: the array is null\n",
        f"VEXA Error: \t{plain} input i: the array is null\n",
        f"VEXA Error: \t{plain} input f holds 11 elements, batch 4 needs 12\n",
        "VEXA Error: \tsdk_process_cc output 1 (i3) needs 32 bytes , its buffer holds 28\n",
        "VEXA Error: \tresult cast failed , output label holds object elements, not float32\n",
        "VEXA Error: \tengine_type 9 no support\n",
        "VEXA Error: \tsdk_new_cc stage 0 input node b: dtype complex64 is not supported here\n",
        "VEXA Error: \tsdk_init_cc the interpreter was finalised and cannot be started again in this process\n",
    ]
    for line in expected:
        assert line in out, line
    # The pending NoSuchFieldError was cleared: no Java exception leaked out of a native call.
    assert "NoSuchFieldError" not in out + done.stderr
    for secret in (KEY, IV):
        assert repr(secret) not in out and secret.decode() not in out


def test_java_engine_by_name_by_position_and_closed(java_data):
    """vexa.Engine: introspection, maps and positions, direct buffers, results that own their
    memory, refusals with their reason, many threads and a close while they call."""
    done = run_java("engine", java_data, program="hosttest.EngineTest")
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-3000:]
    assert re.search(r"java: \d+ passed, 0 failed", done.stdout)


def test_java_minilm_from_the_hub_as_onnxruntime(tmp_path):
    """all-MiniLM-L6-v2 fetched by hub name: vexa.Engine by name and by position, and the old
    functions (the tensor call; the holder call on a configuration of fixed length), each equal
    to onnxruntime."""
    support = python_test_builders()
    path = support.minilm_model()
    batch, sequence = 2, 9
    feeds = support.minilm_inputs(batch=batch, sequence=sequence)
    hidden = onnxruntime_run(open(path, "rb").read(), feeds)[0]
    for name, value in feeds.items():
        (tmp_path / f"minilm_{name}.bin").write_bytes(value.astype("<i8").tobytes())
    (tmp_path / "minilm_hidden.bin").write_bytes(hidden.astype("<f4").tobytes())
    for config, length in (("minilm_config.txt", None), ("minilm_fixed_config.txt", sequence)):
        (tmp_path / config).write_text(onnx_config_text(
            path, [(name, "int64", [None, length]) for name in support.MINILM_INPUTS],
            [(support.MINILM_OUTPUT, "float32", [None, length, support.MINILM_WIDTH])]))
    done = run_java("minilm", tmp_path, program="hosttest.EngineTest")
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-3000:]
    assert re.search(r"java: \d+ passed, 0 failed", done.stdout)


def test_java_threads_share_and_own_engines(java_data):
    done = run_java("threads", java_data, 2000)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "PASS every call of 16 threads right" in done.stdout


def test_java_tensors_and_names_that_are_no_java_names(tmp_path):
    from onnx import helper
    plain, text = conv_onnx(tmp_path / "conv.onnx")
    (tmp_path / "config_conv.txt").write_text(text)
    (tmp_path / "config_scalar.txt").write_text(scalar_and_free_onnx(tmp_path / "scalar.onnx"))
    rng = np.random.default_rng(11)
    for k, (height, width) in enumerate([(8, 6), (13, 20)]):
        image = rng.standard_normal((1, 3, height, width)).astype(np.float32)
        features = onnxruntime_run(plain, {"image": image})[0]
        for name, array in (("conv_image", image), ("conv_features", features)):
            (tmp_path / f"{name}_{k}.bin").write_bytes(array.astype("<f4").tobytes())
            (tmp_path / f"{name}_{k}.txt").write_text(" ".join(map(str, array.shape)))

    x_name, y_name = "gpu_0/data_0", "softmax_11.tmp_0"
    named = onnx_bytes([helper.make_node("Softmax", [x_name], [y_name], axis=1)],
                       [(x_name, np.float32, [None, 4])], [(y_name, np.float32, [None, 4])])
    (tmp_path / "names.onnx").write_bytes(named)
    (tmp_path / "config_names.txt").write_text(onnx_config_text(
        tmp_path / "names.onnx", [(x_name, "float32", [None, 4])], [(y_name, "float32", [None, 4])]))
    x = rng.standard_normal((2, 4)).astype(np.float32)
    (tmp_path / "names_x.bin").write_bytes(x.astype("<f4").tobytes())
    (tmp_path / "names_y.bin").write_bytes(onnxruntime_run(named, {x_name: x})[0].astype("<f4").tobytes())
    (tmp_path / "config_fasttext.txt").write_text(repr(
        {"model_dir": str(tmp_path / "none.bin"), "engine": 3,
         "graph": [{"input": [{"node": "t", "dtype": "str", "shape": [None]}],
                    "output": [{"node": "o", "dtype": "float32", "shape": [None, 2]}]}]}))

    done = run_java("tensors", tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.search(r"java: \d+ passed, 0 failed", done.stdout)

@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_tf_v1_saved_model_as_the_first_engine(tmp_path, encrypted):
    """TensorFlow's deprecation wrapper looks up its caller's frame: the first creation of a
    JVM on a 1.x saved model prints its notice from there."""
    config, features, scores = tf_v1_saved_model(tmp_path, encrypted)
    (tmp_path / "first_config.txt").write_text(config)
    (tmp_path / "first_features.bin").write_bytes(features.astype("<f4").tobytes())
    (tmp_path / "first_scores.bin").write_bytes(scores.astype("<f4").tobytes())
    done = run_java("first_engine", tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "java: 5 passed, 0 failed" in done.stdout
    assert TF_V1_LOADER_NOTICE in done.stderr

"""The tf section's refusals, the choice between API generations by the installed version, and
TensorFlow engines beside an ONNX Runtime engine in one process."""
import os
import re

import numpy as np
import pytest

import orlith
from support import make_onnx_model, onnx_config, run_python
from tf_support import build_v1_models, stage, tf_config, v1_stage_inputs, v1_stages

STANDIN = os.path.join(os.path.dirname(__file__), "standin")
ONE_STAGE = [stage([("x:0", "float32", [1, 2])], [("y:0", "float32", [1, 2])])]


# ---- the tf section -----------------------------------------------------------------------

@pytest.mark.parametrize("section, message", [
    (None, "vexa_py::Parse_tf_config config missing tf\n"),
    ({"engine_version": 3}, "vexa_py::Parse_tf_config config.tf engine_version 3 , not in [1,2]\n"),
    ({"engine_major": 1, "engine_version": 0, "model_type": 0},
     "vexa_py::Parse_tf_config config.tf engine_version 0 , not in [1,2]\n"),
    ({"model_type": 2}, "vexa_py::Parse_tf_config model_type not in [0,1]\n"),
    ({"model_type": -1}, "vexa_py::Parse_tf_config model_type not in [0,1]\n"),
])
def test_tf_section_refusals(logs, tmp_path, section, message):
    config = tf_config(tmp_path / "model.pb", ONE_STAGE)
    if section is None:
        del config["tf"]
    else:
        config["tf"] = section
    assert orlith.sdk_new(config) == 0
    out, _ = logs()
    assert "VEXA Error: \t" + message in out
    assert "model_dir " not in out  # refused before any engine was chosen


@pytest.mark.parametrize("section, error", [
    ({}, KeyError),  # "model_type" is required
    ({"model_type": 0.5}, RuntimeError),
    ({"model_type": 0, "saved_model": {"use": 1, "tags": 5}}, TypeError),
])
def test_tf_section_errors_raise(tmp_path, section, error):
    config = tf_config(tmp_path / "model.pb", ONE_STAGE)
    config["tf"] = section
    with pytest.raises(error):
        orlith.sdk_new(config)


@pytest.mark.parametrize("saved_model, tags", [
    ({"use": 1, "tags": "serve"}, list("serve")),  # a text becomes the list of its letters
    ({"use": 0, "enable": 1, "tags": ("serve", 7)}, ["serve", "7"]),  # "enable" wins; str() of each
    ({"use": 1}, []),
    ({"use": 1, "enable": 0, "signature_key": "x", "tags": ["serve"]}, None),  # off: nothing read
])
def test_saved_model_switch_and_tags(logs, tmp_path, saved_model, tags):
    config = tf_config(tmp_path / "missing", ONE_STAGE, saved_model=saved_model)
    config["tf"].update(engine_major=2, engine_version=1)  # the later key wins
    assert orlith.sdk_new(config) == 0
    out, _ = logs()
    assert ",engine 0,engine_major 1," in out
    if tags is None:
        assert "saved_model tags" not in out and "tags: " not in out
        assert "tf_load_graph_by_pb...\n" in out
    else:
        lines = "".join(f"VEXA Info: \ttags: {tag}\n" for tag in tags)
        assert f"VEXA Info: \tsaved_model tags size {len(tags)}\n{lines}VEXA Info: \tmodel_dir " in out
        assert "load_graph_by_saved_model_pb...\n" in out


COMPUTED_SECTION_RUN = """
import orlith

class Options(dict):
    pass

class Section:
    # Mapping-like: every item access builds a new value, which only the reader keeps alive.
    def __init__(self, engine_major, options):
        self.values = {"engine_major": engine_major, "model_type": 0}
        self.options = options

    def __contains__(self, key):
        return key in self.values or key == "ConfigProto"

    def __getitem__(self, key):
        return Options(self.options) if key == "ConfigProto" else self.values[key]

for engine_major, device_id, options in [(1, -1, {"no_such_option": 1}),
                                         (2, 0, {"allow_soft_placement": 0})]:
    config = {"model_dir": "/nowhere", "engine": 0, "device_id": device_id, "log_level": 16,
              "graph": STAGES, "tf": Section(engine_major, options)}
    print("handle", orlith.sdk_new(config), flush=True)
"""


def test_session_options_from_a_section_that_builds_them_reach_the_engine():
    # The debug allocator overwrites freed objects, so options read after they were freed crash.
    done = run_python(COMPUTED_SECTION_RUN.replace("STAGES", repr(ONE_STAGE)),
                      env_extra={"PYTHONMALLOC": "debug", "TF_CPP_MIN_LOG_LEVEL": "2"})
    assert done.returncode == 0, done.stderr[-3000:]
    assert re.search(r"VEXA Error: \ttf.ConfigProto  failed\nVEXA Error: \t[^\n]*no_such_option"
                     r"[^\n]*\nVEXA Error: \tconfig tf failed\n", done.stdout), done.stdout
    assert "VEXA Debug: \tset_soft_device_placement 0\n" in done.stdout
    assert done.stdout.count("handle 0\n") == 2  # neither model exists


# ---- version dispatch, against a stand-in package in a subprocess --------------------------

V1_RUN = """
import numpy as np, orlith
first = True
stages = {stages!r}
for graph in ({graph!r}, {missing_node!r}):
    config = {{"model_dir": {model!r}, "engine": 0, "device_id": -1, "log_level": 16,
              "graph": graph, "tf": {{"engine_major": 1, "model_type": 0}}}}
    handle = orlith.sdk_new(config)
    if first:
        import tensorflow
        print("devices at import", tensorflow.visible_devices_at_import)
        first = False
    print("handle", handle != 0)
    if handle:
        print("result", orlith.sdk_process(handle, 0, np.array([[1.0, 2.0]], np.float32))[1][0].tolist())
        orlith.sdk_delete(handle)
    print("events", tensorflow.events)
    tensorflow.events.clear()
"""


def run_standin(code, version, lazy=False):
    return run_python(code, path_first=STANDIN,
                      env_extra={"STANDIN_TF_VERSION": version, "STANDIN_TF_LAZY": "1" if lazy else "0",
                                 "CUDA_VISIBLE_DEVICES": "7"})


@pytest.fixture(scope="module")
def standin_graph(tmp_path_factory):
    path = tmp_path_factory.mktemp("standin") / "graph.pb"
    path.write_bytes(b"scale=3")
    return str(path)


def run_v1_standin(standin_graph, version, lazy=False):
    missing = [stage([("x:0", "float32", [1, 2])], [("z:0", "float32", [1, 2])])]
    done = run_standin(V1_RUN.format(stages=ONE_STAGE, graph=ONE_STAGE, missing_node=missing,
                                     model=standin_graph), version, lazy)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_legacy_release_reads_members_as_module_attributes(standin_graph):
    # 1.14: the module itself is the lookup, by attribute; members it does not list in its
    # namespace are found.
    out = run_v1_standin(standin_graph, "1.14.0", lazy=True)
    assert "VEXA Info: \tset device_id -1\n" in out
    assert "devices at import b'-1'" in out  # the device was chosen before the import
    assert "VEXA Info: \tengine version 1.14.0\n" in out
    assert "handle True\nresult [[3.0, 6.0]]\nevents ['top:reset', 'top:Session', 'top:close']\n" in out


CKPT_RUN = """
import orlith
config = {"model_dir": "/nowhere/ckpt", "engine": 0, "device_id": -1, "log_level": 16,
          "graph": STAGES, "tf": {"engine_major": 1, "model_type": 1}}
print("handle", orlith.sdk_new(config))
"""


def test_legacy_release_without_a_member_reports_its_error():
    # The stand-in has no "train": the checkpoint step fails, and the interpreter's error follows.
    done = run_standin(CKPT_RUN.replace("STAGES", repr(ONE_STAGE)), "1.14.0", lazy=True)
    assert done.returncode == 0, done.stderr
    assert ("VEXA Error: \tC_tf_v1_resource::tf_load_graph_by_ckpt get item train failed\n"
            "VEXA Error: \tload ckpt failed\n") in done.stdout
    assert "AttributeError: train" in done.stderr
    assert "handle 0" in done.stdout


def test_release_1_15_reads_the_package_namespace(standin_graph):
    # 1.15.0rc1 is major 1, minor 15: no legacy lookup, so a member missing from the namespace is
    # missing, whatever attribute access would find.
    out = run_v1_standin(standin_graph, "1.15.0rc1", lazy=True)
    assert "VEXA Info: \tengine version 1.15.0rc1\n" in out
    assert "VEXA Error: \tget function ConfigProto failed\n" in out
    assert "handle False" in out

    # With the members in the namespace it runs on the package itself (not its compat.v1), in
    # TensorFlow's default graph (1.x is not eager: no graph of its own is entered).
    out = run_v1_standin(standin_graph, "1.15.0rc1")
    assert "handle True\nresult [[3.0, 6.0]]\nevents ['top:reset', 'top:Session', 'top:close']\n" in out


def test_two_piece_version_keeps_the_2_x_preset(standin_graph):
    out = run_v1_standin(standin_graph, "2.5")
    assert "engine version" not in out
    # 2.x: the 1.x API of compat.v1, in a graph entered for the building steps only...
    assert ("handle True\nresult [[3.0, 6.0]]\nevents ['compat.v1:reset', 'compat.v1:Graph', "
            "'compat.v1:enter', 'compat.v1:Session', 'compat.v1:exit', 'compat.v1:close']\n") in out
    # ...and left again when a step fails.
    assert ("handle False\nevents ['compat.v1:reset', 'compat.v1:Graph', 'compat.v1:enter', "
            "'compat.v1:Session', 'compat.v1:exit', 'compat.v1:close']\n") in out
    assert "VEXA Error: \tC_tf_v1_resource::tf_get_tensor get_tensor_by_name z:0 failed" in out


V2_RUN = """
import numpy as np, orlith, tensorflow
config = {{"model_dir": "/nowhere", "engine": 0, "device_id": {device_id}, "log_level": 16,
          "graph": [{{"input": [{{"node": "x", "dtype": "float64", "shape": [1, 2]}}],
                     "output": [{{"node": "y", "dtype": "float64", "shape": [1, 2]}}]}}],
          "tf": {{"engine_major": 2, "model_type": 0, "ConfigProto": {{"allow_soft_placement": 1}}}}}}
handle = orlith.sdk_new(config)
print("handle", handle != 0)
if handle:
    status, result = orlith.sdk_process(handle, 0, [[1.5, -2.0]])
    print("result", status, type(result).__name__, result.tolist())
print("events", tensorflow.events)
"""


def test_2_x_engine_on_a_legacy_release_fails_on_its_runtime_options():
    done = run_standin(V2_RUN.format(device_id=0), "1.14.0")
    assert "VEXA Error: \tC_tf_v2_resource::OnLoad except " in done.stdout
    assert "handle False" in done.stdout


def test_signature_result_that_is_no_dict_is_passed_through():
    # Signatures of real saved models always return dicts; the stand-in's returns one array.
    # "float64" is no name of the stand-in, so the constant is made without a dtype.
    done = run_standin(V2_RUN.format(device_id=-1), "2.5")
    assert done.returncode == 0, done.stderr
    assert "handle True\nresult 0 ndarray [[3.0, -4.0]]\nevents ['constant:None']\n" in done.stdout


# ---- TensorFlow beside ONNX Runtime -------------------------------------------------------

def test_tensorflow_and_onnxruntime_engines_in_one_process(tmp_path, add_model):
    tf = pytest.importorskip("tensorflow")
    v1_models = build_v1_models(tmp_path)

    class Square(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec([None], tf.float32)])
        def serve(self, v):
            return {"squared": v * v}

    saved = str(tmp_path / "square")
    module = Square()
    tf.saved_model.save(module, saved, signatures=module.serve)

    onnx_stage = ([("a", "float32", [1, 3]), ("b", "float32", [1, 3])], [("c", "float32", [1, 3])])
    handles = {
        "onnx": orlith.sdk_new(onnx_config(add_model, [onnx_stage])),
        "v1": orlith.sdk_new(tf_config(v1_models["frozen"], v1_stages())),
        "v2": orlith.sdk_new(tf_config(saved, [stage([("v", "float32", [1])], [("squared", "float32", [1])])],
                                       engine_major=2)),
    }
    assert all(handles.values()), handles
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    v = np.array([1.5, -3.0], np.float32)
    try:
        for _ in range(2):  # interleaved calls
            status, (c,) = orlith.sdk_process(handles["onnx"], 0, a, a * 2)
            assert status == 0
            np.testing.assert_array_equal(c, a * 3)
            status, (y,) = orlith.sdk_process(handles["v1"], 0, *v1_stage_inputs(0))
            assert status == 0
            np.testing.assert_array_equal(y, v1_models["expected"][0][0])
            status, (squared,) = orlith.sdk_process(handles["v2"], 0, v)
            assert status == 0
            np.testing.assert_array_equal(squared.numpy(), v * v)
        assert tf.executing_eagerly()
        assert orlith.sdk_delete(handles.pop("v1")) == 0
        status, (c,) = orlith.sdk_process(handles["onnx"], 0, a, a)
        assert status == 0
        np.testing.assert_array_equal(c, a * 2)
        assert orlith.sdk_process(handles["v2"], 0, v)[0] == 0
    finally:
        for handle in handles.values():
            orlith.sdk_delete(handle)

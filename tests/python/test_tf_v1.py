"""The TensorFlow 1.x engine: frozen graphs (plain and encrypted), 1.x saved models and checkpoints
on the installed TensorFlow 2.x, through the installed module."""
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from support import run_python
from tf_support import (IV, KEY, V1_INPUTS, V1_SIGNATURE, build_v1_models, tf_config, v1_stage_inputs,
                        v1_stages, stage)

tf = pytest.importorskip("tensorflow")
import orlith  # noqa: E402


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return build_v1_models(tmp_path_factory.mktemp("tf_v1"))


def form_config(models, form, **extra):
    if form == "frozen":
        return tf_config(models["frozen"], v1_stages(), **extra)
    if form == "encrypted":
        return tf_config(models["encrypted"], v1_stages(),
                         aes={"use": 1, "key": KEY, "iv": IV}, **extra)
    if form == "checkpoint":
        return tf_config(models["checkpoint"], v1_stages(), model_type=1, **extra)
    return tf_config(models["saved_model"], v1_stages(V1_SIGNATURE),
                     saved_model={"use": 1, "tags": ["serve"]}, **extra)


def assert_stage(handle, index, expected):
    status, result = orlith.sdk_process(handle, index, *v1_stage_inputs(index))
    assert status == 0
    assert isinstance(result, tuple) and len(result) == len(expected)
    for got, want in zip(result, expected):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("form", ["frozen", "encrypted", "checkpoint", "saved_model"])
def test_every_model_form_runs_every_stage_like_tensorflow(models, engine, logs, form):
    handle = engine(form_config(models, form))
    out, _ = logs()
    assert handle != 0, out
    for index, expected in enumerate(models["expected"]):
        assert_stage(handle, index, expected)
    # The 1.x API ran inside the engine's own graph: the process is still eager.
    assert tf.executing_eagerly()
    if form == "encrypted":
        assert "VEXA Debug: \tC_tf_v1_resource::OnCreate aes decode...\n" in out
    if form == "frozen":
        assert "aes decode" not in out


def test_saved_model_names_are_rewritten_and_the_signature_is_dumped(models, engine, logs):
    handle = engine(form_config(models, "saved_model"))
    out, _ = logs()
    assert handle != 0, out
    assert "VEXA Info: \tC_tf_v1_resource::load_graph_by_saved_model_pb ok\n" in out
    # Key then value for every signature entry, written as the interpreter represents them.
    for key, tensor in [("features", "x:0"), ("ids", "ids:0"), ("scores", "y:0"), ("bias", "bias_sum:0")]:
        assert f"'{key}'name: \"{tensor}\"" in out
    # The configured keys now name the graph's tensors: the stages run.
    assert_stage(handle, 1, models["expected"][1])


def test_engines_of_several_forms_live_side_by_side(models, engine):
    # Each engine keeps its own graph, so a graph reset for the next one does not touch it.
    handles = [engine(form_config(models, form)) for form in ("frozen", "checkpoint", "saved_model")]
    assert all(handles)
    for handle in reversed(handles):
        assert_stage(handle, 0, models["expected"][0])


def test_session_options_build_the_session(models, engine):
    options = {"intra_op_parallelism_threads": 1, "gpu_options": {"allow_growth": True},
               "graph_options": {"optimizer_options": {"global_jit_level": 1}}}
    handle = engine(form_config(models, "frozen", ConfigProto=options))
    assert handle != 0
    assert_stage(handle, 0, models["expected"][0])
    # "No options" written as None is taken as no options.
    assert engine(form_config(models, "frozen", ConfigProto=None)) != 0


@pytest.mark.parametrize("options, printed", [
    ({"no_such_option": 1}, "no_such_option"),
    ([1, 2], "'list' object"),  # not a mapping
])
def test_refused_session_options(models, engine, logs, options, printed):
    assert engine(form_config(models, "frozen", ConfigProto=options)) == 0
    out, err = logs()
    # The framework's reason is logged between the two, and its traceback goes to stderr.
    assert re.search(r"VEXA Error: \ttf.ConfigProto  failed\nVEXA Error: \t[^\n]*"
                     + re.escape(printed) + r"[^\n]*\nVEXA Error: \tconfig tf failed\n", out), out
    assert printed in err
    assert "tf_Session" not in out  # no session was made


def test_process_refusals_and_a_failing_run_leave_the_engine_usable(models, engine, logs):
    handle = engine(form_config(models, "frozen"))
    logs()
    x = V1_INPUTS["x"]
    assert orlith.sdk_process(handle, 3, x) == (-1, None)
    assert orlith.sdk_process(handle, -1, x) == (-1, None)
    out, _ = logs()
    assert "VEXA Error: \tC_tf_v1_resource::OnProcess bad input stage 3\n" in out
    assert "VEXA Error: \tC_tf_v1_resource::OnProcess bad input stage -1\n" in out

    assert orlith.sdk_process(handle, 0) == (-1, None)
    assert orlith.sdk_process(handle, 2, x) == (-1, None)  # the stage without inputs takes none
    out, _ = logs()
    assert out.count("VEXA Error: \tC_tf_v1_resource::OnProcess bad input data num\n") == 2

    # A feed TensorFlow refuses: the run fails, its error is printed, the feeds start empty again.
    status, result = orlith.sdk_process(handle, 0, np.zeros((2, 5), np.float32))
    assert (status, result) == (-1, None)
    _, err = logs()
    assert "ValueError" in err and "x:0" in err
    assert_stage(handle, 0, models["expected"][0])
    assert_stage(handle, 2, models["expected"][2])


def test_failures_a_user_meets_when_creating(models, engine, logs, tmp_path):
    missing = str(tmp_path / "missing.pb")
    assert engine(tf_config(missing, v1_stages())) == 0
    out, _ = logs()
    assert f"VEXA Error: \treadfile {missing} failed\n" in out

    with open(models["encrypted"], "rb") as f:
        encrypted = f.read()
    # A key under which the last decrypted byte is no valid padding mark.
    wrong = next(k for k in (bytes([i] * 16) for i in range(1, 64))
                 if orlith.sdk_aes_encode_decode({"mode": 1, "data": encrypted, "key": k,
                                                  "iv": IV})[0] == -1)
    config = form_config(models, "encrypted")
    config["aes"]["key"] = wrong
    assert engine(config) == 0
    out, _ = logs()
    assert "VEXA Error: \taes decode failed\n" in out

    # The plain file read as if it were encrypted with the right key: garbage that TensorFlow
    # cannot parse, or a decode failure; either way no engine.
    config = form_config(models, "frozen", aes={"use": 1, "key": KEY, "iv": IV})
    assert engine(config) == 0
    out, _ = logs()
    assert "aes decode failed" in out or "tf.GraphDef.ParseFromString failed" in out

    stages = v1_stages()
    stages[1]["output"][1]["node"] = "nowhere:0"
    assert engine(tf_config(models["frozen"], stages)) == 0
    out, err = logs()
    assert "VEXA Error: \tC_tf_v1_resource::tf_get_tensor get_tensor_by_name nowhere:0 failed" in out
    assert "nowhere:0" in err

    assert engine(tf_config(str(tmp_path / "no_ckpt"), v1_stages(), model_type=1)) == 0
    out, _ = logs()
    assert "VEXA Error: \tload ckpt failed\n" in out

    assert engine(tf_config(str(tmp_path / "no_saved_model"), v1_stages(V1_SIGNATURE),
                            saved_model={"use": 1, "tags": ["serve"]})) == 0
    out, _ = logs()
    assert ("VEXA Error: \tC_tf_v1_resource::load_graph_by_saved_model_pb call saved_model.load failed\n"
            in out)


def test_saved_model_signature_mismatches(models, engine, logs):
    # A signature key the model lacks reads as an empty signature.
    config = form_config(models, "saved_model")
    config["tf"]["saved_model"]["signature_key"] = "no_such_signature"
    assert engine(config) == 0
    out, _ = logs()
    assert "VEXA Error: \tsignature has no inputs or outputs\n" in out

    # A configured name that is no key of the signature: the configuration does not fit.
    stages = v1_stages(V1_SIGNATURE)
    stages[0]["input"][0]["node"] = "x:0"
    with pytest.raises(KeyError):
        engine(tf_config(models["saved_model"], stages, saved_model={"use": 1, "tags": ["serve"]}))
    assert tf.executing_eagerly()  # the engine's graph was left on the way out

    # A checkpoint has no signature to take names from: refused after loading, saying so.
    logs()
    assert engine(form_config(models, "checkpoint", saved_model={"use": 1})) == 0
    out, _ = logs()
    assert "C_tf_v1_resource::tf_get_tensor_saved_model...\n" in out
    assert [line for line in out.splitlines() if line.startswith("VEXA Error")] == [
        "VEXA Error: \tC_tf_v1_resource::tf_get_tensor_saved_model a checkpoint has no signature "
        "to take the nodes from: the saved_model switch is for saved models"]


# ---- FasterTransformer operations ---------------------------------------------------------

OP_SOURCE = r"""
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"

using namespace tensorflow;

REGISTER_OP("OrlithPlusOne").Input("x: float").Output("y: float");

class OrlithPlusOne : public OpKernel {
public:
    explicit OrlithPlusOne(OpKernelConstruction* context) : OpKernel(context) {}
    void Compute(OpKernelContext* context) override {
        const Tensor& input = context->input(0);
        Tensor* output = nullptr;
        OP_REQUIRES_OK(context, context->allocate_output(0, input.shape(), &output));
        auto in = input.flat<float>();
        auto out = output->flat<float>();
        for (int64_t i = 0; i < in.size(); ++i) out(i) = in(i) + 1.0f;
    }
};

REGISTER_KERNEL_BUILDER(Name("OrlithPlusOne").Device(DEVICE_CPU), OrlithPlusOne);
"""


@pytest.fixture(scope="module")
def op_library(tmp_path_factory):
    """A one-op library built against the installed TensorFlow."""
    compiler = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    if not compiler:
        print("no C++ compiler: the FasterTransformer library cannot be built here")
        pytest.skip("no C++ compiler to build the custom operation library")
    folder = tmp_path_factory.mktemp("op")
    source = folder / "plus_one.cc"
    source.write_text(OP_SOURCE)
    library = folder / "libplus_one.so"
    command = [compiler, "-shared", "-fPIC", "-O1", str(source), "-o", str(library),
               *tf.sysconfig.get_compile_flags(), *tf.sysconfig.get_link_flags()]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        print("the custom operation library does not build here:\n" + built.stderr[-2000:])
        pytest.skip("the compiler cannot build the custom operation library")
    return library


@pytest.fixture(scope="module")
def op_graph(tmp_path_factory):
    """A frozen graph y = OrlithPlusOne(x), written as a plain graph definition: TensorFlow can
    import it only once the operation is registered."""
    graph_def = tf.compat.v1.GraphDef()
    x = graph_def.node.add(name="x", op="Placeholder")
    x.attr["dtype"].type = tf.float32.as_datatype_enum
    graph_def.node.add(name="y", op="OrlithPlusOne", input=["x"])
    path = tmp_path_factory.mktemp("op_graph") / "plus_one.pb"
    path.write_bytes(graph_def.SerializeToString())
    return path


def fastertransformer_package(root, library=None, library_name=None):
    """A `fastertransformer` package under a long path, with the library beside its module file."""
    folder = root
    for part in ("a" * 90, "b" * 90, "c" * 90):  # past any fixed path buffer
        folder = folder / part
    package = folder / "fastertransformer"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    if library is not None:
        shutil.copy(library, package / library_name)
    return folder


FT_RUN = """
import numpy as np, orlith
from tf_support import stage, tf_config
stages = [stage([("x:0", "float32", [1, 2])], [("y:0", "float32", [1, 2])])]
x = np.array([[1.5, -2.0]], np.float32)
plain = orlith.sdk_new(tf_config({graph!r}, stages))
print("without", plain)
handle = orlith.sdk_new(tf_config({graph!r}, stages, fastertransformer={{"enable": 1}}))
status, result = orlith.sdk_process(handle, 0, x)
print("with", status, result[0].tolist())
"""


@pytest.mark.parametrize("library_name", ["libtf_fastertransformer.so", "libtf_bert.so"])
def test_fastertransformer_operations_are_loaded_from_the_package(op_library, op_graph, tmp_path,
                                                                 library_name):
    package_root = fastertransformer_package(tmp_path, op_library, library_name)
    here = os.path.dirname(__file__)
    done = run_python(FT_RUN.format(graph=str(op_graph)),
                      env_extra={"PYTHONPATH": os.pathsep.join([str(package_root), here])})
    out = done.stdout
    assert done.returncode == 0, done.stderr[-3000:]
    assert "without 0" in out  # the operation is unknown until the library is loaded
    assert "C_tf_v1_resource::load_graph_by_pb tf.import_graph_def failed" in out
    library = package_root / "fastertransformer" / library_name
    assert "VEXA Info: \tstart fastertransformer...\n" in out
    assert f"VEXA Debug: \tload {library}\n" in out
    assert "VEXA Info: \tstart fastertransformer ok\n" in out
    assert "with 0 [[2.5, -1.0]]" in out


def test_fastertransformer_failures(models, engine, logs, tmp_path, monkeypatch):
    config = form_config(models, "frozen", fastertransformer={"use": 1})
    monkeypatch.setitem(sys.modules, "fastertransformer", None)  # import refused
    assert engine(config) == 0
    out, _ = logs()
    assert "VEXA Error: \timport fastertransformer failed , " in out
    monkeypatch.delitem(sys.modules, "fastertransformer")

    monkeypatch.syspath_prepend(str(fastertransformer_package(tmp_path)))
    assert engine(config) == 0
    out, _ = logs()
    assert "VEXA Error: \tload fastertransformer op failed\n" in out
    assert "tf_Session" not in out
    sys.modules.pop("fastertransformer", None)



def test_a_python_caller_is_the_caller_framework_code_sees(models):
    """Under a Python host the framework is called directly: TensorFlow's deprecation notice of
    the process's first saved-model creation names the Python line that created the engine."""
    config = form_config(models, "saved_model", log_level=-1)
    done = run_python(f"""
        import orlith
        handle = orlith.sdk_new({config!r})
        assert handle > 0 and orlith.sdk_delete(handle) == 0
    """, env_extra={"TF_CPP_MIN_LOG_LEVEL": "2"})
    assert done.returncode == 0, done.stderr[-3000:]
    assert ("From <string>:3: load (from tensorflow.python.saved_model.loader_impl) is deprecated"
            in done.stderr), done.stderr[-3000:]

"""The TensorFlow 2.x engine: saved models run through their serving signatures, through the
installed module."""
import re

import numpy as np
import pytest

from tf_support import stage, tf_config

tf = pytest.importorskip("tensorflow")
import orlith  # noqa: E402

# Plain lists: only the "dtype" chosen for each input makes them the signature's types (an int64
# value beyond 32 bits, float64 values that would otherwise become float32).
VALUES = {"i32": [3, -4, 5], "i64": [2**40, -7, 0], "f32": [0.5, -1.25, 3.0], "f64": [0.1, 0.2, 1e-300]}
DTYPES = {"i32": "int32", "i64": "int64", "f32": "float32", "f64": "float64"}
INPUTS = [(name, DTYPES[name], [1]) for name in VALUES]


def outputs(*names):
    return [(name, "float32", [1]) for name in names]


@pytest.fixture(scope="module")
def saved_model(tmp_path_factory):
    class Model(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec([None], tf.int32), tf.TensorSpec([None], tf.int64),
                                      tf.TensorSpec([None], tf.float32), tf.TensorSpec([None], tf.float64)])
        def serve(self, i32, i64, f32, f64):
            as64 = tf.cast(i32, tf.float64) + tf.cast(i64, tf.float64) + tf.cast(f32, tf.float64)
            return {"sum": as64 + f64, "prod": tf.cast(i32, tf.int64) * i64, "twice": f32 * 2}

        @tf.function(input_signature=[])
        def fixed(self):
            return {"k": tf.constant([1.5, -2.5])}

    model = Model()
    path = str(tmp_path_factory.mktemp("tf_v2") / "saved_model")
    tf.saved_model.save(model, path, signatures={"serving_default": model.serve, "fixed": model.fixed})
    loaded = tf.saved_model.load(path)
    tensors = {name: tf.constant(value, dtype=DTYPES[name]) for name, value in VALUES.items()}
    expected = {name: value.numpy() for name, value in loaded.signatures["serving_default"](**tensors).items()}
    expected["k"] = loaded.signatures["fixed"]()["k"].numpy()
    return {"path": path, "expected": expected}


def v2_config(model, stages, **tf_options):
    return tf_config(model["path"], stages, engine_major=2, **tf_options)


def run(handle, stage_index, values=VALUES):
    return orlith.sdk_process(handle, stage_index, *values.values())


@pytest.mark.parametrize("saved_model_options", [None, {"use": 1, "tags": ["serve"]}])
def test_signature_outputs_in_configured_order_on_several_stages(saved_model, engine, logs,
                                                                 saved_model_options):
    stages = [stage(INPUTS, outputs("twice", "missing", "sum", "prod")), stage(INPUTS, outputs("prod"))]
    options = {"saved_model": saved_model_options} if saved_model_options else {}
    handle = engine(v2_config(saved_model, stages, **options))
    out, _ = logs()
    assert handle != 0, out
    expected = saved_model["expected"]

    status, result = run(handle, 0)
    assert status == 0 and isinstance(result, list) and len(result) == 4
    assert result[1] is None  # a name the signature does not return
    for got, name in zip([result[0], result[2], result[3]], ["twice", "sum", "prod"]):
        assert got.dtype == expected[name].dtype
        np.testing.assert_array_equal(got.numpy(), expected[name])

    # Arrays work as well as lists; a second stage picks other outputs of the same signature.
    arrays = {name: np.asarray(value, dtype=DTYPES[name]) for name, value in VALUES.items()}
    status, (prod,) = run(handle, 1, arrays)
    assert status == 0
    np.testing.assert_array_equal(prod.numpy(), expected["prod"])


def test_configured_names_the_signature_lacks_are_warned_at_creation(saved_model, engine, logs):
    misspelled = [("i3" if name == "i32" else name, dtype, shape) for name, dtype, shape in INPUTS]
    stages = [stage(misspelled, outputs("twice", "missing")), stage(INPUTS, outputs("prod"))]
    logs()
    handle = engine(v2_config(saved_model, stages))
    out, _ = logs()
    assert handle != 0, out  # creation is not refused for it
    assert [line for line in out.splitlines() if line.startswith("VEXA Warn: \t")] == [
        "VEXA Warn: \tC_tf_v2_resource::OnCreate stage 0 input i3 is not in the model, "
        "whose inputs are: f32, f64, i32, i64",
        "VEXA Warn: \tC_tf_v2_resource::OnCreate stage 0 output missing is not in the model, "
        "whose outputs are: prod, sum, twice"]
    assert run(handle, 1)[0] == 0


def test_stage_without_inputs(saved_model, engine):
    handle = engine(v2_config(saved_model, [stage([], outputs("k"))],
                              saved_model={"use": 1, "signature_key": "fixed"}))
    assert handle != 0
    status, (k,) = orlith.sdk_process(handle, 0)
    assert status == 0
    np.testing.assert_array_equal(k.numpy(), saved_model["expected"]["k"])


def test_process_refusals_and_failing_calls_leave_the_engine_usable(saved_model, engine, logs):
    handle = engine(v2_config(saved_model, [stage(INPUTS, outputs("sum"))]))
    logs()
    assert orlith.sdk_process(handle, 1, *VALUES.values()) == (-1, None)
    assert orlith.sdk_process(handle, -2) == (-1, None)
    assert orlith.sdk_process(handle, 0, [1], [2], [3.0]) == (-1, None)
    out, _ = logs()
    assert "VEXA Error: \tC_tf_v2_resource::OnProcess bad input stage 1\n" in out
    assert "VEXA Error: \tC_tf_v2_resource::OnProcess bad input stage -2\n" in out
    assert "VEXA Error: \tC_tf_v2_resource::OnProcess bad input num, graph num: 4 , input_num: 3\n" in out

    # An input that cannot become a constant of its type, then inputs the model cannot add up.
    assert run(handle, 0, dict(VALUES, i64=["not a number"]))[0] == -1
    _, err = logs()
    assert "Error" in err
    assert run(handle, 0, dict(VALUES, f64=[0.1, 0.2]))[0] == -1
    _, err = logs()
    assert "Incompatible shapes" in err

    status, (total,) = run(handle, 0)
    assert status == 0
    np.testing.assert_array_equal(total.numpy(), saved_model["expected"]["sum"])


def test_saved_models_that_do_not_load(saved_model, engine, logs, tmp_path):
    name = "C_tf_v2_resource::load_graph_by_saved_model_pb_v2"
    failed = "VEXA Debug: \tC_tf_v2_resource::OnCreate load_graph_by_saved_model_pb_v2 failed\n"
    stages = [stage(INPUTS, outputs("sum"))]

    assert engine(v2_config(saved_model, stages, saved_model={"use": 1, "signature_key": "nope"})) == 0
    out, err = logs()
    # The framework's reason follows the step's own line.
    assert re.search(f"VEXA Error: \t{name} infer_func load failed\nVEXA Error: \t[^\n]*nope[^\n]*\n"
                     + re.escape(failed), out), out
    assert "nope" in err

    for path, tags in [(tmp_path / "missing", None), (saved_model["path"], ["train"])]:
        config = tf_config(path, stages, engine_major=2)
        if tags:
            config["tf"]["saved_model"] = {"use": 1, "tags": tags}
        assert engine(config) == 0
        out, _ = logs()
        assert f"VEXA Error: \tmodel dir {path}\nVEXA Error: \t{name} saved_model.load failed !!\n" in out
        assert failed in out


@pytest.fixture
def restore_runtime_options():
    jit, soft = tf.config.optimizer.get_jit(), tf.config.get_soft_device_placement()
    yield
    tf.config.optimizer.set_jit(jit == "autoclustering")
    tf.config.set_soft_device_placement(soft)


@pytest.mark.parametrize("device_id, jit_level, applied", [(0, 2, True), (0, 0, True), (-1, 1, False)])
def test_runtime_options_from_the_session_options(saved_model, engine, logs, restore_runtime_options,
                                                  device_id, jit_level, applied):
    tf.config.optimizer.set_jit(False)
    tf.config.set_soft_device_placement(True)
    options = {"graph_options": {"optimizer_options": {"global_jit_level": jit_level}},
               "allow_soft_placement": False, "gpu_options": {"allow_growth": True}}
    handle = engine(tf_config(saved_model["path"], [stage(INPUTS, outputs("sum"))], engine_major=2,
                              device_id=device_id, ConfigProto=options))
    out, _ = logs()
    assert handle != 0, out
    jit_on = applied and jit_level > 0
    assert (f"VEXA Debug: \tset_jit {jit_level}\n" in out) == jit_on
    assert ("VEXA Debug: \tset_soft_device_placement 0\n" in out) == applied
    assert (tf.config.optimizer.get_jit() == "autoclustering") == jit_on
    assert tf.config.get_soft_device_placement() == (not applied)
    # Memory growth needs a GPU; with none listed it is left alone. The model still runs.
    assert run(handle, 0)[0] == 0


def test_runtime_option_that_is_no_integer(saved_model, engine, logs):
    options = {"graph_options": {"optimizer_options": {"global_jit_level": "high"}}}
    assert engine(tf_config(saved_model["path"], [stage(INPUTS, outputs("sum"))], engine_major=2,
                            device_id=0, ConfigProto=options)) == 0
    out, _ = logs()
    assert "VEXA Error: \tC_tf_v2_resource::OnLoad except " in out

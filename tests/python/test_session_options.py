"""The "session_options" mapping of the "onnx" section (engine 1) and of the "trt" section (the
zorrin plug-in, engine 2): set on the session before it is made, refused by name when wrong.

onnxruntime itself reads the options back: at log severity 0 it prints the session's options
("Session Options { ... }") on standard error when the session is made."""
import re

import numpy as np
import pytest

import orlith
from support import make_add_model, make_onnx_model, onnx_config, run_python

ENGINES = {1: "onnx", 2: "trt"}
BATCH = 4


def add_config(model_dir, kind, session_options):
    """c = a + b over [N, 3], through the engine's section with these options."""
    stages = [([("a", "float32", [BATCH, 3]), ("b", "float32", [BATCH, 3])],
               [("c", "float32", [BATCH, 3])])]
    section = {"session_options": session_options}
    return onnx_config(model_dir, stages, engine=kind, **{ENGINES[kind]: section})


def run_once(handle):
    a = np.arange(2 * 3, dtype=np.float32).reshape(2, 3)
    status, (c,) = orlith.sdk_process(handle, 0, a, a)
    assert status == 0
    np.testing.assert_array_equal(c, a + a)


def traced_options(stderr):
    """The options onnxruntime reports for the sessions made, one text each."""
    return re.findall(r"Session Options \{(.*)\}", stderr)


@pytest.mark.parametrize("kind", ENGINES)
@pytest.mark.parametrize("options, traced", [
    ({"intra_op_num_threads": 3}, "intra_op_param:OrtThreadPoolParams { thread_pool_size: 3 "),
    ({"execution_mode": "ORT_PARALLEL", "inter_op_num_threads": 2},
     "inter_op_param:OrtThreadPoolParams { thread_pool_size: 2 "),
    ({"execution_mode": "ORT_PARALLEL"}, "execution_mode:1 "),
    ({"graph_optimization_level": "ORT_ENABLE_BASIC"}, "graph_optimization_level:1 "),
    ({"graph_optimization_level": "ORT_DISABLE_ALL"}, "graph_optimization_level:0 "),
    ({"enable_cpu_mem_arena": False}, "enable_cpu_mem_arena:0 "),
    ({"enable_mem_pattern": 0}, "enable_mem_pattern:0 "),
    ({"use_deterministic_compute": True}, "use_deterministic_compute:1 "),
    ({"logid": "ocr-pipeline"}, "session_logid:ocr-pipeline "),
    ({"config_entries": {"session.intra_op.allow_spinning": "0"}},
     "config_options: {   session.intra_op.allow_spinning: 0 }"),
])
def test_each_option_reaches_the_session(kind, options, traced, add_model, engine, logs):
    handle = engine(add_config(add_model, kind, {"log_severity_level": 0, **options}))
    assert handle
    run_once(handle)
    _, err = logs()
    sessions = traced_options(err)
    assert len(sessions) == 1, err[-2000:]
    assert traced in sessions[0] + " "
    assert "session_log_severity_level:0 " in sessions[0]


@pytest.mark.parametrize("kind", ENGINES)
def test_profiling_writes_the_profile_under_the_prefix(kind, add_model, tmp_path):
    prefix = tmp_path / "profiles" / "run"
    prefix.parent.mkdir()
    handle = orlith.sdk_new(add_config(add_model, kind, {"enable_profiling": True,
                                                         "profile_file_prefix": str(prefix)}))
    assert handle
    run_once(handle)
    orlith.sdk_delete(handle)  # the session writes its profile when it ends
    profiles = list(prefix.parent.glob("run*.json"))
    assert len(profiles) == 1
    assert '"model_run"' in profiles[0].read_text()


@pytest.mark.parametrize("kind", ENGINES)
def test_optimized_model_is_written_at_the_configured_level(kind, tmp_path, engine):
    """y = x + 2 * 3: basic optimisation folds the constant product, none keeps it."""
    import onnx
    from onnx import helper, numpy_helper
    model = make_onnx_model(tmp_path / "fold.onnx",
                            [helper.make_node("Mul", ["two", "three"], ["six"]),
                             helper.make_node("Add", ["x", "six"], ["y"])],
                            [("x", np.float32, [None, 3])], [("y", np.float32, [None, 3])],
                            [numpy_helper.from_array(np.full(3, 2, np.float32), "two"),
                             numpy_helper.from_array(np.full(3, 3, np.float32), "three")])
    operators = {}
    for level in ("ORT_DISABLE_ALL", "ORT_ENABLE_BASIC"):
        written = tmp_path / f"{level}.onnx"
        stages = [([("x", "float32", [BATCH, 3])], [("y", "float32", [BATCH, 3])])]
        section = {"session_options": {"graph_optimization_level": level,
                                       "optimized_model_filepath": str(written)}}
        assert engine(onnx_config(model, stages, engine=kind, **{ENGINES[kind]: section}))
        operators[level] = sorted(node.op_type for node in onnx.load(str(written)).graph.node)
    assert operators == {"ORT_DISABLE_ALL": ["Add", "Mul"], "ORT_ENABLE_BASIC": ["Add"]}


@pytest.mark.parametrize("kind", ENGINES)
@pytest.mark.parametrize("options, message", [
    ({"intra_op_threads": 2}, 'session_options: unknown option "intra_op_threads"'),
    ({"add_session_config_entry": "x"}, 'session_options: unknown option "add_session_config_entry"'),
    ({"intra_op_num_threads": "four"},
     "session_options: bad value 'four' for \"intra_op_num_threads\", expected int (TypeError)"),
    ({"enable_cpu_mem_arena": "off"},
     "session_options: bad value 'off' for \"enable_cpu_mem_arena\", expected bool (TypeError)"),
    ({"graph_optimization_level": "ORT_FASTEST"},
     "session_options: bad value 'ORT_FASTEST' for \"graph_optimization_level\", expected one of "
     "ORT_DISABLE_ALL, ORT_ENABLE_BASIC, ORT_ENABLE_EXTENDED, ORT_ENABLE_LAYOUT, ORT_ENABLE_ALL"),
    ({"execution_mode": 1},
     "session_options: bad value 1 for \"execution_mode\", expected ExecutionMode (TypeError)"),
    ([("intra_op_num_threads", 1)], "session_options must be a mapping of option names to values"),
    ({3: 1}, "session_options: the option name 3 is not a text"),
    ({"config_entries": [("session.intra_op.allow_spinning", "0")]},
     'session_options: "config_entries" must be a mapping of texts to texts, not '
     "[('session.intra_op.allow_spinning', '0')]"),
    ({"config_entries": "session.intra_op.allow_spinning=0"},
     'session_options: "config_entries" must be a mapping of texts to texts, not '),
    ({"config_entries": {"session.intra_op.allow_spinning": 0}},
     "session_options: bad entry 'session.intra_op.allow_spinning': 0 in \"config_entries\", "
     "expected texts"),
    ({"config_entries": {b"session.intra_op.allow_spinning": "0"}},
     "session_options: bad entry b'session.intra_op.allow_spinning': '0' in \"config_entries\", "
     "expected texts"),
    ({"config_entries": {"": "0"}},  # onnxruntime's own refusal, with its reason
     "session_options: entry '' in \"config_entries\" refused: Config key is empty or longer "
     "than maximum length"),
])
def test_a_refused_option_ends_creation_naming_it(kind, options, message, add_model, engine, logs):
    # The valid option first: the refused one is named whatever its place.
    mapping = dict([("log_severity_level", 3)] + list(options.items())) \
        if isinstance(options, dict) else options
    assert engine(add_config(add_model, kind, mapping)) == 0
    out, _ = logs()
    errors = [line for line in out.splitlines() if line.startswith("VEXA Error:")]
    assert any(message in line for line in errors), out


@pytest.mark.parametrize("kind", ENGINES)
@pytest.mark.parametrize("entries, written_as", [({}, "onnx"),
                                                 ({"session.save_model_format": "ORT"}, "ort")])
def test_config_entries_change_what_the_session_does(kind, entries, written_as, add_model,
                                                     tmp_path, engine):
    """An entry with an effect that shows: the optimised model is saved in onnxruntime's own
    format (its file identifier "ORTM") instead of ONNX, and the engine still runs exactly."""
    written = tmp_path / "optimised"
    handle = engine(add_config(add_model, kind, {"optimized_model_filepath": str(written),
                                                 "config_entries": entries}))
    assert handle
    run_once(handle)
    ort_format = written.read_bytes()[4:8] == b"ORTM"
    assert ort_format == (written_as == "ort")


def test_options_are_given_by_text_from_a_c_host_configuration(add_model, engine, logs):
    """What a C or Java host writes: the configuration is a Python expression, enumerations by
    name; the same text works for both sections."""
    config = add_config(add_model, 1, {"graph_optimization_level": "ORT_ENABLE_EXTENDED",
                                       "log_severity_level": 0})
    handle = engine(eval(repr(config)))
    assert handle
    _, err = logs()
    assert "graph_optimization_level:2 " in traced_options(err)[0]


@pytest.mark.parametrize("kind", ENGINES)
@pytest.mark.parametrize("none", [{}, None])
def test_without_options_the_session_keeps_the_defaults(kind, none, add_model, engine, logs):
    config = add_config(add_model, kind, none)
    assert engine(config)
    config[ENGINES[kind]] = {}
    handle = engine(config)
    run_once(handle)
    assert "session_options" not in logs()[0]


def test_the_plugin_hand_over_is_left_empty(add_model, engine):
    """Options left for one creation never reach a later one: refused or taken, none stay."""
    import zorrin
    assert engine(add_config(add_model, 2, {"intra_op_num_threads": 2}))
    assert not engine(add_config(add_model, 2, {"intra_op_num_threads": 2, "bad": 1}))
    assert zorrin._session_options == {}


STAND_IN = '''
import os
__version__ = os.environ["STAND_IN_VERSION"]
made = []

class SessionOptions:
    intra_op_num_threads = property(lambda self: self.__dict__.get("threads", 0),
                                    lambda self, value: self.__dict__.update(threads=int(value)))

class InferenceSession:
    def __init__(self, **kwargs):
        options = kwargs.get("sess_options")
        made.append([sorted(kwargs), options.intra_op_num_threads if options else None])
    def run(self, fetches, feeds):
        return [feeds[name] for name in fetches]
'''


@pytest.mark.parametrize("version, arguments", [
    ("1.8.0", ["path_or_bytes", "sess_options"]),
    ("1.9.0", ["path_or_bytes", "provider_options", "providers", "sess_options"]),
])
def test_both_session_builders_pass_the_options(tmp_path, version, arguments):
    """onnxruntime 1.8 and earlier is built another way (providers set afterwards); no such
    release installs here, so a stand-in package records what the session was given."""
    (tmp_path / "onnxruntime").mkdir()
    (tmp_path / "onnxruntime" / "__init__.py").write_text(STAND_IN)
    (tmp_path / "model.onnx").write_bytes(b"model")
    code = f'''
        import orlith, onnxruntime
        config = {{"model_dir": "{tmp_path / 'model.onnx'}", "engine": 1, "device_id": -1,
                   "onnx": {{"session_options": {{"intra_op_num_threads": 2}}}},
                   "graph": [{{"input": [{{"node": "y"}}], "output": [{{"node": "y"}}]}}]}}
        assert orlith.sdk_new(config) > 0
        print("MADE", onnxruntime.made)
    '''
    done = run_python(code, path_first=tmp_path, env_extra={"STAND_IN_VERSION": version})
    assert f"MADE [[{arguments!r}, 2]]" in done.stdout, done.stdout + done.stderr

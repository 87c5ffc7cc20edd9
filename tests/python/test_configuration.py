"""Top-level keys, the graph, aes and backend sections, read through engine creation.

An unsupported engine number is refused only after the aes and graph sections were parsed, so
engine 4 exercises the parsers without any backend.
"""
import os
import shutil
import subprocess

import numpy as np
import pytest

import orlith
from support import encrypt, onnx_config, project_version, run_python

VERSION_LINE = f"VEXA Info: \tvexa version: {project_version()}\n"
STAGE = {"input": [{"node": "x", "dtype": "float32", "shape": [None, 3]}],
         "output": [{"node": "y", "dtype": "float32"}]}


def config(**extra):
    base = {"model_dir": "/nonexistent/model", "engine": 4, "graph": [STAGE]}
    base.update(extra)
    return {k: v for k, v in base.items() if v is not ...}


def create(logs, cfg):
    handle = orlith.sdk_new(cfg)
    out, _ = logs()
    return handle, out


def test_missing_model_dir_raises_key_error():
    with pytest.raises(KeyError, match="model_dir"):
        orlith.sdk_new({"graph": [STAGE]})


def test_defaults_select_tensorflow_then_the_missing_tf_section_refuses(logs):
    handle, out = create(logs, {"model_dir": "m", "graph": [STAGE]})
    assert handle == 0
    assert "VEXA Error: \tvexa_py::Parse_tf_config config missing tf\n" in out
    assert "VEXA Debug" not in out  # creation sets the level to 8


def test_unsupported_engine_and_the_closing_debug_line(logs):
    handle, out = create(logs, config(log_level=16))
    assert handle == 0
    assert out.endswith("VEXA Error: \tengine_type 4 no support\nVEXA Debug: \tvexa_py::sdk_new 0\n")
    assert "VEXA Debug: \tvexa_py::Parse_graph_config...\n" in out
    # The version line still obeys the level in force before the call; nothing follows it.
    assert create(logs, config(log_level=0)) == (0, VERSION_LINE)


def test_log_level_minus_one_silences_everything_and_stays(logs):
    assert create(logs, config(log_level=-1)) == (0, "")
    # The next creation's version line obeys the level left by the previous one.
    handle, out = create(logs, config())
    assert not out.startswith("VEXA Info: \tvexa version")
    assert "engine_type 4 no support" in out
    handle, out = create(logs, config())
    assert out.startswith(VERSION_LINE)


@pytest.mark.parametrize("key,value", [("engine", 1.0), ("engine", "1"), ("device_id", 2**31),
                                       ("log_level", [8])])
def test_integer_keys_refuse_what_does_not_convert(key, value):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        orlith.sdk_new(config(**{key: value}))


def test_model_dir_as_number_and_engine_true(logs):
    handle, out = create(logs, config(model_dir=5, engine=True, device_id=-3))
    assert handle == 0
    assert "model_dir 5,engine 1,engine_major 1,device_id=-3,ase.use=0\n" in out
    assert "VEXA Error: \treadfile 5 failed\n" in out


def test_keys_are_matched_exactly(logs):
    handle, out = create(logs, {"model_dir": "m", "Engine": 4, "graph": [STAGE]})
    assert "config missing tf" in out


# ---- graph section ---------------------------------------------------------------------------

def test_graph_log_lines_shapes_and_types(logs):
    stage = {"input": [{"node": 5, "dtype": "float32", "data_type": "int32",
                        "shape": [None, 224, 224, 3]},
                       {"node": "b", "data_type": "ULONG", "shape": (True, 2)},
                       {"node": "c"}],
             "output": [{"node": "y", "dtype": "double"}]}
    handle, out = create(logs, config(graph=[stage, STAGE]))
    assert handle == 0
    assert ("VEXA Info: \tparsing graph info...\nVEXA Info: \tsub_graph 0:\n"
            "VEXA Info: \tinput 0 node 5 , float32 , shape: (-1,224,224,3)\n"
            "VEXA Info: \tinput 1 node b , uint32 , shape: (1,2)\n"
            "VEXA Info: \tinput 2 node c , int64 , shape: ()\n"
            "VEXA Info: \toutput 0 node y , float64 , shape: ()\n"
            "VEXA Info: \tsub_graph 1:\n") in out
    assert "no support and set to int64" not in out


def test_unknown_type_name_warns_and_falls_back(logs):
    stage = {"input": [{"node": "x", "dtype": "int4"}], "output": [{"node": "y"}]}
    handle, out = create(logs, config(graph=[stage]))
    assert ("VEXA Warn: \tGet_dtype_from_string get a dtype int4 no support and set to int64\n"
            "VEXA Info: \tsupport int int32") in out
    assert "input 0 node x , int64 , shape: ()" in out


def test_type_names_fold_ascii_case_whatever_the_locale(tmp_path):
    """The interpreter takes its character classes from the environment; in a Turkish single-byte
    locale the C library lower-cases "I" to a dotless i, so folding by locale misses "INT32"."""
    if not shutil.which("localedef"):
        pytest.skip("localedef is not installed")
    made = subprocess.run(["localedef", "-i", "tr_TR", "-f", "ISO-8859-9",
                           str(tmp_path / "tr_TR.ISO-8859-9")], capture_output=True)
    if not (tmp_path / "tr_TR.ISO-8859-9").exists():
        pytest.skip(f"the tr_TR locale cannot be built here: {made.stderr!r}")
    done = run_python("""
        import locale, orlith
        assert locale.setlocale(locale.LC_CTYPE) == "tr_TR.ISO-8859-9"
        stage = {"input": [{"node": "x", "dtype": "INT32"}], "output": [{"node": "y", "dtype": "FLOAT"}]}
        orlith.sdk_new({"model_dir": "m", "engine": 4, "graph": [stage]})
        """, env_extra={"LOCPATH": str(tmp_path), "LC_ALL": "tr_TR.ISO-8859-9"})
    assert done.returncode == 0, done.stderr
    assert "input 0 node x , int32 , shape: ()\n" in done.stdout
    assert "output 0 node y , float32 , shape: ()\n" in done.stdout
    assert "Get_dtype_from_string" not in done.stdout


@pytest.mark.parametrize("graph", [[], (), (STAGE,), [[("input", []), ("output", STAGE["output"])]],
                                   [{"input": [], "output": STAGE["output"]}]])
def test_accepted_graph_forms(graph, logs):
    handle, out = create(logs, config(graph=graph))
    assert "parsing graph info...\n" in out
    assert "engine_type 4 no support" in out  # parsing went through


def test_refused_graphs(logs):
    handle, out = create(logs, config(graph=...))
    assert "VEXA Error: \tvexa_py::Parse_graph_config config missing graph\n" in out
    assert "engine_type" not in out
    bad = [STAGE, {"input": STAGE["input"], "output": []}]
    handle, out = create(logs, config(graph=bad))
    assert handle == 0
    assert "VEXA Error: \tParse_graph_config graph input ,output config is not right\n" in out
    assert "engine_type" not in out


@pytest.mark.parametrize("graph,error", [
    ([{"output": STAGE["output"]}], KeyError),
    ([{"input": [], "output": [{"dtype": "float"}]}], KeyError),
    ([{"input": [{"node": "x", "shape": [2.0]}], "output": STAGE["output"]}], RuntimeError),
    ([{"input": [{"node": "x", "shape": ["2"]}], "output": STAGE["output"]}], RuntimeError),
    ([{"input": [{"node": "x", "shape": 3}], "output": STAGE["output"]}], TypeError),
    (5, TypeError),
    ([5], TypeError),
])
def test_graph_errors_raise(graph, error):
    with pytest.raises(error):
        orlith.sdk_new(config(graph=graph))


# ---- aes section -----------------------------------------------------------------------------

KEY, IV = bytes(range(16)), bytes(range(16, 32))


@pytest.mark.parametrize("aes,use", [
    ({}, 0), ({"use": 0}, 0), ({"use": 1, "enable": 0}, 0), ({"use": 1, "enable": 0, "key": "x"}, 0),
    ({"use": 2, "key": KEY, "iv": IV}, 1), ({"enable": True, "key": KEY, "iv": IV}, 1),
])
def test_aes_switch(aes, use, logs):
    handle, out = create(logs, config(engine=1, aes=aes))
    assert f"ase.use={use}\n" in out


def test_aes_refusals(logs):
    handle, out = create(logs, config(aes={"use": 1, "key": KEY, "iv": IV[:15]}))
    assert handle == 0
    assert "VEXA Error: \tvexa_py::Parse_aes_config the dim of aes key or iv must 16\n" in out
    assert "parsing graph info" not in out  # the aes section comes first
    with pytest.raises(TypeError, match="Object of type 'str' is not an instance of 'bytes'"):
        orlith.sdk_new(config(aes={"use": 1, "key": "k" * 16, "iv": IV}))
    with pytest.raises(TypeError, match="bytearray"):
        orlith.sdk_new(config(aes={"use": 1, "key": KEY, "iv": bytearray(IV)}))
    with pytest.raises(KeyError, match="iv"):
        orlith.sdk_new(config(aes={"use": 1, "key": KEY}))
    with pytest.raises(RuntimeError):
        orlith.sdk_new(config(aes={"use": 1.0}))


def key_file(path, mode=0o600, text=None):
    """A key file as `orlith keygen` writes it (with a comment and blanks), of the given mode."""
    path.write_text(text if text is not None else f"# the model's key\n{KEY.hex()}\n\n  {IV.hex()}\n")
    path.chmod(mode)
    return str(path)


def test_key_file_decrypts_the_model(tmp_path, add_model, engine):
    encrypted = tmp_path / "add.onnx.aes"
    encrypted.write_bytes(encrypt(open(add_model, "rb").read(), KEY, IV))
    handle = engine(onnx_config(encrypted, [([("a", "float32", [None, 3]), ("b", "float32", [None, 3])],
                                             [("c", "float32", [None, 3])])],
                                aes={"use": 1, "key_file": key_file(tmp_path / "model.key")}))
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    status, (c,) = orlith.sdk_process(handle, 0, a, a)
    assert status == 0 and (c == a + a).all()


@pytest.mark.parametrize("make, line", [
    (lambda p: key_file(p, 0o644),
     "{p} may be read by its group or others (mode 0644): a key file must be readable by its owner "
     "alone (chmod 600 {p})"),
    (lambda p: key_file(p, 0o640),
     "{p} may be read by its group or others (mode 0640): a key file must be readable by its owner "
     "alone (chmod 600 {p})"),
    (lambda p: os.mkfifo(p, 0o600) or str(p), "{p} is not a regular file"),  # and nothing blocks
    (lambda p: str(p), "{p} cannot be read , No such file or directory"),
    (lambda p: key_file(p, text=KEY.hex() + "\n"),
     "{p}: expected a key and an IV of 32 hex digits each, found 32 digits"),
    (lambda p: key_file(p, text=KEY.hex() + "\n" + "zz" * 16 + "\n"), "{p} is not a key file: not hex digits"),
])
def test_key_file_refusals(tmp_path, logs, make, line):
    path = make(tmp_path / "model.key")
    handle, out = create(logs, config(aes={"use": 1, "key_file": path}))
    assert handle == 0
    assert f"VEXA Error: \tvexa_py::Parse_aes_config key_file {line.format(p=path)}\n" in out


def test_key_file_beside_key_or_iv_is_refused(tmp_path, logs):
    path = key_file(tmp_path / "model.key")
    for aes in ({"key_file": path, "key": KEY, "iv": IV}, {"key_file": path, "iv": IV}):
        handle, out = create(logs, config(aes=dict(aes, use=1)))
        assert handle == 0
        assert ("VEXA Error: \tvexa_py::Parse_aes_config the aes section gives both key_file and "
                "key/iv: give one of them\n") in out
    # Switched off, the section is not read at all.
    handle, out = create(logs, config(aes={"use": 0, "key_file": "/nonexistent"}))
    assert "engine_type 4 no support" in out and "key_file" not in out


# ---- onnx, trt and fasttext sections -----------------------------------------------------------

@pytest.mark.parametrize("section,major", [(..., 1), ({"engine_major": 3}, 3),
                                           ({"engine_major": 3, "engine_version": 5}, 5)])
def test_onnx_section_versions(section, major, logs):
    handle, out = create(logs, config(engine=1, onnx=section))
    assert f"engine 1,engine_major {major}," in out


@pytest.mark.parametrize("section,major", [(..., 8), ({"engine_major": 7}, 7),
                                           ({"engine_major": 8, "engine_minor": 3}, 8)])
def test_trt_section_accepted(section, major, logs):
    handle, out = create(logs, config(engine=2, trt=section))
    assert f"engine 2,engine_major {major}," in out


def test_trt_section_refusals(logs):
    handle, out = create(logs, config(engine=2, trt={"engine_major": 6, "enable_graph": 1}))
    assert handle == 0
    assert "VEXA Error: \tvexa_py::Parse_trt_config tensorrt engine_version only support 7 8\n" in out
    assert "engine 2,engine_major" not in out
    for bad in ({"engine_major": 7.5}, {"engine_minor": "0"}):
        with pytest.raises(RuntimeError, match="Unable to cast"):
            orlith.sdk_new(config(engine=2, trt=bad))


def test_fasttext_section_conversions(logs):
    handle, out = create(logs, config(engine=3, fasttext={"engine_version": 2, "threshold": 1,
                                                          "k": True}))
    assert "engine 3,engine_major 2," in out
    for bad in ({"threshold": "0.5"}, {"k": 5.0}):
        with pytest.raises(RuntimeError, match="Unable to cast"):
            orlith.sdk_new(config(engine=3, fasttext=bad))

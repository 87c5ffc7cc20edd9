"""Version dispatch of the ONNX Runtime engine: provider lists and device selection for releases
that cannot be installed here, shown against a stand-in onnxruntime package in a subprocess."""
import json
import textwrap

import pytest

from support import run_python

STAND_IN = '''
import os
calls = []

class _Unprintable:
    def __str__(self):
        raise ValueError("no version text")

__version__ = os.environ["STAND_IN_VERSION"]
if __version__ == "unprintable":
    __version__ = _Unprintable()

class _Node:
    def __init__(self, name):
        self.name, self.type, self.shape = name, "tensor(float)", [None, 3]

class InferenceSession:
    def __init__(self, *args, **kwargs):
        calls.append(["init", sorted(kwargs), kwargs.get("providers"), kwargs.get("provider_options")])
        if os.environ.get("STAND_IN_BROKEN") == "init":
            raise RuntimeError("stand-in refuses the model")
    def get_inputs(self):
        return [_Node("x")]
    def get_outputs(self):
        return [_Node("y")]
    def run(self, fetches, feeds):
        return [feeds[name] for name in fetches]

if os.environ.get("STAND_IN_SET_PROVIDERS") == "1":
    def set_providers(self, *args):
        calls.append(["set_providers"] + [list(a) for a in args])
    InferenceSession.set_providers = set_providers
if os.environ.get("STAND_IN_BROKEN") == "no_listing":
    del InferenceSession.get_inputs, InferenceSession.get_outputs
if os.environ.get("STAND_IN_BROKEN") == "no_run":
    del InferenceSession.run
'''

DRIVER = '''
import ctypes, json, sys
import orlith
with open(sys.argv[0] if False else "{model}", "wb") as f:
    f.write(b"model")
config = {{"model_dir": "{model}", "engine": 1, "device_id": {device}, "onnx": {{"tensorrt": {trt}}},
          "graph": [{{"input": [{{"node": "y"}}], "output": [{{"node": "y"}}]}}]}}
handle = orlith.sdk_new(config)
import onnxruntime
ok = handle > 0 and orlith.sdk_process(handle, 0, 5)[1] == [5]
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
visible = libc.getenv(b"CUDA_VISIBLE_DEVICES")
libc.fflush(None)
print("RESULT" + json.dumps({{"handle": handle > 0, "ok": ok, "calls": onnxruntime.calls,
                             "visible": visible.decode() if visible else None}}))
'''


@pytest.fixture
def stand_in(tmp_path):
    package = tmp_path / "onnxruntime"
    package.mkdir()
    (package / "__init__.py").write_text(STAND_IN)
    return tmp_path


def dispatch(stand_in, version, device, trt=1, set_providers=True, broken=""):
    code = DRIVER.format(model=stand_in / "model.onnx", device=device, trt=trt)
    done = run_python(code, path_first=stand_in, env_extra={
        "STAND_IN_VERSION": version, "STAND_IN_SET_PROVIDERS": "1" if set_providers else "0",
        "STAND_IN_BROKEN": broken})
    assert "RESULT" in done.stdout, done.stdout + done.stderr
    log, result = done.stdout.split("RESULT")
    return json.loads(result), log, done.stderr


CPU, CUDA, TRT = "CPUExecutionProvider", "CUDAExecutionProvider", "TensorrtExecutionProvider"
EX_KEYS = ["path_or_bytes", "provider_options", "providers"]


@pytest.mark.parametrize("version,device,trt,providers,options", [
    ("1.9.0", 0, 1, [TRT, CUDA, CPU], [{"device_id": 0}, {"device_id": 0}, {}]),
    ("2.0.1", 1, 0, [CUDA, CPU], [{"device_id": 1}, {}]),
    ("1.9.0", -1, 1, [CPU], [{}]),
    ("1.12.0", -2, 1, [CPU], [{}]),
])
def test_releases_after_1_8_choose_providers_at_construction(stand_in, version, device, trt,
                                                             providers, options):
    result, log, _ = dispatch(stand_in, version, device, trt)
    assert result["ok"]
    assert result["calls"] == [["init", EX_KEYS, providers, options]]
    assert "set device_id" not in log
    assert result["visible"] is None
    assert "VEXA Info: \tengine version " + version + "\n" in log


@pytest.mark.parametrize("version,device,expected,visible", [
    ("1.8.0", 0, [["set_providers", [CUDA, CPU], [{"device_id": 0}, {}]]], None),
    ("1.5.0", -1, [["set_providers", [CPU], [{}]]], None),
    ("1.6.0", -2, [], None),
    ("1.4.0", 0, [["set_providers", [CUDA, CPU]]], "0"),
    ("1.4.0", -1, [["set_providers", [CPU]]], "-1"),
    ("0.4.0", -2, [], "-2"),
    ("2.5", 0, [["set_providers", [CUDA, CPU], [{"device_id": 0}, {}]]], None),  # preset 1.8 stays
])
def test_releases_up_to_1_8_set_providers_on_the_session(stand_in, version, device, expected,
                                                          visible):
    result, log, _ = dispatch(stand_in, version, device)
    assert result["ok"]
    assert result["calls"] == [["init", ["path_or_bytes"], None, None]] + expected
    assert f"VEXA Info: \tset device_id {device}...\n" in log
    assert result["visible"] == visible
    assert (f"VEXA Info: \tset device_id {device}\n" in log) == (visible is not None)
    assert ("engine version" in log) == (version != "2.5")


def test_an_unreadable_version_is_reported_and_the_preset_kept(stand_in):
    result, log, _ = dispatch(stand_in, "unprintable", 0)
    assert result["ok"]
    assert "VEXA Error: \tParseEngineVersion except ValueError: no version text\n" in log
    assert result["calls"][0][1] == ["path_or_bytes"]  # preset 1.8: the session-then-providers builder


def test_a_session_without_set_providers_keeps_its_own(stand_in):
    result, log, _ = dispatch(stand_in, "1.7.0", 0, set_providers=False)
    assert result["ok"] and len(result["calls"]) == 1
    assert "set device_id" not in log


def test_session_failures(stand_in):
    result, log, err = dispatch(stand_in, "1.10.0", 0, broken="init")
    assert not result["handle"]
    assert "stand-in refuses the model" in err
    assert ("VEXA Error: \tC_onnx_resource::onnx_Session_ex InferenceSession init failed\n"
            "VEXA Error: \tonnx_Session failed\n") in log

    result, log, _ = dispatch(stand_in, "1.10.0", 0, broken="no_listing")
    assert result["ok"]  # the node listing is optional

    result, log, err = dispatch(stand_in, "1.10.0", 0, broken="no_run")
    assert not result["handle"]
    assert "VEXA Error: \tload_sub_func failed\n" in log and "AttributeError" in err


def test_a_failed_import_is_not_retried(tmp_path):
    package = tmp_path / "onnxruntime"
    package.mkdir()
    (package / "__init__.py").write_text(textwrap.dedent('''
        import os
        with open(os.environ["ATTEMPTS"], "a") as f:
            f.write("x")
        raise ImportError("stand-in cannot load")
    '''))
    attempts = tmp_path / "attempts"
    code = f'''
        import orlith
        config = {{"model_dir": "m", "engine": 1, "graph": []}}
        print(orlith.sdk_new(config), orlith.sdk_new(config))
    '''
    done = run_python(code, path_first=tmp_path, env_extra={"ATTEMPTS": str(attempts)})
    assert done.stdout.rstrip().endswith("0 0")
    assert done.stdout.count("VEXA Error: \tC_onnx_resource::OnLoad load onnxruntime failed\n") == 2
    assert done.stderr.count("ImportError: stand-in cannot load") == 1
    assert attempts.read_text() == "x"

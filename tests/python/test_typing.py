"""Types and help: the module's stub agrees with the installed module, the tools type-check
strictly against it, and every function documents its arguments, results and statuses."""
import pydoc
import subprocess
import sys

import pytest

import orlith

def mypy(tmp_path, *args):
    """Runs a mypy tool in tmp_path, where it keeps its cache."""
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, capture_output=True,
                          text=True, timeout=600)


def test_stub_matches_the_installed_module(tmp_path):
    done = mypy(tmp_path, "mypy.stubtest", "orlith")
    assert done.returncode == 0, done.stdout + done.stderr


def test_tools_type_check_strictly(tmp_path):
    # onnx, tensorflow and tqdm bring no type information of their own.
    done = mypy(tmp_path, "mypy", "--strict", "--ignore-missing-imports", "-p", "orlith_tools")
    assert done.returncode == 0, done.stdout + done.stderr


# What help() shows of each: the signature with the parameters' names, then the text.
SIGNATURES = {"sdk_init": "sdk_init()", "sdk_uninit": "sdk_uninit()",
              "sdk_new": "sdk_new(config: dict, /)", "sdk_delete": "sdk_delete(handle: object, /)",
              "sdk_process": "sdk_process(handle, stage, /, *inputs)",
              "sdk_version": "sdk_version()", "sdk_labels": "sdk_labels(handle: object, /)",
              "sdk_aes_encode_decode": "sdk_aes_encode_decode(request: dict, /)",
              "sealed_encode": "sealed_encode(data: bytes, key: bytes, iv: bytes, /, chunk_size",
              "sealed_decode": "sealed_decode(data: bytes, key: bytes, iv: bytes, /, name: str",
              "is_sealed": "is_sealed(head: bytes, /)",
              "sdk_stage_nodes": "sdk_stage_nodes(handle: object, /)",
              "sdk_last_error": "sdk_last_error()",
              "sdk_runner": "sdk_runner(handle: object, error_type: object, /)"}


@pytest.mark.parametrize("name", SIGNATURES)
def test_every_function_documents_itself(name):
    shown = pydoc.render_doc(getattr(orlith, name), renderer=pydoc.plaintext)
    assert SIGNATURES[name] in shown and "Returns" in shown, shown

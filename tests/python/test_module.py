"""The module surface: attributes, handles, refusals that need no backend."""
import pytest

import orlith
from support import project_version, stage


def test_attributes_and_versions():
    assert orlith.__doc__ == "orlith module"
    assert orlith.__version__ == project_version()
    assert orlith.sdk_version() == "03.2023"
    assert orlith.sdk_init() == 0


def test_functions_take_positional_arguments_only():
    with pytest.raises(TypeError):
        orlith.sdk_new(config={"model_dir": "x"})


def test_sdk_new_refuses_a_non_dict_before_logging(logs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        orlith.sdk_new([])
    out, _ = logs()
    assert out == ""


@pytest.mark.parametrize("function", [orlith.sdk_delete, orlith.sdk_labels])
@pytest.mark.parametrize("handle", [1.5, "7", None])
def test_unconvertible_handles_raise_the_conversion_error(function, handle):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        function(handle)


def test_sdk_process_unconvertible_handle_raises():
    with pytest.raises(RuntimeError, match="Unable to cast"):
        orlith.sdk_process("1", 0)


def test_zero_and_refused_handles(logs):
    assert orlith.sdk_delete(0) == -1
    assert orlith.sdk_labels(0) == []
    assert orlith.sdk_process(7) == (-1, None)       # too few arguments: nothing converted
    assert orlith.sdk_process() == (-1, None)
    assert orlith.sdk_process(0, 0, 1) == (-1, None)
    assert orlith.sdk_process(-5, 0, 1) == (-1, None)
    assert orlith.sdk_process(-5, "not converted") == (-1, None)
    out, _ = logs()
    assert out == ""


@pytest.mark.parametrize("handle", [1, True, 0x7FFF0000, 2**62])
def test_invented_handles_never_reach_memory(handle, logs):
    assert orlith.sdk_delete(handle) == -1
    assert orlith.sdk_labels(handle) == []
    assert orlith.sdk_process(handle, 0, 1.0) == (-1, None)
    out, _ = logs()
    assert f"vexa_py::sdk_delete bad handle {int(handle)}\n" in out
    assert f"vexa_py::sdk_process bad handle {int(handle)}\n" in out


def test_uninit_refuses_to_end_the_running_program(logs):
    assert orlith.sdk_uninit() == -1
    out, _ = logs()
    assert "VEXA Error: \tvexa_py::sdk_uninit refused" in out
    assert orlith.sdk_version() == "03.2023"  # the interpreter is still alive


def test_backends_list_matches_creation_and_the_tools(tmp_path, logs):
    from orlith_tools import backends as tool_backends
    backends = orlith.sdk_backends()
    numbers = [backend["engine"] for backend in backends]
    assert numbers == sorted(set(numbers)) == [0, 1, 2, 3]
    # The tools take every number, platform name and text backend from this list.
    assert [(b.engine, b.platform, b.section, b.takes_texts) for b in tool_backends.backends()] == [
        (b["engine"], b["platform"], b["section"], b["texts"]) for b in backends]
    assert tool_backends.platform_of(99) == "orlith" and not tool_backends.takes_texts(None)
    for backend in backends:
        assert set(backend["hosts"]) <= {"python", "c", "java"} and "python" in backend["hosts"]
        assert ("c" in backend["hosts"]) == (not backend["texts"])
        # Creation with the backend's number reads the section the list names.
        logs()
        config = {"model_dir": str(tmp_path / "missing"), "engine": backend["engine"],
                  "device_id": -1, "log_level": 16,
                  "graph": [stage([("x", "float32", [1])], [("y", "float32", [1])])]}
        assert orlith.sdk_new(config) == 0
        out, _ = logs()
        assert f"VEXA Debug: \tvexa_py::Parse_{backend['section']}_config...\n" in out
    assert orlith.sdk_new(dict(config, engine=max(numbers) + 1)) == 0
    assert f"engine_type {max(numbers) + 1} no support\n" in logs()[0]

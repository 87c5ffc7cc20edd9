"""What engines give back: creating and deleting an engine again and again leaves resident memory
and the open descriptors where they were, and process calls hold no reference to their inputs or
results once they return.

Each backend runs in a process of its own (support.in_subprocess), so the figures are that
backend's alone and TensorFlow's start-up is not counted against the others.
"""
import ctypes
import gc
import os
import sys

import numpy as np
import pytest
from onnx import helper, numpy_helper

import orlith
from support import (aes_section, encrypt_file, in_subprocess, make_fasttext_model, make_onnx_model,
                     onnx_config, stage)

CYCLES = {"onnx": 2000, "trt": 200, "fasttext": 200, "tf_v1": 200, "tf_v2": 200}
CALLS = 10_000
WIDTH = 128  # the weights: 64 KiB of float32, so that a lost copy of the model shows at once

_libc = ctypes.CDLL(None)


def resident():
    """Resident bytes now (not the peak), after handing freed heap back to the system."""
    gc.collect()
    _libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def descriptors():
    return sorted(os.listdir("/proc/self/fd"))


@pytest.fixture(scope="module")
def backend_models(tmp_path_factory):
    """backend -> (configuration, inputs of one call); models encrypted where the backend reads
    files, so the decryption buffers are counted too."""
    folder = tmp_path_factory.mktemp("resources")
    weights = np.linspace(-1, 1, WIDTH * WIDTH, dtype=np.float32).reshape(WIDTH, WIDTH)
    plain = make_onnx_model(folder / "dense.onnx", [helper.make_node("MatMul", ["x", "w"], ["y"])],
                            [("x", np.float32, ["N", WIDTH])], [("y", np.float32, ["N", WIDTH])],
                            [numpy_helper.from_array(weights, "w")])
    dense = encrypt_file(plain, folder / "dense.onnx.enc")
    x = np.ones((2, WIDTH), np.float32)
    nodes = [("x", "float32", [None, WIDTH])], [("y", "float32", [None, WIDTH])]

    built = {}

    def build(backend):
        if backend not in built:
            built[backend] = make(backend)
        return built[backend]

    def make(backend):
        if backend == "onnx":
            return onnx_config(dense, [nodes], log_level=-1, aes=aes_section()), (x,)
        if backend == "trt":
            return ({"model_dir": dense, "engine": 2, "device_id": -1, "log_level": -1, "aes": aes_section(),
                     "graph": [stage([("x", "float32", [4, WIDTH])], [("y", "float32", [4, WIDTH])])]}, (x,))
        if backend == "fasttext":
            model = encrypt_file(make_fasttext_model(folder, dim=16, bucket=4096), folder / "model.bin.enc")
            return ({"model_dir": model, "engine": 3, "log_level": -1, "aes": aes_section(),
                     "graph": [stage([("text", "str", [None])], [("out", "float32", [None, 16])])]},
                    (["ball goal team", "pizza soup"],))
        from tf_support import build_v1_models, build_v2_sum_model, tf_config, v1_stage_inputs, v1_stages
        if backend == "tf_v1":
            v1 = build_v1_models(folder)
            return (dict(tf_config(v1["encrypted"], v1_stages(), aes=aes_section()), log_level=-1),
                    tuple(v1_stage_inputs(0)))
        return (dict(tf_config(build_v2_sum_model(folder), [stage([("x", "float32", [None, 3])],
                                                              [("s", "float32", [None])])],
                               engine_major=2, saved_model={"use": 1}), log_level=-1),
                (np.ones((2, 3), np.float32),))
    return build


def cycles(config, count):
    for _ in range(count):
        handle = orlith.sdk_new(config)
        assert handle > 0
        assert orlith.sdk_delete(handle) == 0


# Growth allowed after the warm-up, over all cycles or calls: 8 MiB, 4 KiB a cycle for the 2,000
# ONNX engines. Measured on this machine, every backend stays under 1 MiB (the allocator's slack
# and the frameworks' caches settling); a lost model copy (64 KiB here, the fastText model
# 270 KiB), a lost session or graph passes the bound within the first 200 cycles.
GROWTH_BOUND = 8 << 20


@pytest.mark.slow
@in_subprocess()
@pytest.mark.parametrize("backend", list(CYCLES))
def test_create_delete_cycles_return_memory_and_descriptors(backend_models, backend):
    config, _ = backend_models(backend)
    total = CYCLES[backend]
    cycles(config, total // 10)  # warm-up: imports, first-use caches, the allocator's arenas
    memory, files = resident(), descriptors()
    step = max(1, total // 10)
    for done in range(step, total + 1, step):
        cycles(config, step)
        growth = resident() - memory
        # Checked as it goes, so that a leak fails early instead of taking the machine's memory.
        assert growth <= GROWTH_BOUND, f"{growth / 2**20:.1f} MiB more after {done} cycles"
    assert descriptors() == files
    print(f"{backend}: {total} cycles, resident growth {growth / 2**20:.2f} MiB, "
          f"{len(files)} descriptors before and after")


@pytest.mark.slow
@in_subprocess()
@pytest.mark.parametrize("backend", list(CYCLES))
def test_calls_hold_no_reference_to_inputs_or_results(backend_models, backend):
    config, inputs = backend_models(backend)
    handle = orlith.sdk_new(config)
    assert handle > 0
    try:
        before = [sys.getrefcount(value) for value in inputs]
        status, first = orlith.sdk_process(handle, 0, *inputs)
        assert status == 0
        first_counts = [sys.getrefcount(first)] + [sys.getrefcount(item) for item in first]
        del first
        memory = None
        for call in range(CALLS):
            if call == CALLS // 10:
                memory = resident()
            status, outputs = orlith.sdk_process(handle, 0, *inputs)
            assert status == 0
        assert [sys.getrefcount(value) for value in inputs] == before
        assert [sys.getrefcount(outputs)] + [sys.getrefcount(item) for item in outputs] == first_counts
        growth = resident() - memory
        assert growth <= GROWTH_BOUND, f"{growth / 2**20:.1f} MiB more over {CALLS} calls"
        print(f"{backend}: {CALLS} calls, resident growth {growth / 2**20:.2f} MiB")
    finally:
        assert orlith.sdk_delete(handle) == 0


@pytest.mark.slow
@in_subprocess()
def test_engine_runs_hold_no_reference_to_inputs_or_results(backend_models):
    """orlith_tools.Engine.run by name and by position, and its refusals: the library's own call
    holds each input for the call only, and results are the caller's alone."""
    from orlith_tools import Engine, EngineError
    config, (x,) = backend_models("onnx")
    with Engine(config) as engine:
        named, listed = {"x": x}, [x]
        before = [sys.getrefcount(value) for value in (x, named, listed)]
        first = engine.run(named)
        first_counts = [sys.getrefcount(first), sys.getrefcount(first["y"])]
        del first
        memory = None
        for call in range(CALLS):
            if call == CALLS // 10:
                memory = resident()
            outputs = engine.run(named)
            engine.run(listed)
            with pytest.raises(EngineError):
                engine.run({"x": x, "extra": x})
        assert [sys.getrefcount(value) for value in (x, named, listed)] == before
        assert [sys.getrefcount(outputs), sys.getrefcount(outputs["y"])] == first_counts
        growth = resident() - memory
        assert growth <= GROWTH_BOUND, f"{growth / 2**20:.1f} MiB more over {CALLS} calls"


# A million texts grow a fastText engine's workspace by about 90 MiB (labels) or 50 MiB
# (vectors of 4 values); what may stay after such a call is the allocator's slack.
LARGE_BATCH = 1_000_000
LARGE_CALL_KEPT = 8 << 20


@in_subprocess()
@pytest.mark.parametrize("predict_label", [1, 0])
def test_fasttext_engine_hands_back_a_large_calls_workspace(tmp_path, predict_label):
    config = {"model_dir": make_fasttext_model(tmp_path), "engine": 3, "log_level": -1,
              "fasttext": {"predict_label": predict_label, "k": 2},
              "graph": [stage([("text", "str", [None])], [("out", "float32", [None, 4])])]}
    small = ["ball goal team", "pizza soup"]
    # Built before the first figure: the texts are the caller's, not the engine's.
    large = [small[i % 2] for i in range(LARGE_BATCH)]
    handle = orlith.sdk_new(config)
    assert handle > 0
    try:
        status, expected = orlith.sdk_process(handle, 0, small)
        assert status == 0
        memory = resident()
        status, outputs = orlith.sdk_process(handle, 0, large)
        assert status == 0 and len(outputs[0]) == LARGE_BATCH
        assert [list(outputs[0][i]) for i in range(2)] == [list(row) for row in expected[0]]
        del outputs
        kept = resident() - memory
        # The small calls after it are unchanged by the release.
        status, again = orlith.sdk_process(handle, 0, small)
        assert status == 0 and [list(row) for row in again[0]] == [list(row) for row in expected[0]]
        assert kept <= LARGE_CALL_KEPT, f"{kept / 2**20:.1f} MiB kept after {LARGE_BATCH} texts"
        print(f"predict_label {predict_label}: {kept / 2**20:.2f} MiB kept after the large call")
    finally:
        assert orlith.sdk_delete(handle) == 0

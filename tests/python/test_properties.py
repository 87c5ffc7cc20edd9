"""Generated inputs for every entry point: whatever a caller passes, the outcome is a handle, 0,
-1, a status or a Python exception, never a crash or a hang, and an engine stays usable after
any call that failed.

Each test runs in a pytest process of its own (support.in_subprocess): a crash there fails that
test and names the last example. HYPOTHESIS_PROFILE=long raises the example counts.
"""
import ctypes
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import orlith
from support import (IV, KEY, encrypt, example_guard, in_subprocess, make_add_model,
                     make_fasttext_model, onnx_config, stage)

settings.register_profile("default", max_examples=40, deadline=None, database=None, print_blob=True,
                          suppress_health_check=list(HealthCheck))
settings.register_profile("long", max_examples=2000, deadline=None, database=None, print_blob=True,
                          suppress_health_check=list(HealthCheck))
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))

BACKENDS = ["onnx", "trt", "fasttext", "tf_v1", "tf_v2"]
FT_DIM = 4
ADD_INPUTS = [("a", "float32", [None, 3]), ("b", "float32", [None, 3])]
ADD_OUTPUTS = [("c", "float32", [None, 3])]


class Models:
    """Every backend's model, made on first use: name -> (a configuration that makes an engine of
    it, the inputs of one valid call, a check of that call's outputs); "paths" -> files that are
    no model."""

    def __init__(self, folder):
        self.folder = folder
        self.built = {}

    def __getitem__(self, name):
        if name not in self.built:
            self.built[name] = getattr(self, "_" + name)()
        return self.built[name]

    def _paths(self):
        folder = self.folder
        return {"missing": str(folder / "missing.onnx"), "folder": str(folder),
                "empty": _write(folder / "empty.bin", b""),
                "garbage": _write(folder / "garbage.bin", bytes(range(256)) * 3),
                "encrypted": _write(folder / "add.onnx.enc", encrypt(open(self._add(), "rb").read()))}

    def _add(self):
        path = self.folder / "add.onnx"
        return str(path) if path.exists() else make_add_model(path)

    X = np.arange(6, dtype=np.float32).reshape(2, 3)

    def _onnx(self):
        return (onnx_config(self._add(), [(ADD_INPUTS, ADD_OUTPUTS)], log_level=2), (self.X, self.X),
                lambda out: np.array_equal(out[0], self.X * 2))

    def _trt(self):
        config = {"model_dir": self._add(), "engine": 2, "device_id": -1, "log_level": 2,
                  "graph": [stage([("a", "float32", [8, 3]), ("b", "float32", [8, 3])], [("c", "float32", [8, 3])])]}
        return config, (self.X, self.X), lambda out: np.array_equal(out[0], self.X * 2)

    def _fasttext(self):
        config = {"model_dir": make_fasttext_model(self.folder, FT_DIM), "engine": 3, "log_level": 2,
                  "graph": [stage([("text", "str", [None])], [("out", "float32", [None, FT_DIM])])]}
        return config, (["ball goal", "pizza"],), lambda out: np.asarray(out[0]).shape == (2, FT_DIM)

    def _tf_v1(self):
        from tf_support import build_v1_models, tf_config, v1_stage_inputs, v1_stages
        v1 = build_v1_models(self.folder)
        return (dict(tf_config(v1["frozen"], v1_stages()), log_level=2), tuple(v1_stage_inputs(0)),
                lambda out: np.allclose(out[0], v1["expected"][0][0]))

    def _tf_v2(self):
        from tf_support import build_v2_sum_model, tf_config
        config = tf_config(build_v2_sum_model(self.folder),
                           [stage([("x", "float32", [None, 3])], [("s", "float32", [None]), ("y", "float32", [None, 3])])],
                           engine_major=2, saved_model={"use": 1})
        return dict(config, log_level=2), (self.X,), lambda out: np.allclose(np.asarray(out[1]), self.X * 2)


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return Models(tmp_path_factory.mktemp("properties"))


def _write(path, data):
    path.write_bytes(data)
    return str(path)


# ---- values a careless or hostile caller passes ------------------------------------------------

class Indexable:
    """An int-like object: the library accepts __index__ wherever it takes an integer."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Indexable({self.value})"


class Raising:
    """Raises from every conversion the library may try."""

    def _fail(self, *args):
        raise ValueError("refused")

    __index__ = __int__ = __float__ = __str__ = __len__ = __iter__ = __getitem__ = _fail

    def __repr__(self):
        return "Raising()"


HUGE_INTS = st.sampled_from([2**31 - 1, 2**31, -2**31 - 1, 2**63 - 1, 2**63, -2**63, 2**64, -2**100, 10**30])
INTS = st.one_of(st.integers(-3, 8), HUGE_INTS, st.integers())
SCALARS = st.one_of(st.none(), st.booleans(), INTS, st.floats(), st.text(max_size=8), st.binary(max_size=8),
                    st.builds(Indexable, st.integers(-3, 3)), st.just(Raising()), st.builds(object))
# NumPy kinds with both byte orders where they have one; shapes small, so every call is cheap.
NUMERIC_DTYPES = ["bool", "i1", "u1", "<i2", ">i2", "<u2", "<i4", ">i4", "<u4", "<i8", ">i8", "<u8", "<f2",
                  "<f4", ">f4", "<f8", ">f8", "<c8", "<M8[s]", "<m8[s]"]
TEXT_DTYPES = ["S3", "<U3", "O"]


def arrays(dtypes):
    return st.sampled_from(dtypes).flatmap(lambda dtype: hnp.arrays(
        np.dtype(dtype), hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=5),
        elements=None if np.dtype(dtype).kind in "OSU" else hnp.from_dtype(np.dtype(dtype))))


def strided(array):
    """A view that is not C-contiguous, where the array has room for one."""
    return array.T if array.ndim > 1 else array[::-1] if array.ndim == 1 else array


def call_values(dtypes):
    array = arrays(dtypes)
    return st.one_of(array, array.map(strided), SCALARS,
                     st.lists(st.one_of(st.floats(allow_nan=False, width=32), st.integers(-9, 9)), max_size=6),
                     st.lists(st.lists(st.floats(width=32), min_size=3, max_size=3), max_size=4),
                     st.lists(st.text(max_size=12), max_size=5), st.tuples(st.text(max_size=5)),
                     st.dictionaries(st.text(max_size=3), st.integers(), max_size=2))


def stages():
    return st.one_of(st.integers(-2, 3), HUGE_INTS, st.builds(Indexable, st.integers(-1, 1)), SCALARS)


def is_outcome(result, output_count):
    """A process call's result: (0, one output per configured output) or (negative, None)."""
    if not (isinstance(result, tuple) and len(result) == 2 and isinstance(result[0], int)):
        return False
    status, outputs = result
    if status == 0:
        return isinstance(outputs, (tuple, list)) and len(outputs) == output_count
    return outputs is None


def still_usable(handle, entry):
    _, inputs, check = entry
    status, outputs = orlith.sdk_process(handle, 0, *inputs)
    return status == 0 and check(outputs)


# ---- sdk_process --------------------------------------------------------------------------------

def process_property(backend, dtypes):
    @given(data=st.data())
    def check(models, data):
        entry = models[backend]
        handle = orlith.sdk_new(entry[0])
        assert handle > 0
        outputs = len(entry[0]["graph"][0]["output"])
        try:
            for _ in range(5):  # several calls per engine: state left by one call meets the next
                stage_value = data.draw(stages(), "stage")
                inputs = data.draw(st.lists(call_values(dtypes), max_size=4), "inputs")
                with example_guard(backend, stage_value, inputs):
                    try:
                        result = orlith.sdk_process(handle, stage_value, *inputs)
                    except Exception:
                        continue
                    assert is_outcome(result, outputs), result
            with example_guard(backend, "valid call after the generated ones"):
                assert still_usable(handle, entry)
        finally:
            assert orlith.sdk_delete(handle) == 0
    return check


@in_subprocess()
@pytest.mark.parametrize("backend", BACKENDS)
def test_process_with_generated_arguments(models, backend):
    # ONNX Runtime gets every numeric kind in both byte orders; text and object arrays reach it only
    # in the test below.
    dtypes = NUMERIC_DTYPES + ([] if backend == "onnx" else TEXT_DTYPES)
    process_property(backend, dtypes)(models)


@in_subprocess()
def test_onnx_process_with_text_and_object_arrays(models):
    import resource
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer reserves more address space than the cap below allows")
    # Each over-read has taken gigabytes: the child is capped, so it fails instead of swapping.
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
    process_property("onnx", TEXT_DTYPES)(models)


@in_subprocess()
@given(dtype=st.sampled_from([">f4", ">f8", ">i4"]), rows=st.integers(1, 4))
def test_onnx_results_do_not_depend_on_byte_order(models, dtype, rows):
    handle = orlith.sdk_new(models["onnx"][0])
    try:
        a = np.arange(rows * 3).reshape(rows, 3).astype(dtype)
        with example_guard(dtype, rows):
            status, outputs = orlith.sdk_process(handle, 0, a, a)
        assert status != 0 or np.array_equal(outputs[0], (a + a).astype(np.float32))
    finally:
        orlith.sdk_delete(handle)


@in_subprocess(timeout=300)
@pytest.mark.parametrize("backend", ["onnx", "fasttext"])
def test_conversions_that_reenter_the_engine(models, backend):
    entry = models[backend]
    handle = orlith.sdk_new(entry[0])

    class Reentering(Indexable):
        def __index__(self):
            orlith.sdk_process(handle, 0, *entry[1])
            return 0

    class Texts(list):
        def __getitem__(self, i):
            orlith.sdk_process(handle, 0, *entry[1])
            return list.__getitem__(self, i)

    try:
        with example_guard(backend, "re-entering stage", seconds=5):
            result = orlith.sdk_process(handle, Reentering(0), *entry[1])
            assert is_outcome(result, 1)
        if backend == "fasttext":
            with example_guard(backend, "re-entering text sequence", seconds=5):
                assert is_outcome(orlith.sdk_process(handle, 0, Texts(["ball"])), 1)
        assert still_usable(handle, entry)
    finally:
        orlith.sdk_delete(handle)


# ---- sdk_new ------------------------------------------------------------------------------------

def node(names):
    shape = st.one_of(st.none(), st.lists(st.one_of(st.none(), st.integers(-2, 9), HUGE_INTS), max_size=4),
                      SCALARS)
    dtype = st.one_of(st.sampled_from(["float32", "FLOAT", "int32", "int64", "uint8", "float16", "bool", "str",
                                       "double", "ulonglong", "complex64", ""]), SCALARS)
    fields = {"node": st.one_of(st.sampled_from(names), SCALARS)}
    optional = {"dtype": dtype, "data_type": dtype, "shape": shape}
    return st.one_of(st.fixed_dictionaries(fields, optional=optional), SCALARS)


def graph(names):
    nodes = st.lists(node(names), max_size=3)
    a_stage = st.one_of(st.fixed_dictionaries({}, optional={"input": nodes, "output": nodes}), SCALARS)
    return st.one_of(st.lists(a_stage, max_size=3), st.tuples(a_stage), SCALARS)


def section(keys):
    values = st.one_of(INTS, SCALARS, st.dictionaries(st.sampled_from(["use", "enable", "tags", "signature_key"]),
                                                      st.one_of(INTS, SCALARS, st.lists(st.text(max_size=5),
                                                                                        max_size=2))))
    return st.one_of(st.fixed_dictionaries({}, optional={k: values for k in keys}), SCALARS)


SECTIONS = {"tf": ["model_type", "engine_major", "engine_version", "is_reset_graph", "saved_model",
                   "ConfigProto", "fastertransformer"],
            "onnx": ["engine_major", "engine_version", "tensorrt"],
            "trt": ["engine_major", "enable_graph"],
            "fasttext": ["predict_label", "k", "threshold", "dump_label"]}


def configurations(models):
    """Each backend's working configuration with some of its values replaced, removed or added."""
    usable = BACKENDS
    paths = st.one_of(st.sampled_from([models[name][0]["model_dir"] for name in usable]
                                      + list(models["paths"].values())), SCALARS)
    aes = st.one_of(st.fixed_dictionaries({}, optional={"use": INTS, "enable": INTS,
                                                        "key": st.one_of(st.just(KEY), st.binary(max_size=20), SCALARS),
                                                        "iv": st.one_of(st.just(IV), st.binary(max_size=20), SCALARS)}),
                    SCALARS)
    names = ["a", "b", "c", "x", "x:0", "y:0", "s", "y", "text", "out", ""]
    changes = {"model_dir": paths, "engine": st.one_of(st.sampled_from([0, 1, 2, 3]), INTS, SCALARS),
               "device_id": st.one_of(st.just(-1), INTS, SCALARS), "log_level": st.sampled_from([-1, 2, 2.5, "8"]),
               "graph": graph(names), "aes": aes}
    changes.update({name: section(keys) for name, keys in SECTIONS.items()})

    def vary(base, replaced, removed):
        config = dict(base)
        for key in removed:
            config.pop(key, None)
        config.update(replaced)
        return config

    return st.builds(vary, st.sampled_from([models[name][0] for name in usable]),
                     st.fixed_dictionaries({}, optional=changes),
                     st.lists(st.sampled_from(sorted(changes)), max_size=2))


def created(result):
    """sdk_new gives an engine handle or 0."""
    return isinstance(result, int) and result >= 0


@in_subprocess()
@given(data=st.data())
def test_new_with_generated_configurations(models, data):
    config = data.draw(configurations(models), "configuration")
    with example_guard(config):
        try:
            handle = orlith.sdk_new(config)
        except Exception:
            return
        assert created(handle), handle
        if handle:
            assert orlith.sdk_delete(handle) == 0
        assert orlith.sdk_delete(handle) == -1


@in_subprocess()
@settings(max_examples=10)
@given(cycles=st.integers(10, 40))
def test_deleted_handles_stay_dead_while_new_engines_are_made(models, cycles):
    config = models["onnx"][0]
    dead = set()
    for _ in range(cycles):
        handle = orlith.sdk_new(config)
        assert handle > 0 and handle not in dead
        assert orlith.sdk_delete(handle) == 0
        dead.add(handle)
    live = orlith.sdk_new(config)
    try:
        assert all(orlith.sdk_process(h, 0, *models["onnx"][1]) == (-1, None) for h in dead)
    finally:
        orlith.sdk_delete(live)


@in_subprocess(timeout=300)
@pytest.mark.parametrize("case", ["node_str_clears_stage", "tag_str_clears_tags", "fifo_model_dir"])
def test_hostile_configurations(models, case, tmp_path):
    config = dict(models["onnx"][0])
    if case == "node_str_clears_stage":
        inputs = []

        class Name:  # not a str: the parser takes str() of it
            def __str__(self):
                inputs.clear()
                return "a"

        inputs.extend([{"node": Name(), "dtype": "float32", "shape": [None, 3]},
                       {"node": "b", "dtype": "float32", "shape": [None, 3]}])
        config["graph"] = [{"input": inputs, "output": [{"node": "c", "dtype": "float32", "shape": [None, 3]}]}]
    elif case == "tag_str_clears_tags":
        tags = []

        class Tag:
            def __str__(self):
                tags.clear()
                return "serve"

        tags.extend([Tag(), "other"])
        config = dict(models["tf_v1"][0])
        config["tf"] = dict(config["tf"], saved_model={"use": 1, "tags": tags})
    else:
        config["model_dir"] = str(tmp_path / "fifo")
        os.mkfifo(config["model_dir"])
    with example_guard(case, seconds=5):
        try:
            handle = orlith.sdk_new(config)
        except Exception:
            return
        assert created(handle)
        orlith.sdk_delete(handle)


# ---- sdk_aes_encode_decode ----------------------------------------------------------------------

KEYS = st.binary(min_size=16, max_size=16)


@in_subprocess()
@settings(max_examples=settings().max_examples * 5)
@given(data=st.binary(max_size=4096), key=KEYS, iv=KEYS, mode=st.one_of(st.integers(1, 5), st.just(-1), HUGE_INTS))
def test_aes_round_trip(data, key, iv, mode):
    with example_guard(len(data), key, iv, mode):
        status, cipher = orlith.sdk_aes_encode_decode({"mode": 0, "data": data, "key": key, "iv": iv})
        assert status == 0 and len(cipher) == (len(data) // 16 + 1) * 16
        try:
            result = orlith.sdk_aes_encode_decode({"mode": mode, "data": cipher, "key": key, "iv": iv})
        except RuntimeError:
            assert mode >= 2**31 or mode < -2**31  # not a 32-bit integer
            return
        assert result == (0, data)


@in_subprocess()
@settings(max_examples=settings().max_examples * 5)
@given(data=st.binary(max_size=600), key=KEYS, iv=KEYS)
def test_aes_decode_of_arbitrary_bytes(data, key, iv):
    with example_guard(data, key, iv):
        status, plain = orlith.sdk_aes_encode_decode({"mode": 1, "data": data, "key": key, "iv": iv})
    if status == 0:  # the padding mark removed 1 to 16 bytes
        assert len(data) % 16 == 0 and len(data) - 16 <= len(plain) < len(data)
    else:
        assert (status, plain) == (-1, None)


@in_subprocess()
@settings(max_examples=settings().max_examples * 5)
@given(request=st.one_of(
    st.dictionaries(st.sampled_from(["mode", "data", "key", "iv", "other"]),
                    st.one_of(SCALARS, st.binary(max_size=40), KEYS, INTS)),
    st.fixed_dictionaries({"mode": st.one_of(INTS, SCALARS), "data": st.one_of(st.binary(max_size=64), SCALARS),
                           "key": st.one_of(KEYS, st.binary(max_size=20), SCALARS),
                           "iv": st.one_of(KEYS, st.binary(max_size=20), SCALARS)}),
    SCALARS))
def test_aes_with_arbitrary_requests(request):
    with example_guard(request):
        try:
            result = orlith.sdk_aes_encode_decode(request)
        except Exception:
            return
    assert isinstance(result, tuple) and len(result) == 2 and result[0] in (0, -1)
    assert (result[1] is None) == (result[0] == -1)


# ---- sdk_new_cc ----------------------------------------------------------------------------------

def c_library():
    """The installed library through ctypes, holding the interpreter lock during each call (PyDLL),
    as every C entry point needs."""
    library = ctypes.PyDLL(orlith.__file__)
    library.sdk_new_cc.argtypes = [ctypes.c_char_p]
    library.sdk_new_cc.restype = ctypes.c_int64
    library.sdk_delete_cc.argtypes = [ctypes.c_int64]
    library.sdk_delete_cc.restype = ctypes.c_int32
    return library


def config_texts(models):
    expressions = configurations(models).map(repr)
    pairs = configurations(models).map(lambda c: repr(list(c.items())))
    broken = expressions.flatmap(lambda text: st.integers(0, max(0, len(text) - 1)).map(lambda n: text[:n]))
    return st.one_of(expressions, pairs, broken, st.text(max_size=40),
                     st.sampled_from(["", "{", "None", "1/0", "[1, 2]", "{'model_dir': 1}", "dict(engine=1)",
                                      "{'graph': [], 'model_dir': '" + models["paths"]["missing"] + "'}",
                                      "raise_()", "\x00", "'\udcff'"]))


@in_subprocess()
@given(data=st.data())
def test_new_cc_with_generated_texts(models, data):
    library = c_library()
    text = data.draw(config_texts(models), "text")
    encoded = text.encode("utf-8", "surrogatepass")
    with example_guard(text):
        handle = library.sdk_new_cc(encoded)
        assert handle >= -1
        if handle > 0:
            assert library.sdk_delete_cc(handle) == -1
            assert orlith.sdk_delete(handle) == -1  # gone


@in_subprocess()
def test_new_cc_refuses_no_text():
    assert c_library().sdk_new_cc(None) in (0, -1)

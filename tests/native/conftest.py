"""Shared pieces of the C and Java host tests: the models they run, with the values onnxruntime
gives for them, and the library file of the build under test (CTest passes its folder)."""
import os
import sys
import textwrap
from dataclasses import dataclass, field

import numpy as np
import pytest

MODULE_DIR = os.environ.get("ORLITH_MODULE_DIR")

KEY = bytes(range(0x41, 0x51))  # printable on purpose: a leak in the printed configuration shows
IV = bytes(range(0x61, 0x71))


def library_file():
    """The orlith library under test: the build's when CTest runs us, else the installed one."""
    import importlib.util
    if MODULE_DIR:
        for name in os.listdir(MODULE_DIR):
            if name.startswith("orlith.") and name.endswith(".so"):
                return os.path.join(MODULE_DIR, name)
    return importlib.util.find_spec("orlith").origin


@pytest.fixture(scope="session")
def orlith():
    if MODULE_DIR:
        sys.path.insert(0, MODULE_DIR)
    import orlith as module
    return module


def quiet_session():
    """Session options without the warning our models' overridable inputs cause."""
    import onnxruntime as ort
    options = ort.SessionOptions()
    options.log_severity_level = 3
    return options


@dataclass
class Stage:
    inputs: list   # (name, numpy dtype, shape with None for the batch)
    outputs: list


@dataclass
class HostModel:
    """An ONNX model of two stages, stored encrypted, with its configuration text."""
    path: str
    plain: bytes
    stages: list
    config: dict = field(default_factory=dict)

    def config_text(self, **changes):
        config = dict(self.config)
        config.update(changes)
        return repr(config)

    def inputs(self, stage, batch, seed=0):
        rng = np.random.default_rng(seed + 17 * stage + batch)
        arrays = []
        for _, dtype, shape in self.stages[stage].inputs:
            full = [batch] + list(shape[1:])
            if np.issubdtype(dtype, np.integer):
                arrays.append(rng.integers(-1000, 1000, size=full).astype(dtype))
            else:
                arrays.append(rng.standard_normal(full).astype(dtype))
        return arrays

    def expected(self, stage, arrays):
        """What onnxruntime itself computes for the stage."""
        import onnxruntime as ort
        session = ort.InferenceSession(self.plain, quiet_session(), providers=["CPUExecutionProvider"])
        names = [name for name, _, _ in self.stages[stage].inputs]
        fetch = [name for name, _, _ in self.stages[stage].outputs]
        return session.run(fetch, dict(zip(names, arrays)))


DTYPE_NAMES = {np.float32: "float32", np.int64: "int64", np.float64: "float64",
               np.int32: "int32"}


def graph_section(stages, rename=None):
    rename = rename or {}
    def nodes(triples):
        return [{"node": rename.get(n, n), "dtype": DTYPE_NAMES[t], "shape": list(s)}
                for n, t, s in triples]
    return [{"input": nodes(s.inputs), "output": nodes(s.outputs)} for s in stages]


def onnx_bytes(nodes, inputs, outputs, initializers=()):
    """A serialised ONNX model; inputs/outputs: (name, numpy dtype, shape) triples."""
    from onnx import helper
    def info(name, dtype, shape):
        return helper.make_tensor_value_info(name, helper.np_dtype_to_tensor_dtype(np.dtype(dtype)),
                                             shape)
    graph = helper.make_graph(list(nodes), "g", [info(*i) for i in inputs],
                              [info(*o) for o in outputs], list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model.SerializeToString()


def onnx_config_text(path, inputs, outputs):
    """The configuration text of a one-stage ONNX engine on the CPU; inputs/outputs:
    (name, dtype name, shape) triples."""
    nodes = lambda triples: [{"node": n, "dtype": t, "shape": list(s)} for n, t, s in triples]
    return repr({"model_dir": str(path), "engine": 1, "device_id": -1,
                 "graph": [{"input": nodes(inputs), "output": nodes(outputs)}]})


def scalar_and_free_onnx(path):
    """One stage with a rank-0 input and free later dimensions: y = x * float(sr) with x float32
    [2, H, W] (its first dimension no batch), and t = sr + 1, a rank-0 int64 result."""
    from onnx import TensorProto as T
    from onnx import helper
    path.write_bytes(onnx_bytes(
        [helper.make_node("Cast", ["sr"], ["srf"], to=T.FLOAT),
         helper.make_node("Mul", ["x", "srf"], ["y"]),
         helper.make_node("Add", ["sr", "one"], ["t"])],
        [("x", np.float32, [2, "h", "w"]), ("sr", np.int64, [])],
        [("y", np.float32, [2, "h", "w"]), ("t", np.int64, [])],
        [helper.make_tensor("one", T.INT64, [], [1])]))
    return onnx_config_text(path, [("x", "float32", [2, None, None]), ("sr", "int64", [])],
                            [("y", "float32", [2, None, None]), ("t", "int64", [])])


def conv_onnx(path, names=("image", "features")):
    """A small convolution net over images of any height and width: 3x3 convolution of 3 into 4
    channels (padding 1), ReLU, then 2x2 max pooling; returns (model bytes, configuration text)."""
    from onnx import TensorProto as T
    from onnx import helper, numpy_helper
    rng = np.random.default_rng(3)
    weights = numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w")
    bias = numpy_helper.from_array(rng.standard_normal(4).astype(np.float32), "bias")
    image, features = names
    plain = onnx_bytes(
        [helper.make_node("Conv", [image, "w", "bias"], ["conv"], pads=[1, 1, 1, 1]),
         helper.make_node("Relu", ["conv"], ["relu"]),
         helper.make_node("MaxPool", ["relu"], [features], kernel_shape=[2, 2], strides=[2, 2])],
        [(image, np.float32, [1, 3, "height", "width"])],
        [(features, np.float32, [1, 4, "half_height", "half_width"])], [weights, bias])
    path.write_bytes(plain)
    return plain, onnx_config_text(path, [(image, "float32", [1, 3, None, None])],
                                   [(features, "float32", [1, 4, None, None])])


def onnxruntime_run(plain, feeds):
    import onnxruntime as ort
    session = ort.InferenceSession(plain, quiet_session(), providers=["CPUExecutionProvider"])
    return session.run(None, feeds)


def two_stage_onnx():
    """Stage 0: c = a + b (float32 [N,3]). Stage 1: y = 3x (int64 [N,2]), z = x / 2 (float64).
    Every graph input has a default, so a stage feeds only its own inputs."""
    from onnx import TensorProto as T
    from onnx import helper
    nodes = [helper.make_node("Add", ["a", "b"], ["c"]),
             helper.make_node("Mul", ["x", "three"], ["y"]),
             helper.make_node("Cast", ["x"], ["xd"], to=T.DOUBLE),
             helper.make_node("Mul", ["xd", "half"], ["z"])]
    info = helper.make_tensor_value_info
    graph = helper.make_graph(
        nodes, "hosts",
        [info("a", T.FLOAT, [None, 3]), info("b", T.FLOAT, [None, 3]), info("x", T.INT64, [None, 2])],
        [info("c", T.FLOAT, [None, 3]), info("y", T.INT64, [None, 2]), info("z", T.DOUBLE, [None, 2])],
        [helper.make_tensor("three", T.INT64, [], [3]), helper.make_tensor("half", T.DOUBLE, [], [0.5]),
         helper.make_tensor("a", T.FLOAT, [1, 3], [0, 0, 0]),
         helper.make_tensor("b", T.FLOAT, [1, 3], [0, 0, 0]),
         helper.make_tensor("x", T.INT64, [1, 2], [0, 0])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    stages = [Stage([("a", np.float32, (None, 3)), ("b", np.float32, (None, 3))],
                    [("c", np.float32, (None, 3))]),
              Stage([("x", np.int64, (None, 2))],
                    [("y", np.int64, (None, 2)), ("z", np.float64, (None, 2))])]
    return model.SerializeToString(), stages


@pytest.fixture
def host_model(tmp_path, orlith):
    plain, stages = two_stage_onnx()
    status, cipher = orlith.sdk_aes_encode_decode({"mode": 0, "data": plain, "key": KEY, "iv": IV})
    assert status == 0
    path = tmp_path / "hosts.onnx.aes"
    path.write_bytes(cipher)
    model = HostModel(str(path), plain, stages)
    model.config = {"model_dir": model.path, "engine": 1, "device_id": -1,
                    "aes": {"use": 1, "key": KEY, "iv": IV}, "graph": graph_section(stages)}
    return model


STAND_IN = '''
"""Stand-in onnxruntime: run() returns what the model file asks for, to reach result shapes
that no real session returns."""
import sys

import numpy as np

__version__ = "1.32.0"


class Unconvertible:
    def __array__(self, *args, **kwargs):
        raise ValueError("this item has no array form")


class InferenceSession:
    def __init__(self, path_or_bytes=None, providers=None, provider_options=None):
        # The engine names the model file, as onnxruntime.InferenceSession(path) takes it.
        if isinstance(path_or_bytes, str):
            with open(path_or_bytes, "rb") as model:
                path_or_bytes = model.read()
        self.kind = bytes(path_or_bytes).decode().strip()

    def run(self, fetch, feeds):
        a = next(iter(feeds.values()))
        if self.kind == "extra":
            return [a, a]
        if self.kind == "unconvertible":
            return [a + 1, Unconvertible()]
        if self.kind == "strided":
            return (np.ascontiguousarray(a.T).T,)   # Fortran order: not C-contiguous
        if self.kind == "strided_objects":
            texts = np.array([str(v) for v in range(a.size * 2)], dtype=object)
            return (texts.reshape(a.shape[0], -1)[:, ::2],)   # references, not C-contiguous
        if self.kind == "tuple":
            return (a * 2,)
        if self.kind == "caller":
            # As framework code that names its caller (a deprecation notice, warnings.warn with a
            # stacklevel): a thread without Python frames has none, and this raises.
            return [a + 1] if sys._getframe(1).f_code.co_filename == "<orlith host call>" else []
        if self.kind == "nested":
            return [[[1.5, 2.5], [3.5, 4.5]]]   # a plain list: converted by NumPy
        if self.kind == "keeps_input":
            # Holds on to the first call's input array and answers it on every call.
            self.kept = getattr(self, "kept", a)
            return [self.kept + 0]
        raise RuntimeError("unknown stand-in kind " + self.kind)
'''


@pytest.fixture
def stand_in(tmp_path):
    """A folder holding the stand-in onnxruntime package, to put first on PYTHONPATH."""
    package = tmp_path / "stand_in" / "onnxruntime"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(textwrap.dedent(STAND_IN))
    return package.parent


def python_test_builders():
    """Puts the Python tests' builders (support, tf_support) on the path, importing the build
    under test; returns support."""
    python_tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python")
    if python_tests not in sys.path:
        sys.path.append(python_tests)
    if MODULE_DIR and MODULE_DIR not in sys.path:
        sys.path.insert(0, MODULE_DIR)
    import support
    return support


def write_key_file(path, key=KEY, iv=IV):
    """A key file of the hosts' key and IV, readable by its owner alone."""
    path.write_text(f"# model key\n{key.hex()}\n{iv.hex()}\n")
    path.chmod(0o600)
    return str(path)


def sealed_only_refusals(folder):
    """What the hosts' tables run for settings that accept sealed models alone: name -> (the
    configuration text, a regular expression for the one Error line that refuses it). Every model
    form a host can run (an ONNX file, the TensorRT plug-in, a 1.x frozen graph, a saved-model
    folder), each as an old-format file under the right key, with the key given as bytes and as
    a key file."""
    python_test_builders()
    import re
    from support import encrypt_file, encrypt_tree
    from tf_support import V1_SIGNATURE, build_v1_models, tf_config, v1_stages
    plain, stages = two_stage_onnx()
    (folder / "hosts.onnx").write_bytes(plain)
    onnx_file = encrypt_file(folder / "hosts.onnx", folder / "hosts.onnx.aes", KEY, IV)
    graph = graph_section(stages[:1])
    (folder / "v1").mkdir()
    v1 = build_v1_models(folder / "v1")
    saved_model = encrypt_tree(v1["saved_model"], folder / "saved_model.aes", KEY, IV)
    forms = {
        "onnx": ({"model_dir": onnx_file, "engine": 1, "device_id": -1, "graph": graph}, onnx_file),
        "tensorrt plug-in": ({"model_dir": onnx_file, "engine": 2, "device_id": -1,
                              "graph": [{"input": [dict(n, shape=[2, 3]) for n in graph[0]["input"]],
                                         "output": [dict(n, shape=[2, 3]) for n in graph[0]["output"]]}]},
                             onnx_file),
        "frozen graph": (tf_config(encrypt_file(v1["frozen"], folder / "frozen.aes", KEY, IV),
                                   v1_stages()[:1]), str(folder / "frozen.aes")),
        "saved-model folder": (tf_config(saved_model, v1_stages(V1_SIGNATURE)[:1],
                                         saved_model={"use": 1, "tags": ["serve"]}),
                               saved_model + "/"),
    }
    sections = {"key": {"use": 1, "key": KEY, "iv": IV, "sealed": 1},
                "key file": {"use": 1, "key_file": write_key_file(folder / "model.key"), "sealed": 1}}
    cases = {}
    for form, (config, path) in forms.items():
        named = re.escape(path) + (r"\S+" if path.endswith("/") else "")
        for source, section in sections.items():
            cases[f"{form}, {source}"] = (
                repr(dict(config, aes=section)),
                f"model {named} is not sealed, and the aes section accepts only sealed models")
    return cases


def tf_v1_saved_model(folder, encrypted):
    """A TensorFlow 1.x saved model (stage 0 of the Python tests' 1.x model: scores = features @ W
    + b, float32 [N,3] -> [N,2]), plain or encrypted; returns (configuration text, the features,
    TensorFlow's own scores for them)."""
    support = python_test_builders()
    aes_section, encrypt_tree = support.aes_section, support.encrypt_tree
    from tf_support import V1_INPUTS, build_v1_models
    models = build_v1_models(folder)
    path = models["saved_model"]
    config = {"model_dir": str(path), "engine": 0, "device_id": -1,
              "tf": {"engine_major": 1, "model_type": 0, "saved_model": {"use": 1, "tags": ["serve"]}},
              "graph": [{"input": [{"node": "features", "dtype": "float32", "shape": [None, 3]}],
                         "output": [{"node": "scores", "dtype": "float32", "shape": [None, 2]}]}]}
    if encrypted:
        config["model_dir"] = encrypt_tree(path, os.path.join(str(folder), "saved_model_v1_enc"))
        config["aes"] = aes_section()
    return repr(config), V1_INPUTS["x"], models["expected"][0][0]


# TensorFlow's deprecation notice names the caller of the deprecated loader: under a C or Java
# host, the library's own frame.
TF_V1_LOADER_NOTICE = ("From <orlith host call>:2: load (from tensorflow.python.saved_model.loader_impl) "
                       "is deprecated")

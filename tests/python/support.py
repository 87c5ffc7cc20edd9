"""Builders shared by every Python test: keys, encrypted models, configurations, isolated runs.

Fixtures live in conftest.py; anything a test builds by hand and another test needs too goes here.
"""
import ctypes
import faulthandler
import inspect
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap
from contextlib import contextmanager

import numpy as np
import pytest

import orlith

KEY = bytes(range(16))
IV = bytes(range(16, 32))

_libc = ctypes.CDLL(None)


def flush_c_stdout():
    """The library logs through C stdio, which buffers apart from Python's sys.stdout."""
    _libc.fflush(None)


def run_python(code, env_extra=None, path_first=None, timeout=300):
    """Runs code in a fresh interpreter; returns CompletedProcess with text stdout/stderr.

    path_first: a folder put in front of sys.path, for stand-in framework packages.
    """
    env = dict(os.environ)
    if path_first:
        env["PYTHONPATH"] = str(path_first) + os.pathsep + env.get("PYTHONPATH", "")
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=timeout)


def host_environment(extra=None):
    """The environment of a C or Java program that uses the installed library. The library
    carries no run path: the loader finds this interpreter's libpython through LD_LIBRARY_PATH
    (else it could take another libpython of the same version from the system). The embedded
    interpreter is the base installation, so a virtual environment's packages come through
    PYTHONPATH."""
    import sysconfig
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = os.pathsep.join(
        filter(None, [sysconfig.get_config_var("LIBDIR"), env.get("LD_LIBRARY_PATH")]))
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [sysconfig.get_path("platlib"), env.get("PYTHONPATH")]))
    env.update(extra or {})
    return env


# ---- tests in a process of their own --------------------------------------------------------

_CHILD = "ORLITH_TEST_CHILD"
_TRACE = "ORLITH_TEST_TRACE"


def in_subprocess(timeout=900):
    """Runs the decorated test in a pytest process of its own, so that a crash, a hang or a leak
    there fails this one test with the child's output instead of ending the whole run. The
    child ignores xfail marks (--runxfail): they apply to the outcome seen here."""
    def wrap(test):
        if os.environ.get(_CHILD):
            return test
        marks = getattr(test, "pytestmark", [])
        names = [name.strip() for mark in marks if mark.name == "parametrize"
                 for name in (mark.args[0].split(",") if isinstance(mark.args[0], str) else mark.args[0])]

        def parent(request, **_params):
            descriptor, trace = tempfile.mkstemp(prefix="orlith_example_")
            os.close(descriptor)
            env = dict(os.environ, **{_CHILD: "1", _TRACE: trace})
            command = [sys.executable, "-m", "pytest", "-q", "-x", "--runxfail", "-p", "no:cacheprovider",
                       request.node.nodeid]
            try:
                child = subprocess.run(command, cwd=str(request.config.rootpath), capture_output=True,
                                       text=True, env=env, timeout=timeout, stdin=subprocess.DEVNULL)
                # The library's own log lines would bury pytest's report of the failure.
                report = "\n".join(line for line in child.stdout.splitlines() if not line.startswith("VEXA "))
                failure = None if child.returncode == 0 else (
                    f"child exit status {child.returncode}\n{report[-8000:]}\n{child.stderr[-4000:]}")
            except subprocess.TimeoutExpired as expired:
                failure = f"child still running after {timeout} s\n{(expired.stdout or b'')[-3000:]!r}"
            with open(trace) as f:
                last = f.read()
            os.unlink(trace)
            if failure:
                pytest.fail(failure + ("\nlast example started:\n" + last if last else ""), pytrace=False)

        parameters = [inspect.Parameter("request", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
        parameters += [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD) for n in names]
        parent.__signature__ = inspect.Signature(parameters)
        parent.__name__, parent.__doc__, parent.pytestmark = test.__name__, test.__doc__, marks
        return parent
    return wrap


@contextmanager
def example_guard(*example, seconds=60):
    """Around one generated example in a child: records it (a crash leaves it as the last one
    written) and ends the process with every thread's traceback if it runs longer than seconds."""
    trace = os.environ.get(_TRACE)
    if trace:
        with open(trace, "w") as f:
            f.write(repr(example)[:4000])
    faulthandler.dump_traceback_later(seconds, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


# ---- model protection -----------------------------------------------------------------------

def encrypt(data, key=KEY, iv=IV):
    """The library's own encrypted form of data (what an encrypted model file holds)."""
    status, encrypted = orlith.sdk_aes_encode_decode({"mode": 0, "data": data, "key": key, "iv": iv})
    assert status == 0
    return encrypted


def encrypt_file(source, target, key=KEY, iv=IV):
    with open(source, "rb") as f:
        data = encrypt(f.read(), key, iv)
    with open(target, "wb") as f:
        f.write(data)
    return str(target)


def encrypt_tree(source, target, key=KEY, iv=IV):
    """The encrypted form of a saved-model folder or a checkpoint folder: the same tree of files
    under the same names, each file encrypted whole. Returns target."""
    source, target = str(source), str(target)
    for folder, _, files in os.walk(source):
        mirror = os.path.join(target, os.path.relpath(folder, source))
        os.makedirs(mirror, exist_ok=True)
        for name in files:
            encrypt_file(os.path.join(folder, name), os.path.join(mirror, name), key, iv)
    return target


def aes_section(key=KEY, iv=IV):
    return {"use": 1, "key": key, "iv": iv}


def process_once(config, stage, *inputs):
    """The outputs of one successful call on a fresh engine, deleted afterwards."""
    handle = orlith.sdk_new(config)
    assert handle
    try:
        status, outputs = orlith.sdk_process(handle, stage, *inputs)
        assert status == 0
        return outputs
    finally:
        orlith.sdk_delete(handle)


# ---- configurations -------------------------------------------------------------------------

def stage(inputs, outputs):
    """One graph stage; inputs/outputs: (name, dtype name, shape) triples."""
    return {"input": [{"node": n, "dtype": t, "shape": s} for n, t, s in inputs],
            "output": [{"node": n, "dtype": t, "shape": s} for n, t, s in outputs]}


def onnx_config(model_dir, stages, **extra):
    """A configuration for engine 1 on the CPU; stages: list of (inputs, outputs) with
    (name, dtype name, shape) triples."""
    config = {"model_dir": str(model_dir), "engine": 1, "device_id": -1,
              "graph": [stage(ins, outs) for ins, outs in stages]}
    config.update(extra)
    return config


# ---- ONNX models ----------------------------------------------------------------------------

def make_onnx_model(path, nodes, inputs, outputs, initializers=()):
    """nodes: onnx NodeProtos; inputs/outputs: (name, numpy dtype, shape) triples."""
    import onnx
    from onnx import helper

    def info(name, dtype, shape):
        return helper.make_tensor_value_info(
            name, helper.np_dtype_to_tensor_dtype(np.dtype(dtype)), shape)

    graph = helper.make_graph(list(nodes), "g", [info(*i) for i in inputs],
                              [info(*o) for o in outputs], list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


def make_add_model(path, dtype=np.float32, width=3):
    """c = a + b over [N, width]."""
    from onnx import helper
    return make_onnx_model(path, [helper.make_node("Add", ["a", "b"], ["c"])],
                           [("a", dtype, [None, width]), ("b", dtype, [None, width])],
                           [("c", dtype, [None, width])])


# ---- fastText models --------------------------------------------------------------------------

def make_fasttext_model(folder, dim=4, bucket=64):
    """A small supervised fastText model with three labels; returns its path."""
    import pathlib
    topics = {"sport": "ball goal team match".split(), "food": "pizza pasta bread soup".split(),
              "tech": "code chip data cloud".split()}
    return train_fasttext(pathlib.Path(folder) / "model", topics, ["the", "a"], dim=dim,
                          bucket=bucket, lines=90)


# ---- plug-in packages -----------------------------------------------------------------------

def installed_package_dir(name):
    """Where pip put the plug-in package, found without importing it into this process."""
    import importlib.util
    return os.path.dirname(importlib.util.find_spec(name).origin)


def make_package(root, name, library=None, library_name=None, source=None, symbols=()):
    """A package `name` under root, optionally holding a library: a copy of `library`, or one
    built from C `source` exporting `symbols` (each an int-returning stub)."""
    package = root / name
    package.mkdir(parents=True, exist_ok=True)
    (package / "__init__.py").write_text("")
    if library:
        shutil.copy(library, package / library_name)
    if symbols:
        c_file = root / f"{name}_stub.c"
        c_file.write_text("".join(f"int {symbol}(void) {{ return 0; }}\n" for symbol in symbols))
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(package / library_name), str(c_file)],
                       check=True)
    return package


# ---- fastText models ------------------------------------------------------------------------

def train_fasttext(output, topics, filler, dim=12, bucket=20000, lines=500, seed=7):
    """Trains a supervised model with the fasttext tool on a corpus drawn from topics (label ->
    words) and filler words; returns the path of output + ".bin"."""
    import random
    rng = random.Random(seed)
    corpus = []
    for _ in range(lines):
        topic = rng.choice(sorted(topics))
        words = rng.choices(topics[topic], k=6) + rng.choices(filler, k=3)
        rng.shuffle(words)
        corpus.append(f"__label__{topic} " + " ".join(words))
    train = f"{output}.train.txt"
    with open(train, "w") as f:
        f.write("\n".join(corpus) + "\n")
    subprocess.run(["fasttext", "supervised", "-input", train, "-output", str(output),
                    "-dim", str(dim), "-epoch", "5", "-minCount", "1", "-wordNgrams", "2",
                    "-bucket", str(bucket), "-thread", "1", "-verbose", "0"], check=True)
    return f"{output}.bin"


# ---- the orlith command ---------------------------------------------------------------------

def orlith_command():
    """The installed console script of the interpreter running the tests."""
    return os.path.join(os.path.dirname(sys.executable), "orlith")


def run_orlith(*args, env_extra=None, timeout=300, **options):
    """Runs the installed `orlith` command; returns CompletedProcess with text stdout/stderr."""
    env = dict(os.environ)
    env.pop("ORLITH_KEY", None)
    env.update(env_extra or {})
    return subprocess.run([orlith_command(), *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=timeout, **options)


def write_key_file(path, key=KEY, iv=IV):
    """A key file holding key and iv, in the tools' format."""
    from orlith_tools.keys import format_key_file
    with open(path, "w") as f:
        f.write(format_key_file(key, iv))
    return str(path)


TOPICS = {
    "sport": "ball goal team match player score win league coach stadium".split(),
    "food": "pizza pasta bread cheese soup salad cook taste kitchen dinner".split(),
    "tech": "computer code software chip network data phone screen server cloud".split(),
    "music": "song guitar band concert album drum melody singer piano rhythm".split(),
    "travel": "train flight hotel beach map ticket island road trip passport".split(),
}
FILLER = "the a of and to in is it".split()


def train_fasttext_model(folder, dim=12, bucket=20000):
    """A supervised model with one label per topic of TOPICS; returns the path of folder/model.bin."""
    return train_fasttext(folder / "model", TOPICS, FILLER, dim=dim, bucket=bucket)


# ---- served models --------------------------------------------------------------------------

class ServerProcess:
    """`python -m orlith_tools.serving` on a free loopback port, until stop()."""

    def __init__(self, config_path, *args, folder, env_extra=None, timeout=120):
        import time
        env = dict(os.environ)
        env.update(env_extra or {})
        self.log_path = os.path.join(str(folder), f"server-{os.getpid()}-{id(self)}.out")
        self.err_path = self.log_path[:-4] + ".err"
        # Files, not pipes: a server that logs a lot must never block on a full pipe.
        with open(self.log_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "orlith_tools.serving", str(config_path), "--port", "0",
                 *map(str, args)], stdout=out, stderr=err, env=env)
        deadline = time.monotonic() + timeout
        grpc_wanted = "--grpc-port" in map(str, args)
        self.grpc_address = None
        while True:
            for line in self.output().splitlines():
                if line.startswith("orlith serve: gRPC on "):
                    self.grpc_address = line.rsplit(" on ", 1)[1].strip()
                if line.startswith("orlith serve:") and " on http://" in line:
                    self.url = line.rsplit(" on ", 1)[1].strip()
                    self.address = self.url[len("http://"):]
            if hasattr(self, "url") and (self.grpc_address or not grpc_wanted):
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"the server did not start: {self.errors()}")
            time.sleep(0.05)

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def errors(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


def run_serve_command(*args, env_extra=None, timeout=120):
    """`python -m orlith_tools.serving ARGS` expected to end by itself (an error, say);
    env_extra values of None remove the variable."""
    env = dict(os.environ)
    env.update(env_extra or {})
    env = {name: value for name, value in env.items() if value is not None}
    return subprocess.run([sys.executable, "-m", "orlith_tools.serving", *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=timeout)



def key_variable(key=KEY, iv=IV):
    """The value of $ORLITH_KEY for key and iv."""
    return key.hex() + iv.hex()


# ---- served models ---------------------------------------------------------------------------

def make_staged_model(path):
    """Stage 0: a + b (float32 [N, 3]). Stage 1: x * x and x + x (int64 [N]). Every input has a
    default, so a stage feeds only its own."""
    from onnx import helper, numpy_helper
    defaults = [numpy_helper.from_array(np.zeros((1, 3), np.float32), "a"),
                numpy_helper.from_array(np.zeros((1, 3), np.float32), "b"),
                numpy_helper.from_array(np.zeros(1, np.int64), "x")]
    nodes = [helper.make_node("Add", ["a", "b"], ["c"]), helper.make_node("Mul", ["x", "x"], ["y"]),
             helper.make_node("Add", ["x", "x"], ["z"])]
    return make_onnx_model(path, nodes, [("a", np.float32, [None, 3]), ("b", np.float32, [None, 3]),
                                         ("x", np.int64, [None])],
                           [("c", np.float32, [None, 3]), ("y", np.int64, [None]),
                            ("z", np.int64, [None])], defaults)


def make_slow_model(path):
    """y = x + n, one Loop iteration per unit of n: a call as slow as the test wants."""
    import onnx
    from onnx import helper, numpy_helper
    body = helper.make_graph(
        [helper.make_node("Identity", ["cond_in"], ["cond_out"]),
         helper.make_node("Add", ["v_in", "one"], ["v_out"])], "body",
        [helper.make_tensor_value_info("i", onnx.TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", onnx.TensorProto.BOOL, []),
         helper.make_tensor_value_info("v_in", onnx.TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("cond_out", onnx.TensorProto.BOOL, []),
         helper.make_tensor_value_info("v_out", onnx.TensorProto.FLOAT, [1])],
        [numpy_helper.from_array(np.ones(1, np.float32), "one")])
    return make_onnx_model(path, [helper.make_node("Loop", ["n", "", "x"], ["y"], body=body)],
                           [("n", np.int64, []), ("x", np.float32, [1])], [("y", np.float32, [1])])


def fasttext_config(path, predict_label, k=2, **extra):
    """A served fastText configuration: texts in, labels (k per text) or vectors out."""
    config = {"model_dir": path, "engine": 3, "log_level": 0,
              "fasttext": {"predict_label": predict_label, "k": k},
              "graph": [{"input": [{"node": "text", "dtype": "str", "shape": [None]}],
                         "output": [{"node": "out", "dtype": "float32", "shape": [None, 12]}]}]}
    config.update(extra)
    return config

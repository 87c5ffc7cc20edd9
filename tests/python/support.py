"""Builders shared by every Python test: keys, encrypted models, configurations, isolated runs.

Fixtures live in conftest.py; anything a test builds by hand and another test needs too goes here.
"""
import ctypes
import faulthandler
import inspect
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap
import tomllib
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pytest

import orlith

KEY = bytes(range(16))
IV = bytes(range(16, 32))

SOURCE = Path(__file__).resolve().parents[2]

_libc = ctypes.CDLL(None)


def pyproject():
    """The source tree's pyproject.toml: the one place the version and the extras are written."""
    with open(SOURCE / "pyproject.toml", "rb") as f:
        return tomllib.load(f)


def project_version():
    return pyproject()["project"]["version"]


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


# The PATH of a login shell on Debian: its python3 is the system's, not the one under test.
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def host_environment(extra=None):
    """The environment of a C or Java program that uses the installed library: none of the
    loader's or the interpreter's search variables, which the library must not need (it finds
    its libpython through its run path, and the environment it is installed in by itself), and
    the system's PATH, whose python3 is another interpreter than the one the library embeds."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONPATH", "PYTHONHOME")}
    env["PATH"] = SYSTEM_PATH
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


def _encode_file(source, target, encode):
    with open(source, "rb") as f:
        data = encode(f.read())
    with open(target, "wb") as f:
        f.write(data)
    return str(target)


def encrypt_file(source, target, key=KEY, iv=IV):
    return _encode_file(source, target, lambda data: encrypt(data, key, iv))


def encrypt_tree(source, target, key=KEY, iv=IV, encode_file=None):
    """The encrypted form of a saved-model folder or a checkpoint folder: the same tree of files
    under the same names, each file encrypted whole (by encode_file(source, target, key, iv),
    encrypt_file by default). Returns target."""
    source, target = str(source), str(target)
    for folder, _, files in os.walk(source):
        mirror = os.path.join(target, os.path.relpath(folder, source))
        os.makedirs(mirror, exist_ok=True)
        for name in files:
            (encode_file or encrypt_file)(os.path.join(folder, name), os.path.join(mirror, name),
                                          key, iv)
    return target


# Sealed files in the tests use small chunks, so that even a tiny model spans several of them.
SEALED_CHUNK = 64
SEALED_HEADER = 52


def seal(data, key=KEY, iv=IV, chunk_size=SEALED_CHUNK):
    """The sealed form of data."""
    return orlith.sealed_encode(data, key, iv, chunk_size=chunk_size)


def seal_file(source, target, key=KEY, iv=IV):
    return _encode_file(source, target, lambda data: seal(data, key, iv))


def seal_tree(source, target, key=KEY, iv=IV):
    """A folder's tree with every file sealed whole. Returns target."""
    return encrypt_tree(source, target, key, iv, encode_file=seal_file)


def sealed_chunks(sealed, chunk_size=SEALED_CHUNK):
    """(header, [chunk with its tag, ...]) of sealed bytes."""
    unit = chunk_size + 16
    body = sealed[SEALED_HEADER:]
    return sealed[:SEALED_HEADER], [body[i:i + unit] for i in range(0, len(body), unit)]


def _flip(data, at):
    return data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1:]


def _tampered_chunks(change):
    def tamper(sealed):
        header, chunks = sealed_chunks(sealed)
        return header + b"".join(change(chunks))
    return tamper


# How a sealed file is damaged or tampered with: name -> (change of its bytes, the chunk that then
# fails). Every change needs a file of at least four chunks.
SEALED_TAMPERING = {
    "flipped bit": (lambda s: _flip(s, SEALED_HEADER + SEALED_CHUNK + 16 + 5), 1),
    "flipped tag bit": (lambda s: _flip(s, SEALED_HEADER + SEALED_CHUNK + 3), 0),
    "removed chunk": (_tampered_chunks(lambda c: c[:1] + c[2:]), 1),
    "repeated chunk": (_tampered_chunks(lambda c: c[:2] + c[1:]), 2),
    "reordered chunks": (_tampered_chunks(lambda c: c[:1] + [c[2], c[1]] + c[3:]), 1),
    "cut after a whole chunk": (_tampered_chunks(lambda c: c[:2]), 1),
    "cut inside the last chunk": (lambda s: s[:-1], None),  # None: the last chunk
    "changed salt": (lambda s: _flip(s, 40), 0),
    "changed chunk size": (lambda s: s[:17] + bytes([s[17] + 1]) + s[18:], 0),
}


def failing_chunk(sealed, expected):
    """The chunk number a SEALED_TAMPERING entry names (None: the last chunk of sealed)."""
    if expected is not None:
        return expected
    return len(sealed_chunks(sealed)[1]) - 1


def keys_that_pass_the_padding(encrypted, count, iv=IV, seed=25):
    """count wrong keys under which encrypted (of KEY and iv) still decodes, its padding intact
    by chance: found by trying seeded random keys, so the same ones every run."""
    rng = random.Random(seed)
    found = []
    while len(found) < count:
        key = rng.randbytes(16)
        request = {"mode": 1, "data": encrypted, "key": key, "iv": iv}
        if key != KEY and orlith.sdk_aes_encode_decode(request)[0] == 0:
            found.append(key)
    return found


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


# ---- fastText models ------------------------------------------------------------------------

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


def train_fasttext(output, topics, filler, dim=12, bucket=20000, lines=500, seed=7):
    """Trains a supervised model with the fasttext tool on a corpus drawn from topics (label ->
    words) and filler words; returns the path of output + ".bin"."""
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


# Entry points of a forwarding plug-in: (result type, name, parameters). Every parameter is a
# pointer or an integer, so the forward passes them on without knowing what they point to.
FORWARDED_ENTRY_POINTS = {
    "zorrin": [
        ("int32_t", "cc_sdk_trt_new", "const char* model, int32_t size, int32_t device, "
         "uint8_t graph, const void* a, const void* b, const void* c, const void* d, void** h"),
        ("int32_t", "cc_sdk_trt_new_v2", "const char* model, int64_t size, int32_t device, "
         "uint8_t graph, const void* a, const void* b, const void* c, const void* d, void** h"),
        ("void", "cc_sdk_trt_delete", "void* h"),
        ("int32_t", "cc_sdk_trt_process", "void* h, int32_t stage, void* const* in, int32_t n, "
         "int32_t batch, void** out, int32_t* sizes"),
        ("const char*", "cc_sdk_trt_element_type", "void* h, int32_t stage, int32_t is_output, "
         "int32_t index"),
    ],
    "vexa": [
        ("int32_t", "ft_new", "void* config, void** h"),
        ("int32_t", "ft_new_stream", "void* config, const void* stream, void** h"),
        ("int32_t", "ft_new_v2", "void* config, void** h"),
        ("void", "ft_destroy", "void* h"),
        ("int32_t", "ft_process", "void* h, void* const* in, int32_t n, int32_t batch, "
         "void** out, int32_t* sizes"),
        ("int32_t", "ft_process_label", "void* h, void* const* in, int32_t n, int32_t batch, "
         "void** out, int32_t k, int32_t threshold"),
        ("int32_t", "ft_process_label_v2", "void* h, void* const* in, int32_t n, int32_t batch, "
         "void** out, int32_t k, int32_t threshold"),
    ],
}
VERSION_ENTRIES = {"zorrin": "cc_sdk_trt_interface_version", "vexa": "ft_interface_version"}


def build_forwarding_plugin(root, package_name, library_name, version=None):
    """A package `package_name` under root whose library `library_name` forwards every entry
    point, of both interface versions, to the installed plug-in and notes each call on standard
    error ("called NAME"). version: (major, minor) for its version entry, or None for a library
    without one."""
    package = make_package(root, package_name)
    real = f"{installed_package_dir(package_name)}/{library_name}"
    lines = ["#include <dlfcn.h>", "#include <stdint.h>", "#include <stdio.h>",
             "static void* entry(const char* name) {",
             "    static void* real;",
             f"    if (!real) real = dlopen({json.dumps(real)}, RTLD_NOW | RTLD_LOCAL);",
             '    fprintf(stderr, "called %s\\n", name);',
             "    return dlsym(real, name);", "}"]
    if version is not None:
        lines.append(f"void {VERSION_ENTRIES[package_name]}(int32_t* major, int32_t* minor) "
                     f"{{ *major = {version[0]}; *minor = {version[1]}; }}")
    for result, name, parameters in FORWARDED_ENTRY_POINTS[package_name]:
        names = [parameter.split()[-1].lstrip("*") for parameter in parameters.split(",")]
        types = [parameter.rsplit(" ", 1)[0] + ("*" * parameter.split()[-1].count("*"))
                 for parameter in parameters.split(",")]
        call = f"(({result} (*)({', '.join(types)}))entry(\"{name}\"))({', '.join(names)})"
        lines.append(f"{result} {name}({parameters}) {{ "
                     f"{'' if result == 'void' else 'return '}{call}; }}")
    source = root / f"{package_name}_forward.c"
    source.write_text("\n".join(lines) + "\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-Wall", "-Werror", "-o",
                    str(package / library_name), str(source), "-ldl"], check=True)
    return package


ENGINE_SCRIPT = """
import json, orlith, shutil, sys
import numpy as np
config = json.loads({config!r})
if "aes" in config:
    config["aes"] = {{k: bytes(v) if isinstance(v, list) else v for k, v in config["aes"].items()}}
def create():
    handle = orlith.sdk_new(config)
    sys.stdout.flush()
    print("\\nhandle", handle != 0, flush=True)
    return handle
"""


def run_engine_script(config, body, **options):
    """Runs body in a fresh interpreter (options as for run_python) after a prelude that holds
    `config` (its aes key and iv as bytes again) and `create()`, which makes an engine of it and
    prints "handle True" or "handle False" on a line of its own."""
    def as_list(value):
        if isinstance(value, bytes):
            return list(value)
        raise TypeError(f"{type(value).__name__} in a configuration")
    prelude = ENGINE_SCRIPT.format(config=json.dumps(config, default=as_list))
    return run_python(prelude + textwrap.dedent(body), **options)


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


def one_line_failure(done):
    """The command failed with exactly one line on standard error and no traceback (ONNX
    Runtime's own notes on inputs with defaults aside)."""
    assert done.returncode != 0, done.stdout
    lines = [line for line in done.stderr.strip().splitlines() if ":onnxruntime:" not in line]
    assert len(lines) == 1 and "Traceback" not in done.stderr, done.stderr
    return lines[0]


def command_peak(*args):
    """(exit code, peak resident KiB) of the installed `orlith` command run with args."""
    # A child's peak counts what it had before exec too, a fork of this large test process; a
    # small interpreter in between starts the command from a small process.
    done = run_python(f"""
        import os, subprocess
        process = subprocess.Popen({[orlith_command(), *map(str, args)]!r},
                                   stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
    """)
    assert done.returncode == 0, done.stderr
    code, peak_kib = map(int, done.stdout.split()[-2:])
    return code, peak_kib


def write_key_file(path, key=KEY, iv=IV, mode=0o600):
    """A key file holding key and iv, in the tools' format (the tools read only private ones)."""
    from orlith_tools.keys import format_key_file
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as f:
        f.write(format_key_file(key, iv))
    os.chmod(path, mode)
    return str(path)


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
                if line.startswith("orlith serve:") and (" on http://" in line or
                                                          " on https://" in line):
                    self.url = line.rsplit(" on ", 1)[1].strip()
                    self.address = self.url.split("://", 1)[1]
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


def make_tls_certificate(folder):
    """(certificate path, private key path): a self-signed certificate for 127.0.0.1 and
    localhost, in PEM, made with cryptography; the key readable by its owner alone."""
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (
        x509.CertificateBuilder().subject_name(name).issuer_name(name)
        .public_key(key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName(
            [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256()))
    cert_path, key_path = os.path.join(str(folder), "server.crt"), os.path.join(str(folder),
                                                                                "server.key")
    with open(cert_path, "wb") as out:
        out.write(certificate.public_bytes(serialization.Encoding.PEM))
    descriptor = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
    return cert_path, key_path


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


# ---- a Ray cluster on this machine ----------------------------------------------------------

def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextmanager
def local_ray_cluster(base, workers=2, cpus=2, object_store_bytes=96 << 20):
    """A Ray cluster of a head and `workers` worker nodes on this machine, this process its driver,
    with Serve's proxy on the head: yields (cluster, the proxy's port). Each node has `cpus` CPUs,
    a small object store and a folder of its own below base; every address is 127.0.0.1 and every
    port a free one. Set RAY_USAGE_STATS_ENABLED=0 and RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER=0 before
    Ray is imported."""
    import pathlib
    import secrets

    import ray
    from ray import serve
    from ray.cluster_utils import Cluster

    base = pathlib.Path(base)
    base.mkdir(parents=True, exist_ok=True)
    # Ray's socket paths live below the folders and must stay under the 107 bytes of sun_path;
    # a long base folder (a CI's own TMPDIR, say) gives way to a short one, removed afterwards.
    short = None
    if len(str(base)) > 40:
        short = base = pathlib.Path(tempfile.mkdtemp(prefix="ray", dir="/tmp"))
    token = base / "token"
    token.write_text(secrets.token_hex(32))
    token.chmod(0o600)
    # Ray notes the cluster's address in a folder below RAY_TMPDIR: ours, not the machine's.
    (base / "ray").mkdir()
    settings = {"RAY_AUTH_TOKEN_PATH": str(token), "RAY_TMPDIR": str(base), "ORLITH_KEY": None}
    saved = {name: os.environ.get(name) for name in settings}

    def put_back(values):
        for name, value in values.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value

    put_back(settings)
    node = {"num_cpus": cpus, "object_store_memory": object_store_bytes,
            "node_ip_address": "127.0.0.1"}
    cluster = None
    try:
        # The dashboard serves Ray's state API (actors and their nodes).
        cluster = Cluster(initialize_head=True, head_node_args=dict(
            node, temp_dir=str(base / "head"), include_dashboard=True,
            dashboard_host="127.0.0.1", dashboard_port=free_port(),
            dashboard_agent_listen_port=free_port()))
        for number in range(1, workers + 1):
            cluster.add_node(**node, temp_dir=str(base / f"worker{number}"))
        cluster.wait_for_nodes()
        ray.init(address=cluster.address, _node_ip_address="127.0.0.1", logging_level="WARNING",
                 log_to_driver=False, configure_logging=False)
        port = free_port()
        serve.start(proxy_location="HeadOnly", http_options={"host": "127.0.0.1", "port": port})
        yield cluster, port
    finally:
        if ray.is_initialized():
            serve.shutdown()
            ray.shutdown()
        if cluster is not None:
            cluster.shutdown()
        if short is not None:
            shutil.rmtree(short, ignore_errors=True)
        put_back(saved)


# ---- served models ---------------------------------------------------------------------------

# The stages of make_add_model's model (at its defaults) and of make_staged_model's, as
# onnx_config takes them.
ADD_STAGES = [([("a", "float32", [None, 3]), ("b", "float32", [None, 3])],
               [("c", "float32", [None, 3])])]
STAGED_STAGES = ADD_STAGES + [([("x", "int64", [None])],
                               [("y", "int64", [None]), ("z", "int64", [None])])]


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


# ---- a real pretrained model from the hub -------------------------------------------------------

MINILM_REPO = "Xenova/all-MiniLM-L6-v2"
MINILM_FILE = "onnx/model.onnx"
MINILM_INPUTS = ("input_ids", "attention_mask", "token_type_ids")
MINILM_OUTPUT = "last_hidden_state"
MINILM_WIDTH = 384


def pretrained_file(repo, filename):
    """A file of a public model, downloaded by its hub name with huggingface_hub as a user would
    (the HF_HUB_* settings of the environment apply); the test skips, with the reason, where the
    hub cannot be reached or the package is missing."""
    try:
        from huggingface_hub import hf_hub_download
    except ImportError:
        pytest.skip("huggingface_hub is not installed")
    try:
        return hf_hub_download(repo, filename)
    except Exception as error:  # offline, refused, not found: each says why in its text
        pytest.skip(f"{repo}/{filename} cannot be fetched from the hub: "
                    f"{type(error).__name__}: {error}")


def minilm_model():
    """The path of all-MiniLM-L6-v2 in ONNX, from the hub."""
    return pretrained_file(MINILM_REPO, MINILM_FILE)


def minilm_config(path, **extra):
    """One stage as the model has it: three int64 [batch, sequence] inputs, the float32 hidden
    states [batch, sequence, 384]."""
    return onnx_config(path, [([(name, "int64", [None, None]) for name in MINILM_INPUTS],
                               [(MINILM_OUTPUT, "float32", [None, None, MINILM_WIDTH])])], **extra)


def minilm_inputs(batch=2, sequence=7, seed=0):
    """Token ids of the model's vocabulary ([CLS] ... [SEP]), a mask with the second row padded,
    and segment ids: a dict in the model's own input order."""
    rng = np.random.default_rng(seed)
    ids = rng.integers(1000, 30000, size=(batch, sequence), dtype=np.int64)
    ids[:, 0], ids[:, -1] = 101, 102
    mask = np.ones((batch, sequence), np.int64)
    if batch > 1:
        mask[1, sequence - 2:] = 0
        ids[1, sequence - 2:] = 0
    return {"input_ids": ids, "attention_mask": mask,
            "token_type_ids": np.zeros((batch, sequence), np.int64)}


def onnxruntime_outputs(path, feeds):
    """What onnxruntime itself gives for the model at path, on the CPU."""
    import onnxruntime as ort
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    return session.run(None, feeds)

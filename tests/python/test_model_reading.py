"""The model-reading step every engine shares: files that are not regular ones refused without
blocking, empty files named, the interpreter lock released while reading and decrypting, and no
key, IV or decrypted model left in the process once an engine is gone."""
import json
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import orlith
from support import (IV, KEY, aes_section, encrypt, keys_that_pass_the_padding, make_add_model,
                     make_onnx_model, onnx_config, run_python)

# Runs in a subprocess with a deadline: a reader that blocks in open would hang the suite.
REFUSALS = '''
import ctypes, json, sys
import orlith
engines = {engines}
results = {{}}
for engine, make in engines.items():
    for kind, path in {paths}.items():
        for aes in (False, True):
            config = eval(make)(path)
            config["log_level"] = 2
            if aes:
                config["aes"] = {{"use": 1, "key": bytes(16), "iv": bytes(16)}}
            handle = orlith.sdk_new(config)
            results[f"{{engine}} {{kind}} {{aes}}"] = handle
ctypes.CDLL(None).fflush(None)
print("RESULT" + json.dumps(results))
'''

# One configuration per engine that reads a file, as source text for the subprocesses too.
ENGINE_SOURCES = {
    "onnx": 'lambda path: {"model_dir": path, "engine": 1, "device_id": -1, "graph": [{"input": [{"node": "a"}], "output": [{"node": "c"}]}]}',
    "tf_v1": 'lambda path: {"model_dir": path, "engine": 0, "device_id": -1, "tf": {"engine_major": 1, "model_type": 0}, "graph": [{"input": [{"node": "x:0"}], "output": [{"node": "y:0"}]}]}',
    "trt": 'lambda path: {"model_dir": path, "engine": 2, "device_id": -1, "trt": {"engine_major": 8}, "graph": [{"input": [{"node": "a", "shape": [1, 3]}], "output": [{"node": "c", "shape": [1, 3]}]}]}',
    "fasttext": 'lambda path: {"model_dir": path, "engine": 3, "graph": [{"input": [{"node": "t", "dtype": "str"}], "output": [{"node": "o"}]}]}',
}
ENGINES = {name: eval(source) for name, source in ENGINE_SOURCES.items()}


def test_files_that_are_no_model_files_are_refused_without_blocking(tmp_path):
    fifo = tmp_path / "model.fifo"
    os.mkfifo(fifo)
    empty = tmp_path / "empty.model"
    empty.write_bytes(b"")
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(tmp_path / "model.sock"))
    paths = {"fifo": str(fifo), "device": "/dev/zero", "socket": str(tmp_path / "model.sock"),
             "empty": str(empty)}
    try:
        done = run_python(REFUSALS.format(engines=ENGINE_SOURCES, paths=paths), timeout=240)
    finally:
        listening.close()
    assert "RESULT" in done.stdout, done.stdout + done.stderr
    results = json.loads(done.stdout.split("RESULT", 1)[1])
    assert results and set(results.values()) == {0}
    expected = {"fifo": f"VEXA Error: \t{fifo} except is a FIFO, not a model file\n",
                "device": "VEXA Error: \t/dev/zero except is a device, not a model file\n",
                "socket": f"VEXA Error: \treadfile {tmp_path / 'model.sock'} failed\n",
                "empty": f"VEXA Error: \t{empty} except empty file, no model in it\n"}
    for kind, line in expected.items():
        # Each engine, plain and encrypted: eight refusals of each kind.
        assert done.stdout.count(line) == 2 * len(ENGINE_SOURCES), (kind, done.stdout)


@pytest.mark.parametrize("encrypted", [False, True])
def test_other_threads_run_while_a_model_is_read_and_decrypted(tmp_path, encrypted):
    # 96 MiB that the fastText plug-in refuses only after reading it all: a model whose one
    # dictionary word never ends. The reading alone takes a while.
    header = (struct.pack("<ii", 793712314, 12) + struct.pack("<12i", 1, 5, 1, 1, 5, 1, 1, 1, 0, 0, 0, 100)
              + struct.pack("<d", 1e-4) + struct.pack("<iiiqq", 1, 1, 0, 1, -1))
    data = header + b"w" * (96 << 20)
    path = tmp_path / "big.model"
    path.write_bytes(encrypt(data) if encrypted else data)
    del data
    config = ENGINES["fasttext"](str(path))
    if encrypted:
        config["aes"] = aes_section()
    ticks, running = [0], threading.Event()

    def tick():
        running.set()
        while running.is_set():
            ticks[0] += 1
            time.sleep(0.0002)

    # Reading needs the file uncached to take long enough to show; drop it from the page cache.
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
    ticker = threading.Thread(target=tick)
    ticker.start()
    running.wait()
    before = ticks[0]
    start = time.perf_counter()
    assert orlith.sdk_new(config) == 0
    took = time.perf_counter() - start
    during = ticks[0] - before
    running.clear()
    ticker.join()
    # With the lock held throughout, the ticker could not have run at all meanwhile.
    assert during >= 10, (during, took)


SCAN = r'''
import ctypes, json, os, sys
import orlith

needles = json.loads(sys.argv[1])   # name -> [masked hex, mask hex]
path, host = sys.argv[2], sys.argv[3]

def unmasked_into(target, masked, mask):
    """Writes masked ^ mask into an existing bytes object, byte by byte: no other copy is made."""
    cells = (ctypes.c_ubyte * len(target)).from_address(id(target) + bytes.__basicsize__ - 1)
    for i, (a, b) in enumerate(zip(masked, mask)):
        cells[i] = a ^ b

def wipe(target):
    ctypes.memset(id(target) + bytes.__basicsize__ - 1, 0, len(target))

masked = {name: (bytes.fromhex(m), bytes.fromhex(k)) for name, (m, k) in needles.items()}
key, iv = bytes(16), bytes(17)[1:]
if host != "key_file":   # there the library alone reads the key, from the file beside the model
    unmasked_into(key, *masked["key"])
    unmasked_into(iv, *masked["iv"])
stage = {"input": [{"node": "t", "dtype": "str", "shape": [None]}],
         "output": [{"node": "o", "dtype": "float32", "shape": [None, 12]}]}
if host == "python":
    config = {"model_dir": path, "engine": 3, "graph": [stage], "log_level": 0,
              "fasttext": {"predict_label": 1}, "aes": {"use": 1, "key": key, "iv": iv}}
    handle = orlith.sdk_new(config)
    del config
elif host in ("onnx", "key_file"):
    import numpy
    aes = {"use": 1, "key": key, "iv": iv} if host == "onnx" else {"use": 1, "key_file": path + ".key"}
    config = {"model_dir": path, "engine": 1, "device_id": -1, "log_level": 0,
              "graph": [{"input": [{"node": "a"}, {"node": "b"}], "output": [{"node": "c"}]}],
              "aes": aes}
    handle = orlith.sdk_new(config)
    del config, aes
    ones = numpy.ones((2, 3), numpy.float32)
    assert orlith.sdk_process(handle, 0, ones, ones)[0] == 0
    assert orlith.sdk_delete(handle) == 0
    handle = None
else:
    library = ctypes.PyDLL(orlith.__file__)
    library.sdk_new_cc.restype = ctypes.c_int64
    library.sdk_new_cc.argtypes = [ctypes.c_char_p]
    escaped = lambda b: "b'" + "".join("\\x%02x" % c for c in b) + "'"
    # CPython's parser keeps the value of the last bytes literal it decoded in its own freed
    # memory (plain eval() does the same); a literal after the secrets keeps that residue out of
    # what is asked of the library here.
    # The C host runs no text engine: the ONNX model.
    text = ("{'model_dir': %r, 'engine': 1, 'device_id': -1, 'log_level': 0, "
            "'graph': [{'input': [{'node': 'a'}, {'node': 'b'}], 'output': [{'node': 'c'}]}], "
            "'aes': {'use': 1, 'key': %s, 'iv': %s}, 'note': %s}"
            % (path, escaped(key), escaped(iv), escaped(bytes(16))))
    handle = library.sdk_new_cc(text.encode())
    import numpy
    ones = numpy.ones((2, 3), numpy.float32)
    assert handle > 0 and orlith.sdk_process(handle, 0, ones, ones)[0] == 0
    assert orlith.sdk_delete(handle) == 0
    handle = None
if handle is not None:
    assert handle > 0
    status, result = orlith.sdk_process(handle, 0, ["ball goal team", "pizza pasta"])
    assert status == 0 and len(result[0]) == 2
    assert orlith.sdk_delete(handle) == 0
wipe(key)
wipe(iv)

def found(needle_masked, needle_mask):
    """Where the needle is in this process's memory; the whole needle never exists here: its
    head is looked for in plain, the rest compared masked."""
    head = bytes(a ^ b for a, b in zip(needle_masked[:6], needle_mask[:6]))
    tail_masked, tail_mask = needle_masked[6:], needle_mask[6:]
    hits = []
    mem = os.open("/proc/self/mem", os.O_RDONLY)
    with open("/proc/self/maps") as maps:
        regions = [line.split() for line in maps]
    for fields in regions:
        if "r" not in fields[1] or (len(fields) > 5 and fields[5] in ("[vvar]", "[vsyscall]")):
            continue
        start, end = (int(x, 16) for x in fields[0].split("-"))
        step = 8 << 20
        for at in range(start, end, step):
            try:
                chunk = os.pread(mem, min(step + len(needle_masked), end - at), at)
            except OSError:
                continue
            i = chunk.find(head)
            while i >= 0:
                rest = chunk[i + 6:i + len(needle_masked)]
                if len(rest) == len(tail_masked) and all(
                        r ^ m == t for r, m, t in zip(rest, tail_mask, tail_masked)):
                    hits.append(hex(at + i))
                i = chunk.find(head, i + 1)
    os.close(mem)
    return hits

print("RESULT" + json.dumps({name: found(*value) for name, value in masked.items()}))
'''


def masked(needle):
    mask = os.urandom(len(needle))
    return [bytes(a ^ b for a, b in zip(needle, mask)).hex(), mask.hex()]


def test_no_key_iv_or_decrypted_model_left_after_delete(tmp_path):
    # A fastText model whose dictionary holds a word of our own; the serialized entry (the word,
    # its end, its count and type) exists only in the model file's bytes, never in what the
    # plug-in builds from them.
    marker = "orlithmarkerwordzq"
    words = "ball goal team pizza pasta cheese".split()
    lines = [f"__label__{'sport' if i % 2 else 'food'} {' '.join(words[i % 3::2])} {marker}"
             for i in range(40)]
    (tmp_path / "train.txt").write_text("\n".join(lines) + "\n")
    subprocess.run(["fasttext", "supervised", "-input", str(tmp_path / "train.txt"), "-output",
                    str(tmp_path / "model"), "-dim", "12", "-epoch", "2", "-minCount", "1",
                    "-bucket", "1000", "-thread", "1", "-verbose", "0"], check=True)
    plain = (tmp_path / "model.bin").read_bytes()
    entry = plain.index(marker.encode() + b"\0")
    model_needle = plain[entry + 4:entry + len(marker) + 1 + 9]
    key, iv = os.urandom(16), os.urandom(16)
    encrypted = tmp_path / "model.bin.aes"
    encrypted.write_bytes(encrypt(plain, key, iv))
    needles = {"key": masked(key), "iv": masked(iv), "model": masked(model_needle)}
    assert scan(needles, encrypted, "python") == {"key": [], "iv": [], "model": []}


def scan(needles, model, host):
    done = subprocess.run([sys.executable, "-c", SCAN, json.dumps(needles), str(model), host],
                          capture_output=True, text=True, timeout=240)
    assert "RESULT" in done.stdout, done.stdout + done.stderr
    return json.loads(done.stdout.split("RESULT", 1)[1])


@pytest.mark.parametrize("host", ["onnx", "c", "key_file"])
def test_no_key_or_iv_left_after_an_encrypted_onnx_engine(tmp_path, host):
    # ONNX Runtime keeps copies of the model of its own; the key and IV are ours alone. Its
    # session can re-create itself, so it holds a way to read the model again until deleted.
    # Read from a key file, they exist as its hex text too, which must be gone as well.
    key, iv = os.urandom(16), os.urandom(16)
    model = tmp_path / "add.onnx.aes"
    model.write_bytes(encrypt(open(make_add_model(tmp_path / "add.onnx"), "rb").read(), key, iv))
    needles = {"key": masked(key), "iv": masked(iv)}
    if host == "key_file":
        fd = os.open(str(model) + ".key", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, b"# model key\n" + key.hex().encode() + b"\n" + iv.hex().encode() + b"\n")
        os.close(fd)
        needles.update(key_text=masked(key.hex().encode()), iv_text=masked(iv.hex().encode()))
    assert scan(needles, model, host) == {name: [] for name in needles}


@pytest.mark.parametrize("engine_kind,encrypted", [("onnx", False), ("onnx", True), ("trt", False)])
def test_external_data_cannot_name_the_processs_descriptors(tmp_path, logs, engine_kind, encrypted):
    # ONNX Runtime reads the model by name and opens external data relative to its folder: a model
    # whose tensor lives in "<descriptor number>" must not get at the files this process has open.
    import numpy as np
    import onnx
    from onnx import TensorProto, helper
    secret = tmp_path / "secret.bin"
    np.arange(3, dtype=np.float32).tofile(secret)
    with open(secret, "rb") as held:
        weights = onnx.TensorProto(name="w", data_type=TensorProto.FLOAT, dims=[1, 3],
                                   data_location=TensorProto.EXTERNAL)
        weights.external_data.add(key="location", value=str(held.fileno()))
        graph = helper.make_graph([helper.make_node("Add", ["a", "w"], ["c"])], "g",
                                  [helper.make_tensor_value_info("a", TensorProto.FLOAT, [1, 3])],
                                  [helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, 3])], [weights])
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        model.ir_version = 8
        path = tmp_path / "external.onnx"
        path.write_bytes(encrypt(model.SerializeToString()) if encrypted else model.SerializeToString())
        config = ENGINES[engine_kind](str(path))
        if encrypted:
            config["aes"] = aes_section()
        handle = orlith.sdk_new(config)
        if handle:
            orlith.sdk_delete(handle)
    assert handle == 0, "the model read a descriptor of the process"


@pytest.mark.parametrize("encrypted", [False, True])
def test_external_data_beside_a_plain_model_is_read_as_onnxruntime_reads_it(tmp_path, encrypted):
    # A plain model is read by its own name in its folder, as InferenceSession(path) reads it; an
    # encrypted one through a pipe, which has no folder: its external data are refused.
    import numpy as np
    import onnx
    from onnx import TensorProto, helper
    np.arange(3, dtype=np.float32).tofile(tmp_path / "weights.bin")
    weights = onnx.TensorProto(name="w", data_type=TensorProto.FLOAT, dims=[1, 3],
                               data_location=TensorProto.EXTERNAL)
    weights.external_data.add(key="location", value="weights.bin")
    model = make_onnx_model(tmp_path / "external.onnx", [onnx.helper.make_node("Add", ["a", "w"], ["c"])],
                            [("a", np.float32, [1, 3])], [("c", np.float32, [1, 3])], [weights])
    if encrypted:
        (tmp_path / "external.onnx").write_bytes(encrypt(open(model, "rb").read()))
    stages = [([("a", "float32", [1, 3])], [("c", "float32", [1, 3])])]
    config = onnx_config(model, stages, **({"aes": aes_section()} if encrypted else {}))
    handle = orlith.sdk_new(config)
    try:
        if encrypted:
            assert handle == 0
        else:
            status, (c,) = orlith.sdk_process(handle, 0, np.ones((1, 3), np.float32))
            assert status == 0 and c.tolist() == [[1.0, 2.0, 3.0]]
    finally:
        if handle:
            orlith.sdk_delete(handle)


# ---- no failure without its reason ------------------------------------------------------------

ONNX_REFUSAL = r"\w+: \[ONNXRuntimeError\] : \d+ : [A-Z_]+ : "  # its exception's name and text
STOPPED_READING = "C_onnx_resource::onnx_Session_ex the framework stopped reading the model: "


def failure_cases(folder):
    """name -> (configuration, inputs of a call or None, the reason an Error line must give).
    Payloads that are no models, large enough that ONNX Runtime stops reading them early, plain
    and in both encrypted forms; wrong keys whose padding passes by chance; a graph ONNX Runtime
    refuses at creation; a call whose shapes it refuses deep in the graph."""
    import numpy as np
    import onnx
    from onnx import helper
    noise = random.Random(7).randbytes(3 << 20)
    (folder / "noise.bin").write_bytes(noise)
    (folder / "noise.enc").write_bytes(encrypt(noise))
    (folder / "noise.sealed").write_bytes(orlith.sealed_encode(noise, KEY, IV))
    model = make_add_model(folder / "add.onnx")
    encrypted = encrypt(open(model, "rb").read())
    (folder / "add.enc").write_bytes(encrypted)
    unknown = onnx.load(model)
    unknown.graph.node[0].op_type = "NoSuchOperator"
    onnx.save(unknown, str(folder / "unknown.onnx"))
    add = [([("a", "float32", [None, 3]), ("b", "float32", [None, 3])], [("c", "float32", [None, 3])])]
    config = lambda path, **extra: onnx_config(str(folder / path), add, **extra)
    cases = {
        "plain payload": (config("noise.bin"), None, ONNX_REFUSAL),
        "old-format payload": (config("noise.enc", aes=aes_section()), None,
                               re.escape(STOPPED_READING) + ONNX_REFUSAL),
        "sealed payload": (config("noise.sealed", aes=aes_section()), None,
                           re.escape(STOPPED_READING) + ONNX_REFUSAL),
        "graph refused at creation": (config("unknown.onnx"), None, ONNX_REFUSAL + ".*NoSuchOperator"),
        "shapes refused in a call": (config("add.onnx"), [np.ones((2, 3), np.float32),
                                                          np.ones((3, 3), np.float32)],
                                     r"C_onnx_resource::OnProcess stage 0 failed , "
                                     + ONNX_REFUSAL + ".*broadcast"),
    }
    for n, key in enumerate(keys_that_pass_the_padding(encrypted, 3)):
        cases[f"wrong key {n} that passes the padding"] = (
            config("add.enc", aes=aes_section(key=key)), None, ONNX_REFUSAL)
    # The same of a TensorFlow 1.x frozen graph.
    pytest.importorskip("tensorflow")
    from tf_support import build_v1_models, tf_config, v1_stages
    (folder / "v1").mkdir()
    frozen = build_v1_models(folder / "v1")["frozen"]
    cases["frozen graph payload"] = (
        tf_config(str(folder / "noise.enc"), v1_stages(), aes=aes_section()), None,
        r"DecodeError: Error parsing message with type 'tensorflow.GraphDef'")
    cases["frozen graph shapes refused in a call"] = (
        tf_config(frozen, v1_stages()), [np.ones((2, 5), np.float32)],
        r"C_tf_v1_resource::OnProcess stage 0 failed , ValueError: Cannot feed value of shape "
        r"\(2, 5\) for Tensor x:0")
    return cases


@pytest.fixture(scope="module")
def failures(tmp_path_factory):
    return failure_cases(tmp_path_factory.mktemp("failures"))


@pytest.mark.parametrize("case", ["plain payload", "old-format payload", "sealed payload",
                                  "graph refused at creation", "shapes refused in a call"]
                         + [f"wrong key {n} that passes the padding" for n in range(3)]
                         + ["frozen graph payload", "frozen graph shapes refused in a call"])
def test_every_failure_logs_the_frameworks_reason(failures, engine, logs, case):
    config, inputs, reason = failures[case]
    handle = engine(config)
    if inputs is None:
        assert handle == 0
    else:
        assert handle != 0
        logs()
        assert orlith.sdk_process(handle, 0, *inputs) == (-1, None)
    out, _ = logs()
    lines = [line for line in out.splitlines() if line.startswith("VEXA Error: \t")]
    assert any(re.search(reason, line) for line in lines), out


def new_model_folders(before):
    return [name for name in set(os.listdir("/dev/shm")) - before if name.startswith("orlith-model-")]


def test_a_kill_while_an_onnx_engine_is_made_leaves_nothing_in_shared_memory(tmp_path):
    # A long chain of additions takes ONNX Runtime seconds to build a session of: the process is
    # killed while it does.
    import numpy as np
    from onnx import helper, numpy_helper
    nodes, weights, last = [], [], "x"
    for i in range(40000):
        weights.append(numpy_helper.from_array(np.full((1, 64), i, np.float32), f"w{i}"))
        nodes.append(helper.make_node("Add", [last, f"w{i}"], [f"h{i}"]))
        last = f"h{i}"
    nodes.append(helper.make_node("Identity", [last], ["y"]))
    model = make_onnx_model(tmp_path / "long.onnx", nodes, [("x", np.float32, [None, 64])],
                            [("y", np.float32, [None, 64])], weights)
    (tmp_path / "long.enc").write_bytes(encrypt(open(model, "rb").read()))
    stages = [([("x", "float32", [None, 64])], [("y", "float32", [None, 64])])]
    for path, extra in ((model, {}), (str(tmp_path / "long.enc"), {"aes": aes_section()})):
        before = set(os.listdir("/dev/shm"))
        config = onnx_config(path, stages, **extra)
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
            import orlith, sys
            config = {config!r}
            print("making", flush=True)
            print("made", orlith.sdk_new(config), flush=True)
            """)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            assert child.stdout.readline() == "making\n"
            # Until the library's name for the model shows (at once where one is made), or a
            # second, well before the session is built.
            deadline = time.monotonic() + 1.0
            while time.monotonic() < deadline and not new_model_folders(before):
                time.sleep(0.005)
            child.send_signal(signal.SIGTERM)
            rest, _ = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
        assert child.returncode == -signal.SIGTERM and "made" not in rest, rest
        # Other processes on the machine make such folders too, for as long as their sessions
        # take to build: what is left after a while is the killed child's.
        left = new_model_folders(before)
        deadline = time.monotonic() + 10
        while left and time.monotonic() < deadline:
            time.sleep(0.5)
            left = [name for name in new_model_folders(before) if name in left]
        assert left == [], f"{path}: {left}"

"""The installed `orlith` command: key files, streamed encryption and decryption, running a
configuration file, and the one-line errors."""
import contextlib
import json
import os
import resource
import signal
import stat
import subprocess
import time

import numpy as np
import pytest
from onnx import helper, numpy_helper

from orlith_tools.keys import read_key_file
from support import (IV, KEY, command_peak, encrypt, encrypt_file, make_onnx_model,
                     one_line_failure, orlith_command, run_orlith, run_python, write_key_file)

CHUNK = 64 << 10


@pytest.fixture
def key_file(tmp_path):
    return write_key_file(tmp_path / "model.key")


def test_keygen_writes_a_private_key_file_and_never_replaces_one(tmp_path):
    first, second = tmp_path / "a.key", tmp_path / "b.key"
    assert run_orlith("keygen", first).returncode == 0
    assert run_orlith("keygen", second).returncode == 0
    assert stat.S_IMODE(os.stat(first).st_mode) == 0o600
    key, iv = read_key_file(first)
    assert len(key) == len(iv) == 16 and (key, iv) != read_key_file(second)

    before = first.read_bytes()
    assert "exists" in one_line_failure(run_orlith("keygen", first))
    assert first.read_bytes() == before


# Around the chunk size: empty, shorter than a block, whole blocks (a zero padding block), exactly
# one chunk (the last chunk is empty), and several chunks with a ragged end.
@pytest.mark.parametrize("size", [0, 5, 32, CHUNK, 3 * CHUNK + 17])
def test_encryption_streams_to_what_the_module_gives_for_the_whole_file(tmp_path, key_file, size):
    data = np.random.default_rng(size).bytes(size)
    (tmp_path / "model.bin").write_bytes(data)
    encrypted, decrypted = tmp_path / "model.enc", tmp_path / "model.dec"
    done = run_orlith("encrypt", tmp_path / "model.bin", encrypted, "--key-file", key_file,
                      "--chunk-size", "64k")
    assert done.returncode == 0 and done.stderr == "", done.stderr  # no progress bar off a terminal
    assert encrypted.read_bytes() == encrypt(data)

    # The chunk size does not matter to decryption either: here one block at a time.
    assert run_orlith("decrypt", encrypted, decrypted, "--key-file", key_file, "--chunk-size",
                      "16").returncode == 0
    assert decrypted.read_bytes() == data
    assert stat.S_IMODE(os.stat(decrypted).st_mode) == 0o600  # a plain model: its owner's alone


def test_key_from_the_environment(tmp_path):
    (tmp_path / "m").write_bytes(b"weights" * 1000)
    done = run_orlith("encrypt", tmp_path / "m", tmp_path / "m.enc",
                      env_extra={"ORLITH_KEY": f"{KEY.hex()} {IV.hex()}"})
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "m.enc").read_bytes() == encrypt(b"weights" * 1000)


def tree(root):
    """{relative path: bytes, or None for a folder} of everything under root."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders:
            found[os.path.relpath(os.path.join(folder, name), root)] = None
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def test_folder_is_encrypted_file_by_file_in_the_same_tree(tmp_path, key_file):
    source = tmp_path / "saved_model"
    (source / "variables").mkdir(parents=True)
    (source / "assets").mkdir()
    (source / "saved_model.pb").write_bytes(b"graph" * 999)
    (source / "variables" / "variables.index").write_bytes(b"")
    (source / "variables" / "variables.data-00000-of-00001").write_bytes(os.urandom(3 * CHUNK))

    target = tmp_path / "saved_model.enc"
    assert run_orlith("encrypt", source, target, "--key-file", key_file,
                      "--chunk-size", "64k").returncode == 0
    plain, encrypted = tree(source), tree(target)
    assert encrypted.keys() == plain.keys()
    for name, data in plain.items():
        assert encrypted[name] == (None if data is None else encrypt(data)), name

    back = tmp_path / "saved_model.dec"
    assert run_orlith("decrypt", target, back, "--key-file", key_file).returncode == 0
    assert tree(back) == plain
    assert "exists" in one_line_failure(run_orlith("encrypt", source, target, "--key-file", key_file))


def test_checkpoint_prefix_takes_every_file_that_begins_with_it(tmp_path, key_file):
    folder = tmp_path / "ckpt"
    folder.mkdir()
    members = {".index": b"index", ".meta": b"meta" * 50, ".data-00000-of-00001": b"\0" * 4096}
    for suffix, data in members.items():
        (folder / ("model" + suffix)).write_bytes(data)
    (folder / "checkpoint").write_text('model_checkpoint_path: "model"\n')

    out = tmp_path / "out"
    out.mkdir()
    done = run_orlith("encrypt", folder / "model", out / "secret", "--key-file", key_file)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(out)) == sorted("secret" + suffix for suffix in members)
    for suffix, data in members.items():
        assert (out / ("secret" + suffix)).read_bytes() == encrypt(data)


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGINT, signal.SIGTERM])
def test_an_interrupted_encryption_leaves_no_output(tmp_path, key_file, signum):
    source, target = tmp_path / "big.bin", tmp_path / "big.enc"
    with open(source, "wb") as f:
        f.truncate(1 << 30)  # sparse; one block per step keeps the command busy for minutes
    process = subprocess.Popen([orlith_command(), "encrypt", str(source), str(target),
                                "--key-file", key_file, "--chunk-size", "16"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not any(name.endswith(".orlith-part") and os.path.getsize(tmp_path / name) > 0
                      for name in os.listdir(tmp_path)):
            assert process.poll() is None and time.monotonic() < deadline, process.stderr.read()
            time.sleep(0.05)
        process.send_signal(signum)
        _, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert not target.exists()
    leftovers = [name for name in os.listdir(tmp_path) if name.endswith(".orlith-part")]
    if signum == signal.SIGKILL:
        assert process.returncode == -signal.SIGKILL
    else:
        # Signals that can be caught end the command cleanly: its temporary file is gone too.
        assert process.returncode == 128 + signum and leftovers == []
        assert stderr.strip().splitlines() == [
            "orlith: interrupted" if signum == signal.SIGINT else "orlith: terminated"]


def test_encrypting_a_gigabyte_keeps_memory_small(tmp_path, key_file):
    source, target = tmp_path / "big.bin", tmp_path / "big.enc"
    with open(source, "wb") as f:
        f.truncate(1 << 30)
    code, peak_kib = command_peak("encrypt", source, target, "--key-file", key_file)
    assert code == 0
    print(f"peak resident memory encrypting 1 GiB: {peak_kib / 1024:.1f} MiB")
    assert peak_kib / 1024 < 100
    assert os.path.getsize(target) == (1 << 30) + 16


# ---- what the tools read and leave behind ----------------------------------------------------

def modes(root):
    """{relative path: permission bits} of root and everything under it."""
    found = {".": stat.S_IMODE(os.stat(root).st_mode)}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


@pytest.mark.parametrize("form", ["folder", "checkpoint"])
@pytest.mark.parametrize("outside", ["secret", "/proc/self/environ"])
def test_links_to_files_inside_a_model_are_refused(tmp_path, key_file, form, outside):
    if outside == "secret":
        outside = tmp_path / "secret"
        outside.write_text("a file of someone else's")
        outside.chmod(0o600)
    model = tmp_path / "model"
    (model / "variables").mkdir(parents=True)
    (model / "saved_model.pb").write_bytes(b"graph")
    link = model / ("variables" if form == "folder" else "") / "ckpt.data-00000-of-00001"
    os.symlink(outside, link)
    source = model if form == "folder" else model / "ckpt"
    if form == "checkpoint":
        (model / "ckpt.index").write_bytes(b"index")
    done = run_orlith("encrypt", source, tmp_path / "out", "--key-file", key_file)
    assert one_line_failure(done) == f"orlith: {link}: a link to a file; give the file itself"
    assert [name for name in os.listdir(tmp_path) if name.startswith(("out", ".out"))] == []


def test_every_output_is_private(tmp_path, key_file):
    source = tmp_path / "saved_model"
    (source / "variables").mkdir(parents=True)
    (source / "assets" / "empty").mkdir(parents=True)
    (source / "saved_model.pb").write_bytes(b"graph")
    (source / "variables" / "variables.index").write_bytes(b"index")
    for path in [source, *source.rglob("*")]:
        path.chmod(0o755 if path.is_dir() else 0o644)
    (tmp_path / "model.bin").write_bytes(b"weights")
    encrypted, decrypted = tmp_path / "saved_model.enc", tmp_path / "saved_model.dec"
    # A permissive umask does not open them up.
    umask = "umask 000; exec \"$@\""
    for arguments in (("encrypt", source, encrypted), ("decrypt", encrypted, decrypted),
                      ("encrypt", tmp_path / "model.bin", tmp_path / "model.enc"),
                      ("decrypt", tmp_path / "model.enc", tmp_path / "model.dec")):
        done = subprocess.run(["sh", "-c", umask, "sh", orlith_command(), *map(str, arguments),
                               "--key-file", key_file], capture_output=True, text=True,
                              env={k: v for k, v in os.environ.items() if k != "ORLITH_KEY"})
        assert done.returncode == 0, done.stderr
    for tree_root in (encrypted, decrypted):
        found = modes(tree_root)
        assert set(found) == {".", "saved_model.pb", "variables", "variables/variables.index",
                              "assets", "assets/empty"}
        for name, mode in found.items():
            assert mode == (0o700 if os.path.isdir(tree_root / name) else 0o600), (tree_root, name)
    for name in ("model.enc", "model.dec"):
        assert stat.S_IMODE(os.stat(tmp_path / name).st_mode) == 0o600


# (how the key file is made, what the one line says); FIFO: no writer ever comes.
KEY_FILES = {
    "readable by all": (lambda path: write_key_file(path, mode=0o644),
                        "permissions 0644 for '{path}' are too open"),
    "readable by the group": (lambda path: write_key_file(path, mode=0o640),
                              "permissions 0640 for '{path}' are too open"),
    "readable by others": (lambda path: write_key_file(path, mode=0o604),
                           "permissions 0604 for '{path}' are too open"),
    "FIFO": (os.mkfifo, "{path}: not a regular file"),
    "folder": (os.mkdir, "{path}: not a regular file"),
    "read-only for its owner": (lambda path: write_key_file(path, mode=0o400), None),
}


@pytest.mark.parametrize("case", KEY_FILES)
@pytest.mark.parametrize("command", ["encrypt", "run"])
def test_key_files_must_be_private_regular_files(tmp_path, two_stage_model, case, command):
    make, expected = KEY_FILES[case]
    key = tmp_path / "model.key"
    make(str(key))
    if command == "encrypt":
        arguments = ("encrypt", two_stage_model, tmp_path / "out", "--key-file", key)
    else:
        encrypted = encrypt_file(two_stage_model, tmp_path / "two.onnx.enc")
        (tmp_path / "config.py").write_text(repr(two_stage_config(encrypted, str(key))))
        np.save(tmp_path / "a.npy", np.zeros((1, 3), np.float32))
        arguments = ("run", tmp_path / "config.py", "--input", tmp_path / "a.npy",
                     "--input", tmp_path / "a.npy")
    done = run_orlith(*arguments, timeout=60)  # a blocking open would hang here
    if expected is None:
        assert done.returncode == 0, done.stderr
        return
    line = one_line_failure(done)
    assert done.returncode == 1 and expected.format(path=key) in line, line
    assert not (tmp_path / "out").exists()


def limited_memory():
    """A command that reads a device whole must fail here, not take the machine's memory."""
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


# A FIFO without a writer would block an open for ever, a device never ends: every command that
# reads a model refuses both at once.
@pytest.mark.parametrize("source", ["FIFO", "device", "saved model with a FIFO"])
@pytest.mark.parametrize("command", ["inspect", "encrypt", "decrypt", "rekey"])
def test_model_paths_that_are_not_regular_files_are_refused_at_once(tmp_path, key_file, source,
                                                                     command):
    if source == "FIFO":
        path = tmp_path / "model.onnx"
        os.mkfifo(path)
        refused = path
    elif source == "device":
        path = refused = "/dev/zero"
    else:
        path = tmp_path / "saved"
        path.mkdir()
        refused = path / "saved_model.pb"
        os.mkfifo(refused)
    arguments = {"inspect": ("inspect", path), "encrypt": ("encrypt", path, tmp_path / "out"),
                 "decrypt": ("decrypt", path, tmp_path / "out"),
                 "rekey": ("rekey", path, tmp_path / "out", "--new-key-file", key_file)}[command]
    done = run_orlith(*arguments, "--key-file", key_file, timeout=60, preexec_fn=limited_memory)
    assert f"{refused}: not a regular file" in one_line_failure(done)
    assert not (tmp_path / "out").exists()


# A configuration is read from a file or a pipe, never without end: a device is refused at once.
@pytest.mark.parametrize("command", ["run", "serve"])
@pytest.mark.parametrize("source, stdin, expected", [
    ("/dev/zero", None, "/dev/zero: not a regular file"),
    ("/dev/stdin", "[1, 2]", "/dev/stdin: holds a list"),
])
def test_configurations_come_from_files_and_pipes(command, source, stdin, expected):
    done = run_orlith(command, source, timeout=60, input=stdin, preexec_fn=limited_memory)
    assert expected in one_line_failure(done)


@pytest.fixture
def small_disk(tmp_path):
    """A 256 KiB file system of its own, so that a write runs out of space."""
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(disk)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small file system here: {mounted.stderr.strip()}")
    try:
        yield disk
    finally:
        subprocess.run(["umount", str(disk)], check=True)


def fill(disk):
    with open(disk / "filler", "wb", buffering=0) as f:
        with contextlib.suppress(OSError):
            while True:
                f.write(b"\0" * 4096)


@pytest.mark.parametrize("case", ["encrypt a file", "decrypt a folder", "keygen"])
def test_a_full_disk_names_the_file(tmp_path, key_file, small_disk, case):
    big = os.urandom(1 << 20)
    if case == "encrypt a file":
        (tmp_path / "model.bin").write_bytes(big)
        target = small_disk / "model.enc"
        done = run_orlith("encrypt", tmp_path / "model.bin", target, "--key-file", key_file)
        named = target
    elif case == "decrypt a folder":
        (tmp_path / "enc" / "variables").mkdir(parents=True)
        (tmp_path / "enc" / "variables" / "data").write_bytes(encrypt(big))
        target = small_disk / "plain"
        done = run_orlith("decrypt", tmp_path / "enc", target, "--key-file", key_file)
        named = target / "variables" / "data"
    else:
        fill(small_disk)
        target = named = small_disk / "new.key"
        done = run_orlith("keygen", target)
    assert one_line_failure(done) == f"orlith: {named}: No space left on device"
    # Nothing half-written is left behind, not even under a temporary name.
    assert sorted(os.listdir(small_disk)) == (["filler"] if case == "keygen" else [])


# ---- orlith run ------------------------------------------------------------------------------

@pytest.fixture
def two_stage_model(tmp_path):
    """Stage 0: c = a + b; stage 1: d = 2 * c, over float32 [N, 3]; every input has a default, so
    each stage feeds its own inputs alone."""
    zeros = np.zeros((1, 3), np.float32)
    return make_onnx_model(
        tmp_path / "two.onnx",
        [helper.make_node("Add", ["a", "b"], ["c"]), helper.make_node("Mul", ["x", "two"], ["d"])],
        [("a", np.float32, [None, 3]), ("b", np.float32, [None, 3]), ("x", np.float32, [None, 3])],
        [("c", np.float32, [None, 3]), ("d", np.float32, [None, 3])],
        [numpy_helper.from_array(np.full(1, 2, np.float32), "two")]
        + [numpy_helper.from_array(zeros, name) for name in "abx"])


def two_stage_config(model_dir, key_file):
    node = lambda name: {"node": name, "dtype": "float32", "shape": [None, 3]}  # noqa: E731
    return {"model_dir": model_dir, "engine": 1, "device_id": -1,
            "aes": {"use": 1, "key_file": key_file},
            "graph": [{"input": [node("a"), node("b")], "output": [node("c")]},
                      {"input": [node("x")], "output": [node("d")]}]}


@pytest.mark.parametrize("form", ["python", "json"])
def test_run_both_stages_of_an_encrypted_model(tmp_path, key_file, two_stage_model, form):
    encrypted = tmp_path / "two.onnx.enc"
    assert run_orlith("encrypt", two_stage_model, encrypted, "--key-file", key_file).returncode == 0
    config = two_stage_config(str(encrypted), key_file)
    config_path = tmp_path / f"config.{form}"
    config_path.write_text(json.dumps(config) if form == "json" else repr(config))
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.full((2, 3), 0.5, np.float32)
    np.save(tmp_path / "a.npy", a)
    np.save(tmp_path / "b.npy", b)

    done = run_orlith("run", config_path, "--stage", 0, "--input", tmp_path / "a.npy",
                      "--input", tmp_path / "b.npy", "--save", tmp_path / "out0", "--repeat", 20)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "c: shape (2, 3)  float32  [0.5, 1.5, 2.5, 3.5, 4.5, 5.5]" in done.stdout
    assert "latency over 20 calls: p50 " in done.stdout and " ms, p99 " in done.stdout
    c = np.load(tmp_path / "out0" / "c.npy")
    np.testing.assert_array_equal(c, a + b)

    done = run_orlith("run", config_path, "--stage", 1, "--input", tmp_path / "out0" / "c.npy",
                      "--save", tmp_path / "out1")
    assert done.returncode == 0, done.stdout + done.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "out1" / "d.npy"), 2 * (a + b))


# ---- errors: one clear line and a non-zero exit ----------------------------------------------

# Arguments name the files that the failures fixture makes, in braces.
FAILURES = {
    "key file that holds no key": ("encrypt {model} o1 --key-file bad.key", "bad.key"),
    "missing key file": ("encrypt {model} o2 --key-file none.key", "No such file"),
    "no key at all": ("encrypt {model} o3", "no key"),
    "wrong key": ("decrypt {encrypted} o4 --key-file other.key", "cannot be decrypted with this key"),
    "missing input": ("encrypt none.bin o5 --key-file {key}", "no such file"),
    "missing output folder": ("encrypt {model} none/o7 --key-file {key}", "no such folder"),
    "chunk size not whole blocks": ("encrypt {model} o6 --key-file {key} --chunk-size 100",
                                    "multiple of 16"),
    "missing argument": ("decrypt {model}", "required"),
    "unknown command": ("frobnicate", "invalid choice"),
    "missing config": ("run none.cfg", "No such file"),
    "config not a dictionary": ("run list.cfg", "not a configuration"),
    "config that is code": ("run code.cfg", "neither JSON nor a Python literal"),
    "wrong input count": ("run plain.cfg --input a.npy", "takes 2 inputs, 1 given"),
    "stage the engine lacks": ("run plain.cfg --stage 5", "stage 5 failed with status -1"),
    "repeat not positive": ("run plain.cfg --repeat 0", "positive"),
    "aes section on without a key": ("run keyless.cfg", "has no key"),
    "key file and key both": ("run both.cfg", "both key_file and key"),
    "not a model": ("inspect {model}", "not an ONNX model"),
}


@pytest.fixture
def failures(tmp_path, key_file, two_stage_model):
    """The files the failure cases name, made in tmp_path (their working folder)."""
    (tmp_path / "model.bin").write_bytes(b"some model bytes")
    (tmp_path / "model.enc").write_bytes(encrypt(b"some model bytes"))
    (tmp_path / "bad.key").write_text("not a key\n")
    (tmp_path / "bad.key").chmod(0o600)
    write_key_file(tmp_path / "other.key", key=bytes(16), iv=bytes(16))
    (tmp_path / "list.cfg").write_text("[1, 2]")
    (tmp_path / "code.cfg").write_text("__import__('os').system('touch pwned')")
    (tmp_path / "plain.cfg").write_text(repr({**two_stage_config(two_stage_model, key_file),
                                              "aes": {"use": 0}}))
    (tmp_path / "keyless.cfg").write_text(repr({**two_stage_config(two_stage_model, key_file),
                                                "aes": {"use": 1}}))
    (tmp_path / "both.cfg").write_text(repr({**two_stage_config(two_stage_model, key_file),
                                             "aes": {"use": 1, "key_file": key_file, "key": KEY}}))
    np.save(tmp_path / "a.npy", np.zeros((1, 3), np.float32))
    return {"model": "model.bin", "encrypted": "model.enc", "key": key_file}


@pytest.mark.parametrize("case", FAILURES)
def test_errors_are_one_line(tmp_path, failures, case):
    arguments, expected = FAILURES[case]
    done = run_orlith(*arguments.format(**failures).split(), cwd=tmp_path)
    assert expected in one_line_failure(done)
    assert not any(name.startswith("o") and len(name) == 2 for name in os.listdir(tmp_path))
    assert not (tmp_path / "pwned").exists()


@pytest.mark.parametrize("command", ["keygen", "encrypt", "decrypt", "rekey", "inspect", "run"])
def test_every_command_has_help(command):
    done = run_orlith(command, "--help")
    assert done.returncode == 0 and f"usage: orlith {command}" in done.stdout

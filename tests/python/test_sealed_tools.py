"""The installed `orlith` command with sealed files: encrypt --sealed, decrypt of both formats,
rekey, and inspect naming the format; streamed, with one-line errors and no partial output."""
import os

import numpy as np
import pytest

import orlith
from support import (IV, KEY, SEALED_TAMPERING, command_peak, encrypt, failing_chunk,
                     make_add_model, one_line_failure, onnx_config, process_once, run_orlith,
                     seal, write_key_file)


@pytest.fixture
def keys(tmp_path):
    return (write_key_file(tmp_path / "old.key"),
            write_key_file(tmp_path / "new.key", key=bytes(range(100, 116)), iv=bytes(16)))


def tree(tmp_path):
    """A folder of three files (one in a subfolder) and a checkpoint prefix beside it."""
    folder = tmp_path / "model"
    (folder / "variables").mkdir(parents=True)
    files = {"saved_model.pb": os.urandom(5000), "variables/data": os.urandom(70000),
             "empty": b""}
    for name, data in files.items():
        (folder / name).write_bytes(data)
    return folder, files


@pytest.mark.parametrize("kind", ["file", "folder", "checkpoint"])
def test_sealed_encryption_and_decryption_round_trip(tmp_path, keys, kind):
    folder, files = tree(tmp_path)
    source, sealed, back = {
        "file": (folder / "variables" / "data", tmp_path / "data.sealed", tmp_path / "data.out"),
        "folder": (folder, tmp_path / "sealed", tmp_path / "back"),
        "checkpoint": (folder / "saved", tmp_path / "ck" / "sealed", tmp_path / "ck" / "back"),
    }[kind]
    (tmp_path / "ck").mkdir()
    # A chunk size that does not divide the sealed chunks: reading steps never matter.
    assert run_orlith("encrypt", "--sealed", source, sealed, "--key-file", keys[0],
                      "--chunk-size", "48k").returncode == 0
    assert run_orlith("decrypt", sealed, back, "--key-file", keys[0]).returncode == 0
    pairs = {
        "file": [(sealed, back, files["variables/data"])],
        "folder": [(sealed / n, back / n, d) for n, d in files.items()],
        "checkpoint": [(tmp_path / "ck" / "sealed_model.pb", tmp_path / "ck" / "back_model.pb",
                        files["saved_model.pb"])],
    }[kind]
    for sealed_file, plain_file, data in pairs:
        sealed_bytes = open(sealed_file, "rb").read()
        assert orlith.is_sealed(sealed_bytes) and orlith.sealed_decode(sealed_bytes, KEY, IV) == data
        assert open(plain_file, "rb").read() == data


def test_sealed_output_runs_in_the_engine(tmp_path, keys):
    model = make_add_model(tmp_path / "add.onnx")
    assert run_orlith("encrypt", "--sealed", model, tmp_path / "add.sealed",
                      "--key-file", keys[0]).returncode == 0
    stages = [([("a", "float32", [None, 3]), ("b", "float32", [None, 3])],
               [("c", "float32", [None, 3])])]
    a = np.ones((2, 3), np.float32)
    (c,) = process_once(onnx_config(tmp_path / "add.sealed", stages,
                                    aes={"use": 1, "sealed": 1, "key": KEY, "iv": IV}), 0, a, a)
    assert np.array_equal(c, 2 * a)


@pytest.mark.parametrize("case", ["flipped bit", "cut after a whole chunk", "reordered chunks",
                                  "wrong key"])
def test_decrypt_refuses_a_tampered_sealed_file_and_leaves_nothing(tmp_path, keys, case):
    sealed = seal(os.urandom(1000))
    chunk, key_file = 0, keys[0]
    if case == "wrong key":
        key_file = keys[1]
    else:
        change, expected = SEALED_TAMPERING[case]
        chunk = failing_chunk(sealed, expected)
        sealed = change(sealed)
    (tmp_path / "m.sealed").write_bytes(sealed)
    done = run_orlith("decrypt", "m.sealed", "m.out", "--key-file", key_file, cwd=tmp_path)
    assert one_line_failure(done) == \
        f"orlith: sealed model m.sealed failed authentication at chunk {chunk}"
    assert sorted(os.listdir(tmp_path)) == ["m.sealed", "new.key", "old.key"]


@pytest.mark.parametrize("start, to_sealed", [("sealed", False), ("old", False), ("old", True)])
def test_rekey_moves_to_the_new_key_without_writing_the_plain_model(tmp_path, keys, start,
                                                                   to_sealed):
    data = os.urandom(100000)
    (tmp_path / "in").write_bytes(seal(data) if start == "sealed" else encrypt(data))
    arguments = ["rekey", "in", "out", "--key-file", keys[0], "--new-key-file", keys[1]]
    done = run_orlith(*arguments, *(["--sealed"] if to_sealed else []), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = (tmp_path / "out").read_bytes()
    assert orlith.is_sealed(out) == (start == "sealed" or to_sealed)
    assert sorted(os.listdir(tmp_path)) == ["in", "new.key", "old.key", "out"]
    assert run_orlith("decrypt", "out", "back", "--key-file", keys[1], cwd=tmp_path).returncode == 0
    assert (tmp_path / "back").read_bytes() == data
    refused = run_orlith("decrypt", "out", "again", "--key-file", keys[0], cwd=tmp_path)
    assert refused.returncode != 0 and not (tmp_path / "again").exists()


def test_rekey_of_a_folder_and_its_refusal_of_a_wrong_old_key(tmp_path, keys):
    folder, files = tree(tmp_path)
    assert run_orlith("encrypt", "--sealed", folder, tmp_path / "sealed",
                      "--key-file", keys[0]).returncode == 0
    assert run_orlith("rekey", tmp_path / "sealed", tmp_path / "rekeyed", "--key-file", keys[0],
                      "--new-key-file", keys[1]).returncode == 0
    for name, data in files.items():
        sealed = (tmp_path / "rekeyed" / name).read_bytes()
        assert orlith.sealed_decode(sealed, bytes(range(100, 116)), bytes(16)) == data
    done = run_orlith("rekey", tmp_path / "sealed", tmp_path / "never", "--key-file", keys[1],
                      "--new-key-file", keys[0])
    assert "failed authentication at chunk 0" in one_line_failure(done)
    assert not (tmp_path / "never").exists()


def test_inspect_names_the_format(tmp_path, keys):
    model = make_add_model(tmp_path / "add.onnx")
    for command in (["encrypt", "--sealed", model, tmp_path / "add.sealed"],
                    ["encrypt", model, tmp_path / "add.enc"]):
        assert run_orlith(*command, "--key-file", keys[0]).returncode == 0
    notes = {
        model: "# note: model file format: plain (not encrypted)",
        tmp_path / "add.enc": "# note: model file format: encrypted (AES-128-CBC, not authenticated",
        tmp_path / "add.sealed": "# note: model file format: sealed (AES-128-GCM in chunks, "
                                 "authenticated",
    }
    for path, note in notes.items():
        extra = [] if path == model else ["--key-file", keys[0]]
        done = run_orlith("inspect", path, *extra)
        assert done.returncode == 0 and note in done.stdout, done.stdout + done.stderr
    sealed_config = run_orlith("inspect", tmp_path / "add.sealed", "--key-file", keys[0]).stdout
    assert "'sealed': 1" in sealed_config  # the configuration refuses a swapped-in old file
    done = run_orlith("inspect", tmp_path / "add.sealed")
    assert "a sealed model file; give its key" in one_line_failure(done)


def test_sealed_commands_stream_with_bounded_memory(tmp_path, keys):
    source = tmp_path / "big.bin"
    with open(source, "wb") as f:
        f.truncate(256 << 20)
    peaks = {}
    for command, args in (("encrypt", [source, tmp_path / "big.sealed", "--sealed"]),
                          ("decrypt", [tmp_path / "big.sealed", tmp_path / "big.out"]),
                          ("rekey", [tmp_path / "big.sealed", tmp_path / "big.rekeyed",
                                     "--new-key-file", keys[1]])):
        code, peaks[command] = command_peak(command, *args, "--key-file", keys[0])
        assert code == 0, command
    print({command: f"{kib / 1024:.1f} MiB" for command, kib in peaks.items()})
    assert all(kib / 1024 < 100 for kib in peaks.values())
    assert os.path.getsize(tmp_path / "big.out") == 256 << 20

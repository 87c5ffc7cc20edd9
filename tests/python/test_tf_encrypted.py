"""Encrypted saved models (1.x and 2.x engines) and checkpoints: decrypted into ram:// for the load
alone, through the installed module."""
import os
import tempfile

import numpy as np
import pytest

from support import aes_section, encrypt_tree
from tf_support import (V1_SIGNATURE, build_v1_models, stage, tf_config, v1_stage_inputs,
                        v1_stages)

tf = pytest.importorskip("tensorflow")
import orlith  # noqa: E402

WRONG_KEY = aes_section(key=bytes(range(1, 17)))
V2_X = np.array([[0.5, -1.0, 2.0], [3.0, 0.25, -0.75]], np.float32)


@pytest.fixture(scope="module")
def forms(tmp_path_factory):
    """Each model form, plain and encrypted, with a configuration maker and its stage inputs."""
    folder = tmp_path_factory.mktemp("tf_encrypted")
    (folder / "v1").mkdir()
    v1 = build_v1_models(folder / "v1")

    class Model(tf.Module):
        def __init__(self):
            self.w = tf.Variable([[1.5, -2.0], [0.5, 0.25], [-1.0, 3.0]])
            self.b = tf.Variable([0.125, -0.5])

        @tf.function(input_signature=[tf.TensorSpec([None, 3], tf.float32)])
        def scores(self, x):
            return {"y": tf.matmul(x, self.w) + self.b}

        @tf.function(input_signature=[tf.TensorSpec([None, 3], tf.float32)])
        def norms(self, x):
            return {"n": tf.reduce_sum(x * x, axis=1) * tf.reduce_sum(self.b)}

    model = Model()
    v2 = str(folder / "v2")
    tf.saved_model.save(model, v2, signatures={"serving_default": model.scores, "norms": model.norms})

    checkpoint_folder = os.path.dirname(v1["checkpoint"])
    encrypted_checkpoint = encrypt_tree(checkpoint_folder, folder / "ckpt_enc")
    v1_saved = {"use": 1, "tags": ["serve"]}
    return {
        "v2_serving": (v2, encrypt_tree(v2, folder / "v2_enc"),
                       lambda path, **aes: tf_config(path, [stage([("x", "float32", [1, 3])], [("y", "float32", [1, 2])])],
                                                     engine_major=2, **aes),
                       [[V2_X]]),
        "v2_norms": (v2, str(folder / "v2_enc"),
                     lambda path, **aes: tf_config(path, [stage([("x", "float32", [1, 3])], [("n", "float32", [1])])],
                                                   engine_major=2, saved_model={"signature_key": "norms"}, **aes),
                     [[V2_X]]),
        "v1_saved_model": (v1["saved_model"], encrypt_tree(v1["saved_model"], folder / "v1_enc"),
                           lambda path, **aes: tf_config(path, v1_stages(V1_SIGNATURE), saved_model=v1_saved, **aes),
                           [v1_stage_inputs(i) for i in range(3)]),
        "checkpoint": (v1["checkpoint"], os.path.join(encrypted_checkpoint, "model"),
                       lambda path, **aes: tf_config(path, v1_stages(), model_type=1, **aes),
                       [v1_stage_inputs(i) for i in range(3)]),
    }


def ram_contents():
    return [(root, sorted(dirs), sorted(files)) for root, dirs, files in tf.io.gfile.walk("ram://")] + \
        tf.io.gfile.glob("ram://*")


def disk_snapshot(*folders):
    seen = {}
    for top in folders:
        for root, _, files in os.walk(top):
            for name in files:
                path = os.path.join(root, name)
                try:
                    info = os.stat(path)
                except FileNotFoundError:
                    continue  # another test's file, gone meanwhile
                seen[path] = (info.st_size, info.st_mtime_ns)
    return seen


def results(handle, inputs):
    out = []
    for index, values in enumerate(inputs):
        status, result = orlith.sdk_process(handle, index, *values)
        assert status == 0
        out.append([np.asarray(item) for item in result])
    return out


@pytest.mark.parametrize("form", ["v2_serving", "v2_norms", "v1_saved_model", "checkpoint"])
def test_encrypted_model_runs_like_the_plain_one_and_leaves_nothing_behind(forms, engine, logs, form,
                                                                          tmp_path, monkeypatch):
    plain_path, encrypted_path, config, inputs = forms[form]
    plain = engine(config(plain_path))
    assert plain != 0, logs()[0]
    expected = results(plain, inputs)
    # A temp folder of this test's own (the machine's is shared with other programs), for Python
    # and for TensorFlow's native code alike.
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setenv("TMPDIR", str(temp))
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    watched = (str(temp), os.path.dirname(encrypted_path))
    before = disk_snapshot(*watched)

    handle = orlith.sdk_new(config(encrypted_path, aes=aes_section()))
    out, _ = logs()
    assert handle != 0, out
    assert ram_contents() == [], "the decrypted copy outlived the load"
    for got, want in zip(results(handle, inputs), expected):
        assert [g.dtype for g in got] == [w.dtype for w in want]
        assert [g.tobytes() for g in got] == [w.tobytes() for w in want]
    assert orlith.sdk_delete(handle) == 0
    assert ram_contents() == []
    # The plain model went to no disk folder: neither beside the encrypted one nor to the temp folder.
    after = disk_snapshot(*watched)
    assert {path: seen for path, seen in after.items() if before.get(path) != seen} == {}


@pytest.mark.parametrize("form", ["v2_serving", "v1_saved_model", "checkpoint"])
def test_wrong_key_refuses_the_model_and_leaves_no_copy(forms, logs, form):
    _, encrypted_path, config, _ = forms[form]
    assert orlith.sdk_new(config(encrypted_path, aes=WRONG_KEY)) == 0
    out, _ = logs()
    assert "VEXA Error: \taes decode failed\n" in out
    assert ram_contents() == []


def test_failed_load_of_a_decrypted_copy_removes_it(forms, tmp_path, logs):
    # Every file decrypts, but the tree is no saved model: TensorFlow's load fails on the copy.
    encrypted = encrypt_tree(os.path.dirname(forms["checkpoint"][0]), tmp_path / "not_a_saved_model")
    _, _, config, _ = forms["v2_serving"]
    assert orlith.sdk_new(config(encrypted, aes=aes_section())) == 0
    out, _ = logs()
    assert "saved_model.load failed !!\n" in out and f"model dir {encrypted}\n" in out
    assert ram_contents() == []

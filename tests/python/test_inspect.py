"""`orlith inspect` through the installed command: its configuration, fed straight to sdk_new,
runs the model, for every kind of model it reads."""
import ast
import json
import os
import subprocess

import numpy as np
import pytest

import orlith
from orlith_tools.config_file import resolve_keys
from support import IV, KEY, encrypt_file, run_orlith, train_fasttext, write_key_file


def inspect(*args, env_extra=None):
    """The configuration that `orlith inspect` prints, and its listing."""
    done = run_orlith("inspect", *args, env_extra=env_extra)
    assert done.returncode == 0, done.stderr
    if "--json" in args:
        return json.loads(done.stdout), done.stderr
    return ast.literal_eval(done.stdout), done.stdout


def test_each_stage_says_its_inputs_are_positional_and_every_reader_takes_it(
        add_model, tmp_path, logs):
    import ctypes
    from orlith_tools.config_file import load_config
    from orlith_tools.serving.configuration import read_served_models
    comment = ("# stage 0: callers pass the inputs in the order listed here (by position, not by "
               "name)")
    config, listing = inspect(add_model)
    lines = listing.splitlines()
    at = lines.index("    " + comment)
    assert lines[at - 1] == " 'graph': [" and lines[at + 1].startswith("    {'input': [{'node': 'a'")
    _, json_listing = inspect(add_model, "--json")
    assert comment in json_listing.splitlines()

    (tmp_path / "add.cfg").write_text(listing)
    assert load_config(str(tmp_path / "add.cfg")) == config
    (tmp_path / "served.cfg").write_text("{'add':\n" + listing + "}")
    assert read_served_models(str(tmp_path / "served.cfg")) == {"add": config}
    np.save(tmp_path / "a.npy", np.ones((2, 3), np.float32))
    done = run_orlith("run", tmp_path / "add.cfg", "--input", tmp_path / "a.npy",
                      "--input", tmp_path / "a.npy")
    assert done.returncode == 0 and "c: shape (2, 3)  float32" in done.stdout, done.stderr
    # C and Java hosts hand the same text to sdk_new_cc.
    library = ctypes.PyDLL(orlith.__file__)
    library.sdk_new_cc.restype = ctypes.c_int64
    library.sdk_new_cc.argtypes = [ctypes.c_char_p]
    handle = library.sdk_new_cc(listing.encode())
    assert handle > 0, logs()[0]
    assert orlith.sdk_delete(handle) == 0


def outputs_by_name(config, result):
    names = [node["node"] for node in config["graph"][0]["output"]]
    return {name: np.asarray(value.numpy() if hasattr(value, "numpy") else value)
            for name, value in zip(names, result)}


@pytest.mark.parametrize("form", ["python", "json"])
def test_onnx_model(add_model, engine, form):
    config, listing = inspect(add_model, *(["--json"] if form == "json" else []))
    assert "#   input  a  float32  [None, 3]" in listing
    handle = engine(config)
    a, b = np.ones((2, 3), np.float32), np.arange(6, dtype=np.float32).reshape(2, 3)
    status, (c,) = orlith.sdk_process(handle, 0, a, b)
    assert status == 0
    np.testing.assert_array_equal(c, a + b)


@pytest.mark.parametrize("key_from", ["key file", "environment"])
def test_encrypted_model_names_its_key_file_never_the_key(add_model, engine, tmp_path, key_from):
    key_file = write_key_file(tmp_path / "add.key")
    encrypted = encrypt_file(add_model, tmp_path / "add.onnx.enc")
    if key_from == "key file":
        config, listing = inspect(encrypted, "--key-file", key_file)
        assert config["aes"] == {"use": 1, "key_file": key_file}
    else:
        variable = {"ORLITH_KEY": KEY.hex() + IV.hex()}
        config, listing = inspect(encrypted, "--encrypted", env_extra=variable)
        assert config["aes"] == {"use": 1}
        os.environ.update(variable)  # what the configuration's reader then takes the key from
    try:
        assert KEY.hex() not in listing and IV.hex() not in listing and repr(KEY) not in listing
        handle = engine(resolve_keys(config))
    finally:
        os.environ.pop("ORLITH_KEY", None)
    status, (c,) = orlith.sdk_process(handle, 0, np.ones((1, 3), np.float32),
                                      np.ones((1, 3), np.float32))
    assert status == 0 and c.tolist() == [[2, 2, 2]]


@pytest.fixture(scope="module")
def v1_models(tmp_path_factory):
    tf_support = pytest.importorskip("tf_support")
    return tf_support.build_v1_models(tmp_path_factory.mktemp("inspect_v1"))


@pytest.mark.parametrize("form", ["frozen", "saved_model"])
def test_tensorflow_1_graph_and_saved_model(v1_models, engine, form):
    from tf_support import V1_INPUTS, V1_TENSORS, SIGNATURE_TO_TENSOR
    config, listing = inspect(v1_models[form])
    handle = engine(config)
    assert handle
    feeds = {"x:0": V1_INPUTS["x"], "ids:0": V1_INPUTS["ids"], "feat:0": V1_INPUTS["feat"]}
    inputs = [feeds[SIGNATURE_TO_TENSOR.get(node["node"], node["node"])]
              for node in config["graph"][0]["input"]]
    status, result = orlith.sdk_process(handle, 0, *inputs)
    assert status == 0
    expected = {name: value for names, values in zip(V1_TENSORS, v1_models["expected"])
                for name, value in zip(names[1], values)}
    got = outputs_by_name(config, result)
    assert len(got) == len(expected)
    for name, value in got.items():
        np.testing.assert_allclose(value, expected[SIGNATURE_TO_TENSOR.get(name, name)], rtol=1e-6)


def test_tensorflow_2_saved_model_every_signature(engine, tmp_path):
    tf_support = pytest.importorskip("tf_support")
    path = tf_support.build_v2_model(tmp_path / "v2")
    config, listing = inspect(path)
    assert "# signature 'neg' (tags serve)" in listing and "# signature 'serving_default'" in listing
    assert config["tf"]["engine_major"] == 2
    handle = engine(config)
    x, n = np.arange(6, dtype=np.float32).reshape(2, 3), np.array([10, 20], np.int64)
    feeds = {"x": x, "n": n}
    status, result = orlith.sdk_process(handle, 0, *[feeds[node["node"]]
                                                     for node in config["graph"][0]["input"]])
    assert status == 0
    got = outputs_by_name(config, result)
    np.testing.assert_allclose(got["y"], 2 * x + 1)
    np.testing.assert_allclose(got["total"], x.sum(axis=1) + n)

    chosen, _ = inspect(path, "--signature", "neg", "--json")
    status, (z,) = orlith.sdk_process(engine(chosen), 0, x)
    assert status == 0 and np.array_equal(z.numpy(), -x)

    # Encrypted file by file, the folder is read in memory and described alike.
    key_file = write_key_file(tmp_path / "v2.key")
    assert run_orlith("encrypt", path, tmp_path / "v2.enc", "--key-file", key_file).returncode == 0
    encrypted, encrypted_listing = inspect(tmp_path / "v2.enc", "--key-file", key_file)
    comments = lambda text: [line for line in text.splitlines()  # noqa: E731
                             if line.startswith("#") and "model file format" not in line]
    assert comments(encrypted_listing.replace("v2.enc", "v2")) == comments(listing)
    assert "# note: model file format: encrypted (AES-128-CBC, not authenticated" in \
        encrypted_listing
    assert encrypted == dict(config, model_dir=str(tmp_path / "v2.enc"),
                             aes={"use": 1, "key_file": key_file})


def test_fasttext_classifier(engine, tmp_path):
    topics = {"sport": "ball goal team match".split(), "food": "pizza pasta bread soup".split()}
    model = train_fasttext(tmp_path / "news", topics, ["the", "a"])
    dump = subprocess.run(["fasttext", "dump", model, "dict"], check=True, capture_output=True,
                          text=True).stdout.splitlines()[1:]
    labels = [line.split()[0] for line in dump if line.split()[-1] == "label"]
    config, listing = inspect(model)
    assert f"vector dimension 12, 2 labels: {', '.join(labels)}" in listing
    handle = engine(config)
    assert orlith.sdk_labels(handle) == labels
    status, (rows,) = orlith.sdk_process(handle, 0, ["ball goal match", "pasta and soup"])
    assert status == 0
    assert [labels[int(row[0][0])] for row in rows] == ["__label__sport", "__label__food"]

    # The same through `orlith run`, the texts one a line in a .txt input.
    (tmp_path / "news.cfg").write_text(repr(config))
    (tmp_path / "texts.txt").write_text("ball goal match\npasta and soup\n")
    done = run_orlith("run", tmp_path / "news.cfg", "--input", tmp_path / "texts.txt",
                      "--save", tmp_path / "out")
    assert done.returncode == 0, done.stderr
    assert "labels: shape (2, 1, 2)  float64" in done.stdout
    np.testing.assert_allclose(np.load(tmp_path / "out" / "labels.npy"), rows)


# Every host runs the narrow types (the C and Java host tests feed them); texts run from Python
# alone, and a type outside the table makes C and Java refuse the engine.
@pytest.mark.parametrize("dtype,note", [
    (np.float32, None), (np.bool_, None), (np.int8, None), (np.uint8, None), (np.int16, None),
    (np.uint16, None), (np.float16, None),
    (object, "note: str nodes run from Python callers (and orlith serve) only: C and Java calls "
             "cannot carry them"),
    (np.complex64, "note: complex64 is a type orlith does not know: the library reads it as "
                   "int64, C and Java hosts refuse the engine"),
])
def test_type_notes(tmp_path, dtype, note):
    from onnx import helper
    from support import make_onnx_model
    path = make_onnx_model(tmp_path / "same.onnx", [helper.make_node("Identity", ["x"], ["y"])],
                           [("x", dtype, [None])], [("y", dtype, [None])])
    _, listing = inspect(path)
    notes = [line[2:] for line in listing.splitlines()
             if line.startswith("# note:") and "model file format" not in line]
    assert notes == ([note] if note else [])

"""The fastText engine (engine 3) through the installed module, against the fasttext tool."""
import json
import os
import subprocess
import threading
from contextlib import contextmanager

import numpy as np
import pytest

import orlith
from support import (IV, TOPICS, aes_section, encrypt_file, installed_package_dir, make_package,
                     run_engine_script, train_fasttext_model)

DIM = 12
BUCKET = 20000
# Known and unknown words, an empty text, odd spacing and text beyond ASCII.
TEXTS = ["ball goal team", "pizza pasta and cheese", "code on the server", "", "zzz unknown",
         "song\tguitar  drum", "café ☕ pizza", "flight to the island with a ticket",
         "team kitchen network", "the"]


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """A supervised model with five labels, trained here by the fasttext tool."""
    folder = tmp_path_factory.mktemp("fasttext")
    path = train_fasttext_model(folder, DIM, BUCKET)
    (folder / "texts.txt").write_text("\n".join(TEXTS) + "\n")
    dump = subprocess.run(["fasttext", "dump", str(folder / "model.bin"), "dict"], check=True,
                          capture_output=True, text=True).stdout.splitlines()[1:]
    labels = [line.split()[0] for line in dump if line.split()[-1] == "label"]
    words = len(dump) - len(labels)
    assert len(labels) == len(TOPICS)
    return {"path": path, "encrypted": encrypt_file(path, folder / "model.bin.aes"),
            "texts": str(folder / "texts.txt"), "labels": labels,
            "input_rows": words + BUCKET}


def ft_config(model_dir, predict_label=1, k=1, threshold=0.0, inputs=1, **extra):
    stage = {"input": [{"node": f"text{i}", "dtype": "str", "shape": [None]} for i in range(inputs)],
             "output": [{"node": "out", "dtype": "float32", "shape": [None, DIM]}]}
    config = {"model_dir": model_dir, "engine": 3, "graph": [stage],
              "fasttext": {"predict_label": predict_label, "k": k, "threshold": threshold}}
    config.update(extra)
    return config


@contextmanager
def engine(config):
    handle = orlith.sdk_new(config)
    assert handle != 0
    try:
        yield handle
    finally:
        assert orlith.sdk_delete(handle) == 0


def model_config(model, encrypted, **options):
    if encrypted:
        return ft_config(model["encrypted"], aes=aes_section(), **options)
    return ft_config(model["path"], **options)


def tool(*args, stdin=None):
    return subprocess.run(["fasttext", *args], check=True, capture_output=True, text=True,
                          stdin=stdin).stdout.splitlines()


# Thresholds between 0 and 1 reach the plug-in truncated to 0; the engine drops what lies below.
@pytest.mark.parametrize("k,threshold,encrypted", [
    (1, 0.0, False), (2, 0.0, False), (5, 0.0, False), (1, 1.0, False), (5, 1.0, False),
    (2, 0.0, True), (5, 0.2, False), (1, 0.2, False), (5, 0.5, False), (2, 0.5, False),
    (5, 0.7, True)])
def test_labels_match_predict_prob(model, k, threshold, encrypted):
    expected = tool("predict-prob", model["path"], model["texts"], str(k), str(threshold))
    if 0 < threshold < 1 and k > 1:
        # The case shows the fault only where the threshold drops a pair the plug-in returns.
        assert expected != tool("predict-prob", model["path"], model["texts"], str(k), "0")
    with engine(model_config(model, encrypted, k=k, threshold=threshold)) as handle:
        labels = orlith.sdk_labels(handle)
        status, result = orlith.sdk_process(handle, 0, TEXTS)
    assert status == 0 and isinstance(result, tuple) and len(result) == 1
    rows = result[0]
    assert len(rows) == len(TEXTS) == len(expected)
    for row, line in zip(rows, expected):
        tokens = line.split()
        assert len(row) == len(tokens) // 2 <= k
        for pair, name, probability in zip(row, tokens[::2], tokens[1::2]):
            index, score = pair
            assert type(index) is float and index.is_integer() and type(score) is float
            assert labels[int(index)] == name
            assert score == pytest.approx(float(probability), abs=1e-5)


@pytest.mark.parametrize("encrypted", [False, True])
def test_vectors_match_print_sentence_vectors(model, encrypted):
    with open(model["texts"]) as texts:
        expected = np.array([[float(v) for v in line.split()]
                             for line in tool("print-sentence-vectors", model["path"], stdin=texts)])
    with engine(model_config(model, encrypted, predict_label=0)) as handle:
        status, (vectors,) = orlith.sdk_process(handle, 0, TEXTS)
    assert status == 0
    assert vectors.dtype == np.float32 and vectors.shape == (len(TEXTS), DIM)
    # The tool prints five significant digits.
    np.testing.assert_allclose(vectors, expected, atol=1e-5, rtol=5e-5)


def test_labels_in_dictionary_order(model, logs):
    with engine(ft_config(model["path"], log_level=8)) as handle:
        assert orlith.sdk_labels(handle) == model["labels"]
    assert "vector_dim %d\n" % DIM in logs()[0]
    # dump_label 0 asks the plug-in to leave the label list empty.
    with engine(ft_config(model["path"], fasttext={"dump_label": 0})) as handle:
        assert orlith.sdk_labels(handle) == []


def test_texts_from_an_array_and_a_tuple(model):
    with engine(ft_config(model["path"], k=2)) as handle:
        from_list = orlith.sdk_process(handle, 0, TEXTS)
        assert orlith.sdk_process(handle, 0, tuple(TEXTS)) == from_list
        assert orlith.sdk_process(handle, 0, np.array(TEXTS)) == from_list


@pytest.mark.parametrize("predict_label", [1, 0])
def test_zero_texts(model, predict_label):
    with engine(ft_config(model["path"], predict_label=predict_label)) as handle:
        status, (output,) = orlith.sdk_process(handle, 0, [])
    assert status == 0
    if predict_label:
        assert output == []
    else:
        assert output.shape == (0, DIM) and output.dtype == np.float32


@pytest.mark.parametrize("value,message", [
    ("one text", "input must be a sequence of texts, not a single text"),
    (b"bytes", "input must be a sequence of texts, not a single text"),
    (42, "input must be a sequence of texts"),
    ({"ball", "pizza"}, "input must be a sequence of texts"),
    ((text for text in ["ball"]), "input must be a sequence of texts"),
    (["fine", 7], "input 1 is not a text"),
    ([["nested"]], "input 0 is not a text"),
    (np.zeros((2, 3)), "input 0 is not a text"),
])
def test_inputs_other_than_texts_refused(model, logs, value, message):
    with engine(ft_config(model["path"])) as handle:
        logs()
        assert orlith.sdk_process(handle, 0, value) == (-1, None)
        assert "VEXA Error: \tC_ft_resource::OnProcess " + message in logs()[0]
        assert orlith.sdk_process(handle, 0, ["ball"])[0] == 0  # still usable


class TextsThatCallBack:
    """A sequence of texts whose item access calls the engine that is reading it."""

    def __init__(self, texts, call):
        self.texts, self.call, self.inner = texts, call, None

    def __len__(self):
        return len(self.texts)

    def __getitem__(self, i):
        if self.inner is None:
            self.inner = self.call()
        return self.texts[i]


def test_a_call_from_inside_the_call_is_refused(model, logs):
    with engine(ft_config(model["path"], k=2)) as handle:
        texts = TextsThatCallBack(TEXTS, lambda: orlith.sdk_process(handle, 0, TEXTS))
        logs()
        box = {}
        worker = threading.Thread(target=lambda: box.update(result=orlith.sdk_process(handle, 0, texts)),
                                  daemon=True)
        worker.start()
        worker.join(120)
        assert not worker.is_alive(), "the call deadlocked"
        assert texts.inner == (-1, None)
        assert ("VEXA Error: \tvexa_py::sdk_process the engine is already in a call on this "
                "thread: a call from inside it is refused\n") in logs()[0]
        assert box["result"] == orlith.sdk_process(handle, 0, TEXTS)
        assert box["result"][0] == 0


def test_stage_and_input_count_checks(model, logs):
    with engine(ft_config(model["path"], inputs=2)) as handle:
        logs()
        assert orlith.sdk_process(handle, 0, ["a"], ["b"]) == (-1, None)
        assert orlith.sdk_process(handle, 1, ["a"]) == (-1, None)
        out = logs()[0]
    assert "C_ft_resource::OnProcess bad input num, graph num: 2 , input_num: 2\n" in out
    assert "C_ft_resource::OnProcess bad input stage 1\n" in out
    with engine(ft_config(model["path"])) as handle:
        logs()
        assert orlith.sdk_process(handle, 0, ["a"], ["b"]) == (-1, None)
        assert orlith.sdk_process(handle, -1, ["a"]) == (-1, None)
        out = logs()[0]
    assert "C_ft_resource::OnProcess bad input num, graph num: 1 , input_num: 2\n" in out
    assert "C_ft_resource::OnProcess bad input stage -1\n" in out


def _decoding_key(data, succeeds):
    """A wrong key under which our padding check passes (succeeds) or fails. Every padding byte
    is checked, so about one key in 255 passes; keys that fail cost one block each."""
    for i in range(1, 1 << 16):
        key = i.to_bytes(4, "little") * 4
        status, _ = orlith.sdk_aes_encode_decode({"mode": 1, "data": data, "key": key, "iv": IV})
        if (status == 0) == succeeds:
            return key
    raise AssertionError("no such key")


def _bad_model(kind, model, folder):
    """(model file, aes section or None) for each kind of bad model file."""
    with open(model["path"], "rb") as f:
        good = f.read()
    path = folder / kind
    data = good
    if kind == "not_a_model":
        data = b"__label__a this is a training text, not a model\n" * 20
    elif kind == "empty":
        data = b""
    elif kind == "cut_in_dictionary":
        data = good[:100]  # libfasttext itself would read on for ever looking for a word's end
    elif kind == "cut_in_matrix":
        data = good[:-100]
    elif kind == "huge_dictionary_count":
        data = good[:64] + (0x7FFFFFFF).to_bytes(4, "little") + good[68:]
    elif kind == "huge_matrix_rows":
        # The input matrix's shape (rows, dim) follows the dictionary.
        at = good.find(model["input_rows"].to_bytes(8, "little") + DIM.to_bytes(8, "little"))
        assert at > 0
        data = good[:at] + (1 << 40).to_bytes(8, "little") + good[at + 8:]
    elif kind == "negative_maxn_without_buckets":
        # wordNgrams 1, bucket 0, maxn -1 (header fields at 28, 40, 48): the loader hashed every
        # subword modulo 0 and the host died of SIGFPE.
        data = bytearray(good)
        for at, value in ((28, 1), (40, 0), (48, -1)):
            data[at:at + 4] = value.to_bytes(4, "little", signed=True)
        data = bytes(data)
    if kind.startswith("wrong_key"):
        with open(model["encrypted"], "rb") as f:
            encrypted = f.read()
        key = _decoding_key(encrypted, succeeds=kind == "wrong_key_padding_passes")
        return model["encrypted"], aes_section(key=key)
    path.write_bytes(data)
    return str(path), None


@pytest.mark.parametrize("kind,refused_by", [
    ("wrong_key_padding_passes", "plug-in"), ("wrong_key_padding_fails", "aes"),
    ("not_a_model", "plug-in"), ("empty", "reader"), ("cut_in_dictionary", "plug-in"),
    ("cut_in_matrix", "plug-in"), ("huge_dictionary_count", "plug-in"),
    ("huge_matrix_rows", "plug-in"), ("negative_maxn_without_buckets", "plug-in")])
def test_bad_model_files_refused(model, tmp_path, logs, kind, refused_by):
    path, aes = _bad_model(kind, model, tmp_path)
    config = ft_config(path)
    if aes:
        config["aes"] = aes
    logs()
    assert orlith.sdk_new(config) == 0
    out, err = logs()
    assert ("VEXA Error: \tft_new failed\n" in out) == (refused_by == "plug-in")
    assert ("brannel: model refused: " in err) == (refused_by == "plug-in")
    assert ("VEXA Error: \taes decode failed\n" in out) == (refused_by == "aes")


# The product's closed plug-ins have no stream entry point: a plug-in of the four entry points
# of the contract, forwarding to ours, is handed the model as one buffer and gives the same
# results as our plug-in reading the stream.
BUFFER_ONLY_PLUGIN = r"""
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

static void* entry(const char* name) {
    static void* real;
    if (!real) real = dlopen("%s", RTLD_NOW | RTLD_LOCAL);
    return dlsym(real, name);
}

int32_t ft_new(void* config, void** handle) {
    const char* model = *(const char**)config;
    fprintf(stderr, "buffer of %%d bytes: %%s\n", *(int32_t*)((char*)config + 8),
            model ? "given" : "missing");
    return ((int32_t (*)(void*, void**))entry("ft_new"))(config, handle);
}
void ft_destroy(void* handle) { ((void (*)(void*))entry("ft_destroy"))(handle); }
int32_t ft_process(void* h, void* const* in, int32_t n, int32_t batch, void** out, int32_t* sizes) {
    return ((int32_t (*)(void*, void* const*, int32_t, int32_t, void**, int32_t*))
            entry("ft_process"))(h, in, n, batch, out, sizes);
}
int32_t ft_process_label(void* h, void* const* in, int32_t n, int32_t batch, void** out, int32_t k,
                         int32_t threshold) {
    return ((int32_t (*)(void*, void* const*, int32_t, int32_t, void**, int32_t, int32_t))
            entry("ft_process_label"))(h, in, n, batch, out, k, threshold);
}
"""


@pytest.mark.parametrize("encrypted", [False, True])
def test_plugin_without_the_stream_entry_point_gets_the_model_as_one_buffer(model, tmp_path,
                                                                             encrypted):
    package = make_package(tmp_path, "vexa")
    source = tmp_path / "buffer_only.c"
    source.write_text(BUFFER_ONLY_PLUGIN % (installed_package_dir("vexa") + "/brannel.dll"))
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(package / "brannel.dll"), str(source),
                    "-ldl"], check=True)
    done = run_engine_script(model_config(model, encrypted, k=2), """
handle = create()
print("RESULT", json.dumps([orlith.sdk_labels(handle), orlith.sdk_process(handle, 0, ["ball goal"])]))
""", path_first=tmp_path)
    assert done.returncode == 0, done.stderr
    size = len(open(model["path"], "rb").read())
    assert f"buffer of {size} bytes: given" in done.stderr
    result = json.loads(done.stdout.split("RESULT", 1)[1])
    with engine(model_config(model, encrypted, k=2)) as handle:
        expected = [orlith.sdk_labels(handle), list(orlith.sdk_process(handle, 0, ["ball goal"]))]
    assert result == json.loads(json.dumps(expected))


# A plug-in that walks the stream, has the model file rewritten behind it, and then claims
# success: the engine must refuse to start the walk over, fail the reads, and not take the model.
CHANGING_PLUGIN = r"""
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

typedef struct {
    void* source;
    int64_t size;
    int64_t (*read)(void* source, char* buffer, int64_t size);
    int32_t (*rewind)(void* source);
} model_stream;

static char piece[1 << 16];

int32_t ft_new(void* config, void** handle) { return 9; }
void ft_destroy(void* handle) { fprintf(stderr, "destroyed\n"); }
int32_t ft_process(void) { return 9; }
int32_t ft_process_label(void) { return 9; }

int32_t ft_new_stream(void* config, const model_stream* stream, void** handle) {
    int64_t total = 0, got;
    while ((got = stream->read(stream->source, piece, sizeof piece)) > 0) total += got;
    fprintf(stderr, "first walk: %lld of %lld\n", (long long)total, (long long)stream->size);
    int fd = open(getenv("MODEL_TO_CHANGE"), O_WRONLY | O_APPEND);
    if (write(fd, "x", 1) != 1) return 8;
    close(fd);
    fprintf(stderr, "rewind: %d\n", stream->rewind(stream->source));
    fprintf(stderr, "read: %lld\n", (long long)stream->read(stream->source, piece, sizeof piece));
    *handle = piece;
    return 0;
}
"""


@pytest.mark.parametrize("encrypted", [False, True])
def test_a_model_file_changed_while_it_is_read_is_refused(model, tmp_path, encrypted):
    package = make_package(tmp_path, "vexa")
    source = tmp_path / "changing.c"
    source.write_text(CHANGING_PLUGIN)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(package / "brannel.dll"), str(source)],
                   check=True)
    path = tmp_path / "model.bin"
    path.write_bytes(open(model["encrypted" if encrypted else "path"], "rb").read())
    config = ft_config(str(path), aes=aes_section()) if encrypted else ft_config(str(path))
    done = run_engine_script(config, "create()\n", path_first=tmp_path,
                             env_extra={"MODEL_TO_CHANGE": str(path)})
    assert done.returncode == 0, done.stderr
    size = os.path.getsize(model["path"])
    assert f"first walk: {size} of {size}\nrewind: -1\nread: -1\ndestroyed\n" in done.stderr
    changed = f"VEXA Error: \t{path} except the file changed while the model was read\n"
    assert done.stdout.count(changed) == 2  # the rewind, and the engine's look after the plug-in
    assert "VEXA Error: \tft_new failed\n" in done.stdout and "handle False" in done.stdout

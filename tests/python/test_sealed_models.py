"""Sealed model files through the installed module: every model form runs sealed exactly as plain,
and a wrong key, a damaged, cut or reordered file or a changed header is refused with one Error
line, before the framework or plug-in gets anything to load."""
import os
import re

import numpy as np
import pytest

import orlith
from support import (IV, KEY, SEALED_TAMPERING, aes_section, encrypt_file, encrypt_tree,
                     failing_chunk, make_add_model, make_fasttext_model, onnx_config, seal,
                     seal_file, seal_tree, stage, write_key_file)

tf = pytest.importorskip("tensorflow")
from tf_support import build_v1_models, build_v2_model, tf_config, v1_stage_inputs, v1_stages  # noqa: E402

A = np.arange(6, dtype=np.float32).reshape(2, 3)
B = np.full((2, 3), 0.5, np.float32)
X = np.array([[0.5, -1.0, 2.0]], np.float32)
N = np.array([3], np.int64)


def trt_config(path, **extra):
    return dict({"model_dir": path, "engine": 2, "device_id": -1,
                 "graph": [stage([("a", "float32", [2, 3]), ("b", "float32", [2, 3])],
                                 [("c", "float32", [2, 3])])]}, **extra)


def fasttext_config(path, **extra):
    return dict({"model_dir": path, "engine": 3, "fasttext": {"predict_label": 1, "k": 2},
                 "graph": [stage([("text", "str", [None])], [("labels", "float32", [None, 4])])]},
                **extra)


@pytest.fixture(scope="module")
def forms(tmp_path_factory):
    """name -> (plain path, sealed path, the sealed file to tamper with, config(path, **extra),
    the inputs of each stage)."""
    folder = tmp_path_factory.mktemp("sealed")
    onnx_path = make_add_model(folder / "add.onnx")
    import onnx
    padded = onnx.load(onnx_path)
    padded.doc_string = "c = a + b; " * 30  # long enough for the tampering's four chunks
    onnx.save(padded, onnx_path)
    (folder / "v1").mkdir()
    v1 = build_v1_models(folder / "v1")
    v2 = build_v2_model(str(folder / "v2"))
    fasttext = make_fasttext_model(folder)
    v1_inputs = [v1_stage_inputs(i) for i in range(3)]
    onnx_stages = [([("a", "float32", [None, 3]), ("b", "float32", [None, 3])],
                    [("c", "float32", [None, 3])])]
    v2_stages = [stage([("x", "float32", [1, 3]), ("n", "int64", [1])], [("y", "float32", [1, 3])])]
    ckpt_folder = os.path.dirname(v1["checkpoint"])
    sealed_ckpt = seal_tree(ckpt_folder, folder / "ckpt_sealed")
    sealed_v2 = seal_tree(v2, folder / "v2_sealed")
    built = {
        "onnx": (onnx_path, seal_file(onnx_path, folder / "add.sealed"), None,
                 lambda p, **e: onnx_config(p, onnx_stages, **e), [[A, B]]),
        "tf1 frozen graph": (v1["frozen"], seal_file(v1["frozen"], folder / "frozen.sealed"), None,
                             lambda p, **e: tf_config(p, v1_stages(), **e), v1_inputs),
        "tf2 saved model": (v2, sealed_v2, os.path.join(sealed_v2, "saved_model.pb"),
                            lambda p, **e: tf_config(p, v2_stages, engine_major=2, **e), [[X, N]]),
        "checkpoint": (v1["checkpoint"], os.path.join(sealed_ckpt, "model"),
                       os.path.join(sealed_ckpt, "model.meta"),
                       lambda p, **e: tf_config(p, v1_stages(), model_type=1, **e), v1_inputs),
        "tensorrt plug-in": (onnx_path, seal_file(onnx_path, folder / "trt.sealed"), None,
                             trt_config, [[A, B]]),
        "fasttext": (fasttext, seal_file(fasttext, folder / "ft.sealed"), None, fasttext_config,
                     [[["ball goal team", "pizza soup"]]]),
    }
    return {name: (plain, sealed, target or sealed, config, inputs)
            for name, (plain, sealed, target, config, inputs) in built.items()}


def outputs_of(config, inputs):
    handle = orlith.sdk_new(config)
    assert handle != 0
    try:
        results = []
        for index, values in enumerate(inputs):
            status, out = orlith.sdk_process(handle, index, *values)
            assert status == 0
            results.append([np.asarray(item).tobytes() for item in out])
        return results
    finally:
        assert orlith.sdk_delete(handle) == 0


FORMS = ["onnx", "tf1 frozen graph", "tf2 saved model", "checkpoint", "tensorrt plug-in",
         "fasttext"]


@pytest.mark.parametrize("form", FORMS)
def test_sealed_model_runs_byte_equal_to_the_plain_one(forms, form):
    plain, sealed, _, config, inputs = forms[form]
    expected = outputs_of(config(plain), inputs)
    assert outputs_of(config(sealed, aes=aes_section()), inputs) == expected
    # "sealed": 1 only narrows what is accepted.
    assert outputs_of(config(sealed, aes=dict(aes_section(), sealed=1)), inputs) == expected


def error_lines(out):
    return [line for line in out.splitlines() if line.startswith("VEXA Error:")]


def assert_refused_at(create, config, logs, path, chunk):
    """Refused with the one line; path: a regular expression for the file it names."""
    assert create(config) == 0
    out, err = logs()
    lines = error_lines(out)
    assert len(lines) == 1, out
    assert re.fullmatch(f"VEXA Error: \tsealed model {path} failed authentication at chunk {chunk}",
                        lines[0]), out
    assert "Traceback" not in err, err  # the framework was never asked to load anything


@pytest.mark.parametrize("case", list(SEALED_TAMPERING) + ["wrong key"])
@pytest.mark.parametrize("form", FORMS)
def test_tampered_sealed_model_is_refused_with_one_line(forms, engine, logs, tmp_path, form, case):
    _, sealed, target, config, _ = forms[form]
    with open(target, "rb") as f:
        original = f.read()
    if case == "wrong key":
        # A folder's files are read in the file system's order: any of them may come first.
        anyone = re.escape(target if target == sealed else os.path.dirname(target)) + r"\S*"
        assert_refused_at(engine, config(sealed, aes=aes_section(key=bytes(16))), logs, anyone, 0)
        return
    change, chunk = SEALED_TAMPERING[case]
    try:
        with open(target, "wb") as f:
            f.write(change(original))
        assert_refused_at(engine, config(sealed, aes=aes_section()), logs, re.escape(target),
                          failing_chunk(original, chunk))
    finally:
        with open(target, "wb") as f:
            f.write(original)


def old_format_of(plain, folder):
    """The old encrypted form of a model of any form: a file, a saved-model folder, or a
    checkpoint (a prefix in its folder)."""
    if os.path.isdir(plain):
        return encrypt_tree(plain, folder / "old")
    if not os.path.exists(plain):
        return os.path.join(encrypt_tree(os.path.dirname(plain), folder / "old"),
                            os.path.basename(plain))
    return encrypt_file(plain, folder / "old.enc")


def only_sealed(key_source, folder):
    """The aes section that accepts sealed models alone, its key given as bytes or as a key
    file (what `orlith inspect` writes)."""
    if key_source == "key file":
        return {"use": 1, "key_file": write_key_file(folder / "model.key"), "sealed": 1}
    return dict(aes_section(), sealed=1)


def one_refusal(path, reason):
    """The one Error line of a refused model; a folder is refused at whichever of its files is
    read first, a checkpoint at one of its prefix's files."""
    if os.path.isdir(path):
        named = re.escape(path) + r"/\S+"
    elif os.path.exists(path):
        named = re.escape(path)
    else:
        named = re.escape(path) + r"\S*"
    return re.compile(f"VEXA Error: \t(sealed )?model {named} {reason}")


@pytest.mark.parametrize("key_source", ["key", "key file"])
@pytest.mark.parametrize("form", FORMS)
def test_sealed_only_settings_refuse_other_files(forms, engine, logs, tmp_path, form, key_source):
    plain, sealed, _, config, _ = forms[form]
    section = only_sealed(key_source, tmp_path)
    paths = [old_format_of(plain, tmp_path), plain]
    if os.path.isfile(sealed):
        # A changed magic makes a sealed file look like one of the old format: refused as one.
        with open(sealed, "rb") as f:
            unmarked = f.read()
        (tmp_path / "unmarked").write_bytes(bytes([unmarked[0] ^ 1]) + unmarked[1:])
        paths.append(str(tmp_path / "unmarked"))
    not_sealed = "is not sealed, and the aes section accepts only sealed models"
    for path in paths:
        assert engine(config(path, aes=section)) == 0
        lines = error_lines(logs()[0])
        assert len(lines) == 1 and one_refusal(path, not_sealed).fullmatch(lines[0]), lines
    # The sealed model itself is taken with either key source.
    assert engine(config(sealed, aes=section)) != 0
    if os.path.isfile(sealed):
        # A sealed file is never handed over as it is when no key is configured.
        logs()
        assert engine(config(sealed)) == 0
        lines = error_lines(logs()[0])
        assert len(lines) == 1 and one_refusal(
            sealed, "needs the key of an aes section that is switched on").fullmatch(lines[0])


def test_sealed_only_settings_refuse_an_old_format_file_in_a_folder(forms, engine, logs, tmp_path):
    plain, sealed, _, config, _ = forms["tf2 saved model"]
    mixed = seal_tree(plain, tmp_path / "mixed")
    swapped = os.path.join(mixed, "saved_model.pb")
    encrypt_file(os.path.join(plain, "saved_model.pb"), swapped)
    assert engine(config(mixed, aes=dict(aes_section(), sealed=1))) == 0
    assert error_lines(logs()[0]) == [
        f"VEXA Error: \tmodel {swapped} is not sealed, and the aes section accepts only sealed "
        "models"]


def test_a_thousand_wrong_keys_are_all_refused(forms, engine, logs):
    _, sealed, _, config, _ = forms["fasttext"]
    rng = np.random.default_rng(18)
    refused = 0
    for _ in range(1000):
        key, iv = rng.bytes(16), rng.bytes(16)
        refused += engine(config(sealed, aes=aes_section(key, iv))) == 0
    out, _ = logs()
    assert refused == 1000
    assert len(re.findall(r"failed authentication at chunk 0\n", out)) == 1000


def test_a_sealing_of_another_version_says_so(forms, engine, logs, tmp_path):
    with open(forms["onnx"][1], "rb") as f:
        sealed = bytearray(f.read())
    sealed[16] = 2
    path = tmp_path / "future.sealed"
    path.write_bytes(bytes(sealed))
    assert engine(forms["onnx"][3](str(path), aes=aes_section())) == 0
    assert error_lines(logs()[0]) == [
        f"VEXA Error: \tsealed model {path} has format version 2, and this runtime reads version 1"]


# ---- the format as written down, read and written by a second implementation -----------------

class OtherImplementation:
    """The sealed format built from its written description alone, on the cryptography package."""
    MAGIC = b"\x89orlith sealed\r\n"

    @staticmethod
    def chunk_key(key, iv, header):
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.kdf.hkdf import HKDF
        return HKDF(hashes.SHA256(), 16, salt=header[20:52],
                    info=b"orlith sealed model v1" + header[:20]).derive(key + iv)

    @staticmethod
    def nonce(index, last):
        return index.to_bytes(11, "big") + bytes([last])

    @classmethod
    def seal(cls, data, key, iv, exponent):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        header = cls.MAGIC + bytes([1, exponent, 0, 0]) + os.urandom(32)
        gcm, size = AESGCM(cls.chunk_key(key, iv, header)), 1 << exponent
        pieces = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
        return header + b"".join(gcm.encrypt(cls.nonce(i, i == len(pieces) - 1), piece, None)
                                 for i, piece in enumerate(pieces))

    @classmethod
    def open(cls, sealed, key, iv):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        header, body = sealed[:52], sealed[52:]
        assert header[:16] == cls.MAGIC and header[16] == 1 and header[18:20] == b"\0\0"
        gcm, unit = AESGCM(cls.chunk_key(key, iv, header)), (1 << header[17]) + 16
        chunks = [body[i:i + unit] for i in range(0, len(body), unit)] or [b""]
        return b"".join(gcm.decrypt(cls.nonce(i, i == len(chunks) - 1), chunk, None)
                        for i, chunk in enumerate(chunks))


@pytest.mark.parametrize("length, chunk_size", [(0, 64), (1, 64), (128, 64), (129, 64),
                                                (200000, 65536)])
def test_the_written_format_is_what_the_module_reads_and_writes(length, chunk_size):
    data = os.urandom(length)
    exponent = chunk_size.bit_length() - 1
    assert OtherImplementation.open(orlith.sealed_encode(data, KEY, IV, chunk_size), KEY, IV) == data
    assert orlith.sealed_decode(OtherImplementation.seal(data, KEY, IV, exponent), KEY, IV) == data


def test_an_engine_runs_a_model_sealed_by_the_other_implementation(forms, tmp_path):
    plain, _, _, config, inputs = forms["onnx"]
    with open(plain, "rb") as f:
        (tmp_path / "other.sealed").write_bytes(OtherImplementation.seal(f.read(), KEY, IV, 6))
    sealed_config = config(str(tmp_path / "other.sealed"), aes=dict(aes_section(), sealed=1))
    assert outputs_of(sealed_config, inputs) == outputs_of(config(plain), inputs)


# ---- the module's functions ----------------------------------------------------------------

@pytest.mark.parametrize("length", [0, 1, 63, 64, 65, 64 * 5, 1000])
@pytest.mark.parametrize("piece", [1, 79, 4096])
def test_whole_and_streamed_forms_agree(length, piece):
    data = os.urandom(length)
    whole = seal(data)
    assert orlith.is_sealed(whole[:16]) and orlith.sealed_decode(whole, KEY, IV) == data
    encoder = orlith.SealedEncoder(KEY, IV, 64)
    streamed = encoder.header() + b"".join(
        encoder.update(data[i:i + piece]) for i in range(0, length, piece)) + encoder.finish()
    assert len(streamed) == len(whole) and streamed != whole  # a fresh salt each time
    decoder = orlith.SealedDecoder(KEY, IV)
    opened = b"".join(decoder.update(streamed[i:i + piece]) for i in range(0, len(streamed), piece))
    assert opened + decoder.finish() == data


# 689 bytes: with the chunk size changed the file no longer splits into chunks, and the changed
# header must still be the failure named.
@pytest.mark.parametrize("length", [512, 689])
@pytest.mark.parametrize("case", SEALED_TAMPERING)
def test_module_refuses_tampering_whole_and_streamed(case, length):
    sealed = seal(os.urandom(length))
    change, chunk = SEALED_TAMPERING[case]
    expected = f"sealed model m failed authentication at chunk {failing_chunk(sealed, chunk)}"
    with pytest.raises(ValueError, match=f"^{expected}$"):
        orlith.sealed_decode(change(sealed), KEY, IV, name="m")
    decoder = orlith.SealedDecoder(KEY, IV, "m")
    with pytest.raises(ValueError, match=f"^{expected}$"):
        decoder.update(change(sealed))
        decoder.finish()
    with pytest.raises(ValueError, match=f"^{expected}$"):  # and it stays refused
        decoder.finish()


def test_streamed_output_is_only_what_has_been_checked():
    sealed = seal(bytes(range(64)) * 3)
    decoder = orlith.SealedDecoder(KEY, IV)
    # Two whole chunks in: the first is out, the second may yet be the last and is held back.
    assert decoder.update(sealed[:52 + 2 * 80]) == bytes(range(64))
    assert decoder.update(sealed[52 + 2 * 80:]) == bytes(range(64))
    assert decoder.finish() == bytes(range(64))


@pytest.mark.parametrize("call, message", [
    (lambda: orlith.sealed_encode(b"x", KEY[:15], IV), "key and iv must be 16 bytes each"),
    (lambda: orlith.sealed_decode(b"x", KEY, IV + b"!"), "key and iv must be 16 bytes each"),
    (lambda: orlith.sealed_encode(b"x", KEY, IV, chunk_size=100), "chunk_size must be a power"),
    (lambda: orlith.SealedEncoder(KEY, IV, 32), "chunk_size must be a power"),
    (lambda: orlith.sealed_decode(b"not sealed at all", KEY, IV),
     "sealed model data failed authentication at chunk 0"),
])
def test_module_argument_errors(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_finished_encoder_refuses_more():
    encoder = orlith.SealedEncoder(KEY, IV)
    encoder.finish()
    with pytest.raises(ValueError, match="finished"):
        encoder.update(b"more")


def test_a_large_model_is_opened_across_the_cores_and_refused_at_its_first_bad_chunk(
        tmp_path, engine, logs):
    # 12 MiB in 3,072 chunks: opened side by side, and read in several scattered reads.
    from onnx import helper, numpy_helper
    from support import make_onnx_model
    pad = numpy_helper.from_array(np.random.default_rng(1).random(3 << 20, np.float32), "pad")
    plain = make_onnx_model(tmp_path / "big.onnx", [helper.make_node("Add", ["a", "b"], ["c"])],
                            [("a", np.float32, [None, 3]), ("b", np.float32, [None, 3])],
                            [("c", np.float32, [None, 3])], [pad])
    with open(plain, "rb") as f:
        sealed = seal(f.read(), chunk_size=4096)
    path = tmp_path / "big.sealed"
    path.write_bytes(sealed)
    config = lambda **e: trt_config(str(path), aes=aes_section(), **e)  # noqa: E731
    assert outputs_of(config(), [[A, B]]) == outputs_of(trt_config(plain), [[A, B]])
    damaged = bytearray(sealed)
    for chunk in (2900, 2000, 2500):  # the first of several bad chunks is the one named
        damaged[52 + chunk * (4096 + 16) + 7] ^= 1
    path.write_bytes(bytes(damaged))
    logs()
    assert engine(config()) == 0
    assert error_lines(logs()[0]) == [
        f"VEXA Error: \tsealed model {path} failed authentication at chunk 2000"]
    with pytest.raises(ValueError, match="at chunk 2000$"):
        orlith.sealed_decode(bytes(damaged), KEY, IV)

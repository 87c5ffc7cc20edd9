"""No key or IV in any message: every refusal of the sealed and AES functions, in the module and
in the tools, is scanned for the key and IV bytes, raw, as hex and as their repr, in the
exception's text, its formatted traceback (causes and contexts included) and what was printed."""
import io
import traceback

import pytest

import orlith
from orlith_tools import crypt, keys, model_info

# Printable parts show up as themselves in a repr, the others as escapes: both are looked for.
SECRET_KEY = b"SECRET-KEY-" + bytes([0, 1, 0x7F, 0xFE, 0xFF])
SECRET_IV = b"SECRET-IV-" + bytes([0x80, 0x9C, 0xC8, 0xE0, 0xF0, 0xFA])


def forms(secret):
    """Every way a secret's bytes could be written out, whole or in part."""
    halves = (secret, secret[:8], secret[8:])
    found = set()
    for part in halves:
        found |= {part.hex(), part.hex().upper(), repr(part)[2:-1], part.decode("latin-1"),
                  " ".join(f"{b:02x}" for b in part), str(list(part))[1:-1]}
    return found


NEEDLES = forms(SECRET_KEY) | forms(SECRET_IV)


def sealed():
    return orlith.sealed_encode(b"model bytes" * 20, SECRET_KEY, SECRET_IV, chunk_size=64)


def finished_encoder():
    encoder = orlith.SealedEncoder(SECRET_KEY, SECRET_IV)
    encoder.finish()
    return encoder


def request(**changes):
    return dict({"mode": 0, "data": b"data", "key": SECRET_KEY, "iv": SECRET_IV}, **changes)


K, I, HEX = SECRET_KEY, SECRET_IV, SECRET_KEY.hex()

# Every refusal the functions have: wrong types, counts, names and ranges, and failed checks.
CALLS = {
    "sealed_encode chunk_size -1": lambda: orlith.sealed_encode(b"m", K, I, chunk_size=-1),
    "sealed_encode chunk_size 2**80": lambda: orlith.sealed_encode(b"m", K, I, 1 << 80),
    "sealed_encode chunk_size 100": lambda: orlith.sealed_encode(b"m", K, I, 100),
    "sealed_encode chunk_size text": lambda: orlith.sealed_encode(b"m", K, I, chunk_size="64"),
    "sealed_encode chunk_size float": lambda: orlith.sealed_encode(b"m", K, I, 64.0),
    "sealed_encode data text": lambda: orlith.sealed_encode("m", K, I),
    "sealed_encode key as hex": lambda: orlith.sealed_encode(b"m", HEX, I),
    "sealed_encode key bytearray": lambda: orlith.sealed_encode(b"m", bytearray(K), I),
    "sealed_encode key short": lambda: orlith.sealed_encode(b"m", K[:15], I),
    "sealed_encode iv missing": lambda: orlith.sealed_encode(b"m", K),
    "sealed_encode too many": lambda: orlith.sealed_encode(b"m", K, I, 64, 1),
    "sealed_encode iv by name": lambda: orlith.sealed_encode(b"m", K, iv=I),
    "sealed_encode unknown name": lambda: orlith.sealed_encode(b"m", K, I, size=64),
    "sealed_encode twice": lambda: orlith.sealed_encode(b"m", K, I, 64, chunk_size=64),
    "sealed_decode not sealed": lambda: orlith.sealed_decode(b"not sealed", K, I),
    "sealed_decode wrong iv": lambda: orlith.sealed_decode(sealed(), K, K),
    "sealed_decode cut": lambda: orlith.sealed_decode(sealed()[:-5], K, I),
    "sealed_decode name int": lambda: orlith.sealed_decode(sealed(), K, I, name=5),
    "sealed_decode data bytearray": lambda: orlith.sealed_decode(bytearray(sealed()), K, I),
    "sealed_decode iv as hex": lambda: orlith.sealed_decode(sealed(), K, I.hex()),
    "sealed_decode too many": lambda: orlith.sealed_decode(sealed(), K, I, "m", 1),
    "sealed_decode none": lambda: orlith.sealed_decode(),
    "is_sealed text": lambda: orlith.is_sealed(HEX),
    "is_sealed two": lambda: orlith.is_sealed(K, I),
    "SealedEncoder chunk_size text": lambda: orlith.SealedEncoder(K, I, "x"),
    "SealedEncoder chunk_size -1": lambda: orlith.SealedEncoder(K, I, chunk_size=-1),
    "SealedEncoder key as hex": lambda: orlith.SealedEncoder(HEX, I),
    "SealedEncoder iv missing": lambda: orlith.SealedEncoder(K),
    "SealedEncoder too many": lambda: orlith.SealedEncoder(K, I, 64, 1),
    "SealedEncoder unknown name": lambda: orlith.SealedEncoder(K, I, secret=K),
    "SealedEncoder.update text": lambda: orlith.SealedEncoder(K, I).update(HEX),
    "SealedEncoder.update two": lambda: orlith.SealedEncoder(K, I).update(K, I),
    "SealedEncoder.update finished": lambda: finished_encoder().update(K),
    "SealedDecoder name int": lambda: orlith.SealedDecoder(K, I, 5),
    "SealedDecoder key as hex": lambda: orlith.SealedDecoder(HEX, I),
    "SealedDecoder key short": lambda: orlith.SealedDecoder(K, I[:3]),
    "SealedDecoder too many": lambda: orlith.SealedDecoder(K, I, "m", 1),
    "SealedDecoder.update text": lambda: orlith.SealedDecoder(K, I).update(HEX),
    "SealedDecoder.update wrong key": lambda: orlith.SealedDecoder(I, K).update(sealed()),
    "SealedDecoder.finish early": lambda: orlith.SealedDecoder(K, I).finish(),
    "sdk_aes_encode_decode list": lambda: orlith.sdk_aes_encode_decode([K, I]),
    "sdk_aes_encode_decode two": lambda: orlith.sdk_aes_encode_decode(request(), K),
    "sdk_aes_encode_decode by name": lambda: orlith.sdk_aes_encode_decode(request=request()),
    "sdk_aes_encode_decode key as hex": lambda: orlith.sdk_aes_encode_decode(request(key=HEX)),
    "sdk_aes_encode_decode key bytearray":
        lambda: orlith.sdk_aes_encode_decode(request(key=bytearray(K))),
    "sdk_aes_encode_decode mode text": lambda: orlith.sdk_aes_encode_decode(request(mode="1")),
    "sdk_aes_encode_decode no iv":
        lambda: orlith.sdk_aes_encode_decode({"mode": 0, "data": b"", "key": K}),
    "sdk_new list holding the key": lambda: orlith.sdk_new([{"aes": {"key": K, "iv": I}}]),
    "sdk_new two": lambda: orlith.sdk_new({"aes": {"key": K, "iv": I}}, K),
    "Encryptor short iv": lambda: crypt.Encryptor(K, I[:15]).update(bytes(16)),
    "Encryptor key as hex": lambda: crypt.Encryptor(HEX[:16], I).final(b"x"),
    "Decryptor part of a block": lambda: crypt.Decryptor(K, I).update(b"x" * 17),
    "seal_stream key as hex":
        lambda: crypt.seal_stream(io.BytesIO(b"m"), io.BytesIO(), HEX, I),
    "open_sealed_stream wrong key":
        lambda: crypt.open_sealed_stream(io.BytesIO(sealed()), io.BytesIO(), I, K, "m"),
    "decrypt_stream not blocks":
        lambda: crypt.decrypt_stream(io.BytesIO(b"x" * 17), io.BytesIO(), K, I, "m"),
    "decrypt_stream wrong key":
        lambda: crypt.decrypt_stream(io.BytesIO(bytes(64)), io.BytesIO(), K, I, "m"),
    "rekey_stream new key as hex":
        lambda: crypt.rekey_stream(io.BytesIO(sealed()), io.BytesIO(), (K, I), (HEX, I), "m"),
    "rekey_stream old-format to sealed, new iv short":
        lambda: crypt.rekey_stream(io.BytesIO(orlith.sdk_aes_encode_decode(request())[1]),
                                   io.BytesIO(), (K, I), (K, I[:4]), "m", to_sealed=True),
    "format_key_file key as hex": lambda: keys.format_key_file(HEX, I),
    "parse_key_text one digit short": lambda: keys.parse_key_text((K + I).hex()[:-1], "text"),
    "parse_key_text not hex": lambda: keys.parse_key_text((K + I).hex()[:-2] + "zz", "text"),
    "read_model_bytes wrong key":
        lambda: model_info.read_model_bytes(__file__, (K, I)),
    # Refusals that are a status and an Error line.
    "sdk_aes_encode_decode short key": lambda: orlith.sdk_aes_encode_decode(request(key=K[:15])),
    "sdk_aes_encode_decode wrong key":
        lambda: orlith.sdk_aes_encode_decode(request(mode=1, data=bytes(32), key=I, iv=K)),
    "sdk_new aes key as hex": lambda: orlith.sdk_new(
        {"model_dir": __file__, "engine": 1, "aes": {"use": 1, "key": HEX, "iv": I}}),
    "sdk_new not a model": lambda: orlith.sdk_new(
        {"model_dir": __file__, "engine": 1, "device_id": -1, "aes": {"use": 1, "key": K, "iv": I},
         "graph": [{"input": [{"node": "x"}], "output": [{"node": "y"}]}]}),
}


@pytest.mark.parametrize("case", CALLS)
def test_no_refusal_shows_the_key_or_iv(case, logs):
    try:
        result = CALLS[case]()
    except Exception as error:
        written = [str(error), repr(error), "".join(traceback.format_exception(error))]
    else:
        assert result in (0, (-1, None)), case
        written = []
    written.extend(logs())
    for text in written:
        shown = sorted(needle for needle in NEEDLES if needle in text)
        assert not shown, f"{case}: {shown} in {text!r}"


def test_refusals_name_the_parameter_and_the_types_given():
    with pytest.raises(TypeError) as raised:
        orlith.sealed_encode(b"m", K, HEX)
    assert str(raised.value).startswith(
        "sealed_encode(): incompatible function arguments: argument 'iv' must be bytes, not str")
    assert "Invoked with arguments of types: bytes, bytes, str" in str(raised.value)
    with pytest.raises(ValueError, match="chunk_size must be a power of two from 64"):
        orlith.sealed_encode(b"m", K, I, chunk_size=-1)
    with pytest.raises(TypeError, match="sdk_new.*incompatible function arguments"):
        orlith.sdk_new(config={})

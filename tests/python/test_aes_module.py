"""sdk_aes_encode_decode: the standard's vectors, the padding scheme and the refusals."""
import subprocess

import pytest

import orlith

SP800_KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
SP800_IV = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
SP800_PLAIN = bytes.fromhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710")
SP800_CIPHER = bytes.fromhex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                             "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7")
KEY, IV = b"0123456789abcdef", b"fedcba9876543210"


def code(mode, data, key=KEY, iv=IV):
    return orlith.sdk_aes_encode_decode({"mode": mode, "data": data, "key": key, "iv": iv})


def test_cbc_vectors_of_the_standard():
    status, cipher = code(0, SP800_PLAIN, SP800_KEY, SP800_IV)
    assert status == 0
    # 64 bytes are whole blocks: the standard's ciphertext, then one encrypted padding block.
    assert cipher[:64] == SP800_CIPHER and len(cipher) == 80
    assert code(1, cipher, SP800_KEY, SP800_IV) == (0, SP800_PLAIN)


def pkcs7_encrypt(data, key=KEY, iv=IV):
    """Standard PKCS#7 padded AES-128-CBC, from the openssl tool."""
    return subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex()],
                          input=data, capture_output=True, check=True).stdout


@pytest.mark.parametrize("length", range(49))
def test_every_length_round_trips(length):
    data = bytes((i * 31 + 7) % 256 for i in range(length))
    status, cipher = code(0, data)
    assert status == 0 and len(cipher) == (length // 16 + 1) * 16
    assert code(1, cipher) == (0, data)
    # Files a standard encoder wrote decode alike, except for whole blocks, which it pads with
    # sixteen 16s where ours add sixteen zeros.
    standard = pkcs7_encrypt(data)
    assert code(1, standard) == ((0, data) if length % 16 else (-1, None))


# (plaintext length, padding byte to corrupt counted from the end): each padding byte is checked,
# the whole zero block too, and the first block through the IV.
@pytest.mark.parametrize("length,from_end", [(20, 2), (20, 12), (47, 1), (32, 2), (32, 16), (0, 16),
                                             (1, 15)])
def test_a_corrupted_padding_byte_is_refused(length, from_end):
    data = bytes(range(length))
    status, cipher = code(0, data)
    # In CBC a flipped ciphertext bit flips the same bit of the next plaintext block.
    if len(cipher) == 16:
        iv = bytearray(IV)
        iv[16 - from_end] ^= 0x01
        assert code(1, cipher, iv=bytes(iv)) == (-1, None)
    else:
        damaged = bytearray(cipher)
        damaged[len(cipher) - 16 - from_end] ^= 0x01
        assert code(1, bytes(damaged)) == (-1, None)
    assert code(1, cipher) == (0, data)


def test_ten_bytes_and_mode_any_non_zero():
    status, cipher = code(0, b"0123456789")
    assert status == 0 and len(cipher) == 16
    assert code(7, cipher) == (0, b"0123456789")
    assert code(-1, cipher) == (0, b"0123456789")


def test_refusals_and_their_messages(logs):
    assert code(0, b"abc", key=KEY[:15]) == (-1, None)
    assert code(1, b"x" * 16, iv=IV + b"!") == (-1, None)
    out, _ = logs()
    assert out.count("VEXA Error: \tvexa_py::sdk_aes_encode_decode key and iv size must 16!\n") == 2
    # Decoding failures are silent: empty input, partial blocks, an invalid padding byte.
    status, cipher = code(0, b"y" * 40)
    for bad in (b"", cipher[:-1], cipher + b"z", cipher[:15]):
        assert code(1, bad) == (-1, None)
    assert logs()[0] == ""


def test_wrong_keys_rarely_pass():
    status, cipher = code(0, b"model bytes" * 10)
    passed = sum(code(1, cipher, key=k.to_bytes(16, "little"))[0] == 0 for k in range(1, 4001))
    # About one in 255 has a valid padding by chance (the last byte alone let one in 16 through);
    # only authenticated files refuse every wrong key.
    assert passed < 40


@pytest.mark.parametrize("request_,error", [
    ({"data": b"", "key": KEY, "iv": IV}, KeyError),
    ({"mode": 0, "key": KEY, "iv": IV}, KeyError),
    ({"mode": 0, "data": b"", "key": KEY}, KeyError),
    ({"mode": "0", "data": b"", "key": KEY, "iv": IV}, RuntimeError),
    ({"mode": 0, "data": "text", "key": KEY, "iv": IV}, TypeError),
    ({"mode": 0, "data": b"", "key": bytearray(KEY), "iv": IV}, TypeError),
])
def test_malformed_requests_raise(request_, error):
    with pytest.raises(error):
        orlith.sdk_aes_encode_decode(request_)


@pytest.mark.parametrize("size", [(1 << 20) + 4, (17 << 20) + 5])
def test_large_buffers_round_trip(size):
    """Past the sizes where the lock is released, and where helper threads fault the output in
    and decipher pieces side by side."""
    data = (bytes(range(251)) * (size // 251 + 1))[:size]
    status, cipher = code(0, data)
    assert status == 0 and len(cipher) == (size // 16 + 1) * 16
    assert code(1, cipher) == (0, data)

"""AES-128-CBC throughput on 64 and 256 MiB against OpenSSL's on one thread: sdk_aes_encode_decode
(a fresh output buffer, encryption and decryption), and the engines' model decryption (in place,
through a small driver built here from the library's own cipher sources).

Two references, both measured in the same run, in rounds that alternate with ours:
- `openssl speed -evp aes-128-cbc [-decrypt]` on 16 KiB blocks (its largest listed size), a figure
  taken with the data in cache, run once in every round;
- the same OpenSSL EVP calls (libcrypto, the library orlith links) from this process through ctypes,
  on the same buffer as ours and writing into a fresh, untouched array as ours does: the same
  memory traffic and page faults, on one thread (for the engines' path: one EVP call deciphering
  the same buffer in place, from the driver).
Each call's output is freed before the next timing starts, so neither side pays for the other's
munmap."""
import ctypes
import ctypes.util
import gc
import os
import re
import statistics
import subprocess
import tempfile
import time

import numpy as np

import orlith

SIZES = (64 << 20, 256 << 20)
ROUNDS = 8
KEY, IV = bytes(range(16)), bytes(range(16, 32))
GOALS = {"encrypt": 0.95, "decrypt": 3.0}
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(os.path.dirname(HERE), "src")


def openssl_speed(decrypt):
    """Bytes per second of `openssl speed -evp aes-128-cbc` on 16 KiB blocks, one thread."""
    command = ["openssl", "speed", "-elapsed", "-seconds", "1", "-bytes", "16384",
               "-evp", "aes-128-cbc"]
    if decrypt:
        command.insert(2, "-decrypt")
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    line = next(l for l in out.splitlines() if l.lower().startswith("aes-128-cbc"))
    kilobytes = float(re.findall(r"([\d.]+)k", line)[-1])
    return kilobytes * 1000


class Evp:
    """OpenSSL EVP AES-128-CBC, padding off, on the calling thread: the single-thread reference."""

    def __init__(self):
        crypto = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
        crypto.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
        crypto.EVP_aes_128_cbc.restype = ctypes.c_void_p
        crypto.EVP_CipherInit_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                             ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
        crypto.EVP_CIPHER_CTX_set_padding.argtypes = [ctypes.c_void_p, ctypes.c_int]
        crypto.EVP_CipherUpdate.argtypes = [ctypes.c_void_p, ctypes.c_void_p,
                                            ctypes.POINTER(ctypes.c_int), ctypes.c_char_p,
                                            ctypes.c_int]
        crypto.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
        self.crypto = crypto

    def run(self, encrypt, data):
        crypto = self.crypto
        out = np.empty(len(data), dtype=np.uint8)  # fresh pages, faulted in by the writes
        context = crypto.EVP_CIPHER_CTX_new()
        try:
            assert crypto.EVP_CipherInit_ex(context, crypto.EVP_aes_128_cbc(), None, KEY, IV,
                                            1 if encrypt else 0) == 1
            crypto.EVP_CIPHER_CTX_set_padding(context, 0)
            written = ctypes.c_int()
            assert crypto.EVP_CipherUpdate(context, out.ctypes.data, ctypes.byref(written), data,
                                           len(data)) == 1
        finally:
            crypto.EVP_CIPHER_CTX_free(context)
        return out


def build_driver(folder):
    """bench/aes_in_place.cpp with the library's cipher sources (they need no interpreter)."""
    driver = os.path.join(folder, "aes_in_place")
    sources = [os.path.join(SOURCES, name) for name in
               ("crypto/aes_cipher.cpp", "crypto/aes_codec.cpp", "crypto/worker_group.cpp",
                "common/log.cpp", "common/memory_advice.cpp", "common/secure_wipe.cpp")]
    subprocess.run(["g++", "-O2", "-std=c++17", "-pthread", "-I", SOURCES,
                    os.path.join(HERE, "aes_in_place.cpp"), *sources, "-o", driver, "-lcrypto"],
                   check=True)
    return driver


def in_place(driver, size):
    """Per-round (ours, EVP) seconds of deciphering size bytes in place."""
    out = subprocess.run([driver, str(size >> 20), str(ROUNDS)], capture_output=True, text=True,
                         check=True).stdout
    return [tuple(float(v) for v in line.split()) for line in out.splitlines()]


def timed(call):
    gc.collect()
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    return seconds, result


def ours(mode, data):
    seconds, (status, out) = timed(
        lambda: orlith.sdk_aes_encode_decode({"mode": mode, "data": data, "key": KEY, "iv": IV}))
    assert status == 0
    return seconds, out


def measure(size, evp, speeds):
    plain = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8).tobytes()
    _, cipher = ours(0, plain)
    # Our ciphertext carries one padding block; EVP without padding gives the rest of it.
    assert evp.run(True, plain).tobytes() == cipher[:size]
    _, back = ours(1, cipher)
    assert back == plain
    del back
    whole = cipher[:size]  # the reference deciphers the same whole blocks, no padding block
    samples = {label: ([], [], [], [], []) for label in GOALS}
    for round_ in range(ROUNDS):
        for label, mode, data, reference_data in (("encrypt", 0, plain, plain),
                                                  ("decrypt", 1, cipher, whole)):
            mine_list, evp_list, speed_list, ratio_evp, ratio_speed = samples[label]
            # Alternate which goes first, so neither always runs on a warmer machine. A virtual
            # machine may hand freed memory back to its host while openssl speed runs; whichever
            # ran first after it would pay for getting it back. A buffer of the size, touched and
            # freed here, gives both sides memory that is backed again.
            np.ones(size + (1 << 20), dtype=np.uint8)
            if round_ % 2:
                theirs, out = timed(lambda: evp.run(label == "encrypt", reference_data))
                del out
                mine, out = ours(mode, data)
                del out
            else:
                mine, out = ours(mode, data)
                del out
                theirs, out = timed(lambda: evp.run(label == "encrypt", reference_data))
                del out
            speed_rate = openssl_speed(label == "decrypt")
            speeds[label].append(speed_rate)
            mine_list.append(size / mine)
            evp_list.append(size / theirs)
            speed_list.append(speed_rate)
            ratio_evp.append(theirs / mine)
            ratio_speed.append(size / mine / speed_rate)
    return samples


def verdict(ratio, goal):
    return "meets" if ratio >= goal else "MISSES"


def main():
    evp = Evp()
    speeds = {"encrypt": [], "decrypt": []}
    print(f"{len(os.sched_getaffinity(0))} cores usable of {os.cpu_count()}")
    with tempfile.TemporaryDirectory() as folder:
        driver = build_driver(folder)
        for size in SIZES:
            samples = measure(size, evp, speeds)
            for label, (mine, theirs, speed, ratio_evp, ratio_speed) in samples.items():
                goal = GOALS[label]
                by_evp, by_speed = statistics.median(ratio_evp), statistics.median(ratio_speed)
                print(f"sdk_aes_encode_decode {label} {size >> 20} MiB: "
                      f"{statistics.median(mine) / 1e9:.2f} GB/s; "
                      f"in-process EVP one thread {statistics.median(theirs) / 1e9:.2f} GB/s, "
                      f"ratio {by_evp:.2f}; openssl speed {statistics.median(speed) / 1e9:.2f} GB/s, "
                      f"ratio {by_speed:.2f} (goal >= {goal}: {verdict(by_evp, goal)} / "
                      f"{verdict(by_speed, goal)}; median of {ROUNDS} rounds)")
        # The openssl speed figure for the engines' path: the median of every decrypt sample
        # taken in this run, the driver's rounds running between them.
        speed = statistics.median(speeds["decrypt"])
        goal = GOALS["decrypt"]
        for size in SIZES:
            rounds = in_place(driver, size)
            mine = statistics.median(size / ours for ours, _ in rounds)
            theirs = statistics.median(size / reference for _, reference in rounds)
            by_evp = statistics.median(reference / ours for ours, reference in rounds)
            by_speed = mine / speed
            print(f"engine model decryption (in place) {size >> 20} MiB: {mine / 1e9:.2f} GB/s; "
                  f"EVP one thread in place {theirs / 1e9:.2f} GB/s, ratio {by_evp:.2f}; "
                  f"openssl speed {speed / 1e9:.2f} GB/s, ratio {by_speed:.2f} "
                  f"(goal >= {goal}: {verdict(by_evp, goal)} / {verdict(by_speed, goal)}; "
                  f"median of {ROUNDS} rounds)")


if __name__ == "__main__":
    main()

"""Sealed model decryption of 256 MiB against one thread of OpenSSL's AES-128-CBC decryption on the
same memory: sealed_decode (every chunk authenticated, into a fresh bytes object), and the engines'
opening in place (through a small driver built here from the library's own sources).

The reference is measured in the same run, in rounds that alternate with ours: the OpenSSL EVP
calls of libcrypto (the library orlith links) on one thread, from this process through ctypes on
the same size of input writing into a fresh array as ours does, and for the engines' path from the
driver on the same buffer in place."""
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

import orlith

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_aes import IV, KEY, SOURCES, Evp, timed  # noqa: E402

SIZE = 256 << 20
ROUNDS = 8
GOAL = 3.0
HERE = os.path.dirname(os.path.abspath(__file__))


def build_driver(folder):
    """bench/sealed_in_place.cpp with the library's sealed-format sources (no interpreter)."""
    driver = os.path.join(folder, "sealed_in_place")
    sources = [os.path.join(SOURCES, name) for name in
               ("crypto/sealed_format.cpp", "crypto/worker_group.cpp", "common/log.cpp",
                "common/memory_advice.cpp", "common/secure_wipe.cpp")]
    subprocess.run(["g++", "-O2", "-std=c++17", "-pthread", "-I", SOURCES,
                    os.path.join(HERE, "sealed_in_place.cpp"), *sources, "-o", driver,
                    "-lcrypto"], check=True)
    return driver


def verdict(ratio):
    return "meets" if ratio >= GOAL else "MISSES"


def module_rounds(evp):
    plain = np.random.default_rng(SIZE).integers(0, 256, SIZE, dtype=np.uint8).tobytes()
    sealed = orlith.sealed_encode(plain, KEY, IV)
    cipher = evp.run(True, plain).tobytes()
    assert orlith.sealed_decode(sealed, KEY, IV) == plain
    ratios, ours, theirs = [], [], []
    for round_ in range(ROUNDS):
        np.ones(SIZE + (1 << 20), dtype=np.uint8)  # memory backed again for whichever goes first
        order = [("ours", lambda: orlith.sealed_decode(sealed, KEY, IV)),
                 ("evp", lambda: evp.run(False, cipher))]
        if round_ % 2:
            order.reverse()
        seconds = {}
        for label, call in order:
            seconds[label], out = timed(call)
            del out
        ours.append(SIZE / seconds["ours"])
        theirs.append(SIZE / seconds["evp"])
        ratios.append(seconds["evp"] / seconds["ours"])
    return statistics.median(ours), statistics.median(theirs), statistics.median(ratios)


def main():
    print(f"{len(os.sched_getaffinity(0))} cores usable of {os.cpu_count()}")
    mine, theirs, ratio = module_rounds(Evp())
    print(f"sealed_decode {SIZE >> 20} MiB: {mine / 1e9:.2f} GB/s; EVP AES-128-CBC decryption one "
          f"thread {theirs / 1e9:.2f} GB/s, ratio {ratio:.2f} (goal >= {GOAL}: {verdict(ratio)}; "
          f"median of {ROUNDS} rounds)")
    with tempfile.TemporaryDirectory() as folder:
        out = subprocess.run([build_driver(folder), str(SIZE >> 20), str(ROUNDS)],
                             capture_output=True, text=True, check=True).stdout
    rounds = [tuple(float(v) for v in line.split()) for line in out.splitlines()]
    mine = statistics.median(SIZE / ours for ours, _ in rounds)
    theirs = statistics.median(SIZE / reference for _, reference in rounds)
    ratio = statistics.median(reference / ours for ours, reference in rounds)
    print(f"engine sealed model opening (in place) {SIZE >> 20} MiB: {mine / 1e9:.2f} GB/s; EVP "
          f"AES-128-CBC decryption one thread in place {theirs / 1e9:.2f} GB/s, ratio {ratio:.2f} "
          f"(goal >= {GOAL}: {verdict(ratio)}; median of {ROUNDS} rounds)")


if __name__ == "__main__":
    main()

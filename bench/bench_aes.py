"""sdk_aes_encode_decode throughput on 256 MiB against `openssl speed -evp aes-128-cbc`."""
import re
import statistics
import subprocess
import time

import orlith

SIZE = 256 << 20
ROUNDS = 5
KEY, IV = bytes(range(16)), bytes(range(16, 32))


def openssl_speed(decrypt):
    """Bytes per second of OpenSSL's EVP AES-128-CBC on 16 KiB blocks, the largest size it lists."""
    command = ["openssl", "speed", "-elapsed", "-seconds", "1", "-bytes", "16384",
               "-evp", "aes-128-cbc"]
    if decrypt:
        command.insert(2, "-decrypt")
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    line = next(l for l in out.splitlines() if l.startswith("aes-128-cbc") or l.startswith("AES-128-CBC"))
    kilobytes = float(re.findall(r"([\d.]+)k", line)[-1])
    return kilobytes * 1000


def ours(mode, data, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        status, out = orlith.sdk_aes_encode_decode({"mode": mode, "data": data, "key": KEY, "iv": IV})
        best = min(best, time.perf_counter() - start)
        assert status == 0
    return len(data) / best, out


def main():
    plain = bytes(SIZE)
    ours(0, plain, repeats=1)  # warm the allocator and the page tables
    rates = {"encrypt": ([], [], []), "decrypt": ([], [], [])}
    # Rounds alternate ours and OpenSSL's, so that a shared machine's drifts hit both alike.
    for _ in range(ROUNDS):
        encode_rate, cipher = ours(0, plain, repeats=2)
        decode_rate, back = ours(1, cipher, repeats=2)
        assert back == plain
        for label, rate, reference in (("encrypt", encode_rate, openssl_speed(False)),
                                       ("decrypt", decode_rate, openssl_speed(True))):
            mine, theirs, ratios = rates[label]
            mine.append(rate)
            theirs.append(reference)
            ratios.append(rate / reference)
    for label, (mine, theirs, ratios) in rates.items():
        ratio = statistics.median(ratios)
        print(f"sdk_aes_encode_decode {label} 256 MiB: {statistics.median(mine) / 1e9:.2f} GB/s, "
              f"openssl speed {statistics.median(theirs) / 1e9:.2f} GB/s, ratio {ratio:.2f} "
              f"(median of {ROUNDS} alternating rounds; goal >= 0.8: "
              f"{'meets' if ratio >= 0.8 else 'MISSES'})")


if __name__ == "__main__":
    main()

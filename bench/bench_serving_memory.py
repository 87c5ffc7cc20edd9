"""Peak resident memory of one `orlith serve` process under hostile rounds at full scale, against
the bound docs/serving.md states for its default limits.

    python bench/bench_serving_memory.py [--rounds 3] [--body-mb 57] [--max-memory-bytes N]
                                         [--max-request-bytes N] [--serve-args ARGS]
                                         [--onnx-session-options JSON]

One round: 4 concurrent 57 MB JSON bodies of numbers, twice; then one JSON request of 10^6 texts
(BYTES) to a fastText model; then 6 concurrent gRPC calls of 57 MB of raw tensor data. The rounds
run one after the other in the same server, which keeps its default limits unless told otherwise
(--max-memory-bytes 1 GiB, --max-request-bytes 64 MiB). Before each round the kernel's record of
the process's peak is reset (/proc/PID/clear_refs), so each round's peak is its own; the resident
size after each round shows what the process keeps. The bound: the resident size before the
first request (the base) plus max(--max-memory-bytes, 16 x --max-request-bytes) plus 160 KiB per
open connection. Each step of a round has its peak too (the record is reset before each step),
with what stays resident after it, so that a breach shows which step holds what. Each request is
bounded by a timeout, and the run by its rounds.
"""
import argparse
import http.client
import json
import os
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from bench_serving import GRPC_METHOD, start_orlith  # noqa: E402
from support import (ADD_STAGES, fasttext_config, make_add_model,  # noqa: E402
                     make_fasttext_model, onnx_config)

MiB = 1 << 20
PER_CONNECTION = 160 << 10
TIMEOUT = 300  # seconds, per request


def status(pid, field):
    with open(f"/proc/{pid}/status") as lines:
        return int(next(line for line in lines if line.startswith(field + ":")).split()[1]) << 10


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from the current one


def json_numbers(megabytes):
    """An add request ("a", "b": FP32 [rows, 3]) whose JSON is about `megabytes` MB."""
    rows = int(megabytes * 1e6 / (2 * 3 * 11))  # about 11 bytes a number, as written below
    values = np.round(np.random.default_rng(5).uniform(-100, 100, rows * 3), 5).tolist()
    body = json.dumps({"inputs": [{"name": name, "datatype": "FP32", "shape": [rows, 3],
                                   "data": values} for name in ("a", "b")]}).encode()
    return body, rows


def json_texts(count):
    words = ["ball goal", "pizza soup", "code data", "the team match", "bread pasta"]
    return json.dumps({"inputs": [{"name": "text", "datatype": "BYTES", "shape": [count],
                                   "data": [words[i % len(words)] for i in range(count)]}]}
                      ).encode()


def grpc_tensor(megabytes):
    """A ModelInferRequest for the add model with `megabytes` MB of raw input contents."""
    from tritonclient.grpc import service_pb2
    rows = int(megabytes * 1e6 / (2 * 3 * 4))
    x = np.random.default_rng(6).standard_normal((rows, 3)).astype(np.float32)
    request = service_pb2.ModelInferRequest(model_name="add")
    for name in ("a", "b"):
        request.inputs.add(name=name, datatype="FP32", shape=[rows, 3])
        request.raw_input_contents.append(x.tobytes())
    return request.SerializeToString()


def concurrently(count, call):
    """Runs call() in `count` threads at once; returns what each returned (or raised)."""
    results = [None] * count

    def run(index):
        try:
            results[index] = call()
        except Exception as error:  # reported with the round, never lost
            results[index] = error

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def post(address, path, body):
    host, port = address.rsplit(":", 1)
    connection = http.client.HTTPConnection(host, int(port), timeout=TIMEOUT)
    try:
        connection.request("POST", path, body, {"Content-Type": "application/json"})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def grpc_call(address, body):
    import grpc
    options = [("grpc.max_receive_message_length", -1), ("grpc.max_send_message_length", -1),
               ("grpc.use_local_subchannel_pool", 1)]
    with grpc.insecure_channel(address, options=options) as channel:
        try:
            channel.unary_unary(GRPC_METHOD)(body, timeout=TIMEOUT)
            return "OK"
        except grpc.RpcError as error:
            return str(error.code())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--body-mb", type=float, default=57, help="size of each large body, MB")
    parser.add_argument("--texts", type=int, default=10 ** 6,
                        help="elements of the BYTES request")
    parser.add_argument("--max-memory-bytes", type=int, help="the server's (default: its own)")
    parser.add_argument("--max-request-bytes", type=int, help="the server's (default: its own)")
    parser.add_argument("--onnx-session-options", type=json.loads, default=None,
                        help='the add model\'s onnx "session_options", as JSON')
    parser.add_argument("--serve-args", default="",
                        help="further `orlith serve` arguments, split at spaces")
    args = parser.parse_args()
    max_memory = args.max_memory_bytes or 1 << 30
    max_request = args.max_request_bytes or 64 * MiB
    extra = args.serve_args.split()
    for flag, value in (("--max-memory-bytes", args.max_memory_bytes),
                        ("--max-request-bytes", args.max_request_bytes)):
        if value:
            extra += [flag, str(value)]

    numbers, rows = json_numbers(args.body_mb)
    texts = json_texts(args.texts)
    tensors = grpc_tensor(args.body_mb)
    print(f"bodies: JSON {len(numbers) / 1e6:.1f} MB ({rows} rows of a and b), texts "
          f"{len(texts) / 1e6:.1f} MB ({args.texts} BYTES elements), gRPC "
          f"{len(tensors) / 1e6:.1f} MB; server limits: --max-memory-bytes {max_memory}, "
          f"--max-request-bytes {max_request}{' ' + ' '.join(extra) if extra else ''}")

    with tempfile.TemporaryDirectory() as folder:
        options = ({"onnx": {"session_options": args.onnx_session_options}}
                   if args.onnx_session_options else {})
        config = {"add": onnx_config(make_add_model(os.path.join(folder, "add.onnx")),
                                     ADD_STAGES, log_level=0, **options),
                  "labels": fasttext_config(make_fasttext_model(folder), predict_label=1)}
        server = start_orlith("orlith memory", config, folder, extra=extra)
        try:
            pid = server.process.pid
            time.sleep(1)
            base = status(pid, "VmRSS")
            connections = 6  # the most open at once
            bound = base + max(max_memory, 16 * max_request) + connections * PER_CONNECTION
            documented = base + max(max_memory, 16 * max_request) + 1000 * PER_CONNECTION
            print(f"base {base / MiB:.0f} MiB; bound {bound / MiB:.0f} MiB with {connections} "
                  f"connections ({documented / MiB:.0f} MiB at --max-connections 1000)")
            peaks = []
            for round_ in range(args.rounds):
                steps, round_peak = [], 0
                for name, count, call in (
                        ("4 x JSON", 4, lambda: post(server.http, "/v2/models/add/infer",
                                                     numbers)),
                        ("4 x JSON", 4, lambda: post(server.http, "/v2/models/add/infer",
                                                     numbers)),
                        ("BYTES", 1, lambda: post(server.http, "/v2/models/labels/infer",
                                                  texts)),
                        ("6 x gRPC", 6, lambda: grpc_call(server.grpc, tensors))):
                    reset_peak(pid)
                    began = time.monotonic()
                    answers = concurrently(count, call)
                    peak = status(pid, "VmHWM")
                    took = time.monotonic() - began
                    time.sleep(0.5)  # the trim after a large request runs on a thread of its own
                    round_peak = max(round_peak, peak, status(pid, "VmHWM"))
                    steps.append(f"{name}: {sorted(set(map(str, answers)))} in {took:.1f} s, "
                                 f"peak {(peak - base) / MiB:.0f} MiB over the base, resident "
                                 f"after it {(status(pid, 'VmRSS') - base) / MiB:.0f}")
                peak, kept = round_peak, status(pid, "VmRSS")
                peaks.append(peak)
                print(f"round {round_ + 1}: peak {peak / MiB:.0f} MiB ({(peak - base) / MiB:.0f} "
                      f"over the base), resident after it {kept / MiB:.0f} MiB "
                      f"({(kept - base) / MiB:.0f} over the base)")
                for step in steps:
                    print(f"    {step}")
            highest = max(peaks)
            print(f"highest peak {highest / MiB:.0f} MiB against the bound {bound / MiB:.0f} MiB: "
                  f"{'holds' if highest <= bound else 'EXCEEDED'} "
                  f"({(highest - base) / MiB:.0f} MiB over the base against "
                  f"{(bound - base) / MiB:.0f})")
        finally:
            server.stop()


if __name__ == "__main__":
    main()

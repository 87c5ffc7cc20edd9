"""A bounded load run over loopback: `orlith serve` against a minimal FastAPI app that calls
onnxruntime directly, the same model and the same JSON requests, 8 client threads.

The two servers run side by side and take turns, round after round, so that the machine's noise
hits both alike; each figure is the median over the rounds, and the ratios are orlith's over the
baseline's (throughput: higher is better; latency: lower is better). Every round sends a fixed
number of requests, so the run ends by itself.

    python bench/bench_serving.py [--rounds R] [--requests N]
"""
import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

THREADS = 8
FEATURES, HIDDEN, CLASSES = 64, 256, 10

BASELINE = r'''
import json, sys
import numpy as np, onnxruntime as ort, uvicorn
from fastapi import FastAPI, Request, Response
from starlette.concurrency import run_in_threadpool

session = ort.InferenceSession(sys.argv[1], providers=["CPUExecutionProvider"])
app = FastAPI()

@app.post("/v2/models/{name}/infer")
async def infer(name: str, request: Request):
    body = json.loads(await request.body())
    feeds = {t["name"]: np.asarray(t["data"], np.float32).reshape(t["shape"])
             for t in body["inputs"]}
    outputs = await run_in_threadpool(session.run, None, feeds)
    answer = {"model_name": name, "model_version": "0", "outputs": [
        {"name": o.name, "datatype": "FP32", "shape": list(v.shape), "data": v.reshape(-1).tolist()}
        for o, v in zip(session.get_outputs(), outputs)]}
    return Response(json.dumps(answer, separators=(",", ":")), media_type="application/json")

print(f"baseline on http://127.0.0.1:{sys.argv[2]}", flush=True)
uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[2]), log_level="warning", access_log=False)
'''


def make_model(path):
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(11)
    w1 = numpy_helper.from_array(rng.standard_normal((FEATURES, HIDDEN)).astype(np.float32), "W1")
    w2 = numpy_helper.from_array(rng.standard_normal((HIDDEN, CLASSES)).astype(np.float32), "W2")
    nodes = [helper.make_node("MatMul", ["x", "W1"], ["h"]), helper.make_node("Relu", ["h"], ["r"]),
             helper.make_node("MatMul", ["r", "W2"], ["y"])]
    graph = helper.make_graph(
        nodes, "mlp", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, FEATURES])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [None, CLASSES])], [w1, w2])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, path)


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start(command, log_path):
    log = open(log_path, "wb")
    process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if " on http://" in line:
                    return process, line.rsplit("http://", 1)[1].strip()
        if process.poll() is not None:
            break
        time.sleep(0.05)
    process.kill()
    with open(log_path, encoding="utf-8", errors="replace") as f:
        raise RuntimeError(f"{command[1:3]} did not start:\n{f.read()}")


def request_body(batch):
    x = np.random.default_rng(batch).standard_normal((batch, FEATURES)).astype(np.float32)
    return json.dumps({"inputs": [{"name": "x", "datatype": "FP32", "shape": [batch, FEATURES],
                                   "data": x.reshape(-1).tolist()}]}).encode(), x


def load_round(address, body, requests_per_thread):
    """Throughput (requests/s), p50 and p99 latency (s) of one round of THREADS threads."""
    host, port = address.split(":")
    latencies = [[] for _ in range(THREADS)]
    failures = []
    start_line = threading.Barrier(THREADS + 1)

    def client(index):
        connection = http.client.HTTPConnection(host, int(port), timeout=120)
        start_line.wait()
        try:
            for _ in range(requests_per_thread):
                begin = time.perf_counter()
                connection.request("POST", "/v2/models/mlp/infer", body)
                response = connection.getresponse()
                response.read()
                latencies[index].append(time.perf_counter() - begin)
                if response.status != 200:
                    failures.append(response.status)
        finally:
            connection.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    start_line.wait()
    begin = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - begin
    if failures:
        raise RuntimeError(f"{address}: {len(failures)} failed requests, e.g. {failures[0]}")
    every = np.concatenate(latencies)
    return every.size / elapsed, float(np.percentile(every, 50)), float(np.percentile(every, 99))


def check_same_answer(servers, body, x, model_path):
    import onnxruntime as ort
    expected = ort.InferenceSession(model_path, providers=["CPUExecutionProvider"]).run(
        None, {"x": x})[0]
    for name, address in servers.items():
        host, port = address.split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=120)
        connection.request("POST", "/v2/models/mlp/infer", body)
        answer = json.loads(connection.getresponse().read())
        connection.close()
        got = np.asarray(answer["outputs"][0]["data"], np.float32).reshape(expected.shape)
        assert np.array_equal(got, expected), f"{name} answers differently"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9, help="rounds per server and batch size")
    parser.add_argument("--requests", type=int, default=1000, help="requests per round")
    args = parser.parse_args()
    per_thread = max(1, args.requests // THREADS)

    with tempfile.TemporaryDirectory() as folder:
        model_path = os.path.join(folder, "mlp.onnx")
        make_model(model_path)
        config = {"mlp": {"model_dir": model_path, "engine": 1, "device_id": -1, "log_level": 0,
                          "graph": [{"input": [{"node": "x", "dtype": "float32",
                                                "shape": [None, FEATURES]}],
                                     "output": [{"node": "y", "dtype": "float32",
                                                 "shape": [None, CLASSES]}]}]}}
        config_path = os.path.join(folder, "models.py")
        with open(config_path, "w") as f:
            f.write(repr(config))
        baseline_path = os.path.join(folder, "baseline.py")
        with open(baseline_path, "w") as f:
            f.write(BASELINE)

        processes = []
        try:
            ours, ours_address = start([sys.executable, "-m", "orlith_tools.serving", config_path,
                                        "--port", "0"], os.path.join(folder, "orlith.log"))
            processes.append(ours)
            theirs, theirs_address = start([sys.executable, baseline_path, model_path,
                                            str(free_port())], os.path.join(folder, "base.log"))
            processes.append(theirs)
            servers = {"orlith": ours_address, "baseline": theirs_address}
            print(f"{THREADS} client threads, {per_thread * THREADS} requests per round, "
                  f"{args.rounds} rounds per server; model {FEATURES}-{HIDDEN}-{CLASSES} MLP, "
                  f"JSON tensors")
            for batch in (1, 32):
                body, x = request_body(batch)
                check_same_answer(servers, body, x, model_path)
                for address in servers.values():  # warm-up
                    load_round(address, body, max(1, per_thread // 4))
                figures = {name: [] for name in servers}
                for round_ in range(args.rounds):
                    order = list(servers) if round_ % 2 == 0 else list(reversed(servers))
                    for name in order:
                        figures[name].append(load_round(servers[name], body, per_thread))
                medians = {name: [statistics.median(f[i] for f in figures[name]) for i in range(3)]
                           for name in servers}
                ratios = [statistics.median(o[i] / t[i] for o, t in
                                            zip(figures["orlith"], figures["baseline"]))
                          for i in range(3)]
                for name in servers:
                    throughput, p50, p99 = medians[name]
                    print(f"batch {batch:2d} {name:8s}: {throughput:8.1f} requests/s, "
                          f"p50 {p50 * 1e3:7.2f} ms, p99 {p99 * 1e3:7.2f} ms")
                verdict = "meets" if ratios[0] >= 0.9 else "MISSES"
                print(f"batch {batch:2d} orlith/baseline: throughput {ratios[0]:.3f} "
                      f"(goal >= 0.90: {verdict}), p50 {ratios[1]:.3f}, p99 {ratios[2]:.3f}")
        finally:
            for process in processes:
                process.terminate()
                try:
                    process.wait(30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


if __name__ == "__main__":
    main()

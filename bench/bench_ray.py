"""orlith on a Ray cluster of a head and two worker nodes on this machine (loopback only):

- Ray Data scoring, rows per second with 1, 2 and 3 actors, each engine on one thread;
- the Serve deployment batching concurrent requests (max_batch_size 16) against the same
  deployment unbatched, one replica each, 32 client threads sending single-row requests.

Configurations take turns round after round, so that the machine's noise hits them alike; each
figure is the median over the rounds. Every round has a fixed number of rows or requests, so the
run ends by itself.

    python bench/bench_ray.py [--rounds R] [--rows N] [--requests N]
"""
import argparse
import http.client
import json
import os
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

os.environ.update(RAY_USAGE_STATS_ENABLED="0", RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER="0")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))

import ray  # noqa: E402
import ray.data  # noqa: E402
from ray import serve  # noqa: E402

from orlith_tools.ray_serving import score_dataset, serve_application  # noqa: E402
from support import local_ray_cluster  # noqa: E402

FEATURES, CLASSES = 64, 10
CLIENTS = 32
BATCH = 16


def make_model(path, hidden):
    """An MLP of FEATURES inputs, the given hidden layer widths, and CLASSES outputs."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(11)
    widths = [FEATURES, *hidden, CLASSES]
    weights, nodes, last = [], [], "x"
    for i, (rows, columns) in enumerate(zip(widths, widths[1:])):
        scale = np.float32(1 / np.sqrt(rows))
        weights.append(numpy_helper.from_array(
            rng.standard_normal((rows, columns)).astype(np.float32) * scale, f"W{i}"))
        out = "y" if i == len(widths) - 2 else f"h{i}"
        nodes.append(helper.make_node("MatMul", [last, f"W{i}"], [out if out == "y" else f"m{i}"]))
        if out != "y":
            nodes.append(helper.make_node("Relu", [f"m{i}"], [out]))
        last = out
    graph = helper.make_graph(
        nodes, "mlp", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, FEATURES])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [None, CLASSES])], weights)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, path)


def mlp_config(path):
    """One engine thread, so that the figures compare actors and replicas, not thread pools."""
    return {"model_dir": path, "engine": 1, "device_id": -1, "log_level": 0,
            "onnx": {"session_options": {"intra_op_num_threads": 1, "inter_op_num_threads": 1}},
            "graph": [{"input": [{"node": "x", "dtype": "float32", "shape": [None, FEATURES]}],
                       "output": [{"node": "y", "dtype": "float32", "shape": [None, CLASSES]}]}]}


def make_rows():
    """Features of each row, computed from its id."""
    def rows(batch):
        ids = batch["id"].astype(np.float32)
        return {"x": np.sin(ids[:, None] * np.arange(1, FEATURES + 1, dtype=np.float32))}
    return rows


def data_round(config, actors, dataset, rows):
    scored = score_dataset(dataset, config, ["x"], concurrency=actors, batch_size=4096)
    begin = time.perf_counter()
    # Only the outputs come back to this process, so that it is no bottleneck of its own.
    count = sum(len(batch["y"]) for batch in scored.select_columns(["y"]).iter_batches(
        batch_format="numpy", batch_size=None))
    elapsed = time.perf_counter() - begin
    assert count == rows
    return rows / elapsed


def serve_round(port, prefix, body, requests_per_client):
    """Throughput (requests/s), p50 and p99 latency (s) of CLIENTS threads."""
    latencies = [[] for _ in range(CLIENTS)]
    failures = []
    start_line = threading.Barrier(CLIENTS + 1)

    def client(index):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        start_line.wait()
        try:
            for _ in range(requests_per_client):
                begin = time.perf_counter()
                connection.request("POST", f"{prefix}/v2/models/mlp/infer", body)
                response = connection.getresponse()
                response.read()
                latencies[index].append(time.perf_counter() - begin)
                if response.status != 200:
                    failures.append(response.status)
        finally:
            connection.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    for thread in threads:
        thread.start()
    start_line.wait()
    begin = time.perf_counter()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - begin
    if failures:
        raise RuntimeError(f"{prefix}: {len(failures)} failed requests, e.g. {failures[0]}")
    every = np.concatenate(latencies)
    return every.size / elapsed, float(np.percentile(every, 50)), float(np.percentile(every, 99))


def answer(port, prefix, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    connection.request("POST", f"{prefix}/v2/models/mlp/infer", body)
    got = json.loads(connection.getresponse().read())
    connection.close()
    return got["outputs"][0]["data"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="rounds per configuration")
    parser.add_argument("--rows", type=int, default=300_000, help="rows per Ray Data round")
    parser.add_argument("--requests", type=int, default=1600, help="requests per Serve round")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        # A deeper model for scoring, where the rows' own work counts; a wide one for serving,
        # where reading its 48 MiB of weights once per call is what batching saves.
        make_model(os.path.join(folder, "deep.onnx"), [1024, 1024])
        make_model(os.path.join(folder, "wide.onnx"), [2048] * 4)
        config, wide = (mlp_config(os.path.join(folder, n)) for n in ("deep.onnx", "wide.onnx"))
        with local_ray_cluster(os.path.join(folder, "ray"), workers=2, cpus=2,
                               object_store_bytes=192 << 20) as (_, port):
            print(f"Ray Data: {args.rows} rows per round, {args.rounds} rounds; model "
                  f"{FEATURES}-1024-1024-{CLASSES} MLP, one engine thread per actor, the time "
                  f"from the job's start (actors starting included) to its last row")
            # The rows are made once, before any timing: the rounds measure the scoring.
            dataset = ray.data.range(args.rows, override_num_blocks=48).map_batches(
                make_rows(), batch_format="numpy").materialize()
            data_round(config, 3, dataset, args.rows)  # warm-up
            figures = {actors: [] for actors in (1, 2, 3)}
            for round_ in range(args.rounds):
                order = [1, 2, 3] if round_ % 2 == 0 else [3, 2, 1]
                for actors in order:
                    figures[actors].append(data_round(config, actors, dataset, args.rows))
            single = statistics.median(figures[1])
            for actors, rates in figures.items():
                rate = statistics.median(rates)
                print(f"  {actors} actor(s): {rate:10.0f} rows/s, {rate / single:.2f} x one actor")

            apps = {"batched": BATCH, "unbatched": 1}
            for name, batch in apps.items():
                serve.run(serve_application({"mlp": wide}, num_replicas=1, name=name,
                                            max_batch_size=batch, batch_wait_timeout_s=0.002,
                                            max_ongoing_requests=2 * CLIENTS,
                                            ray_actor_options={"num_cpus": 1}),
                          name=name, route_prefix=f"/{name}")
            x = np.random.default_rng(3).standard_normal((1, FEATURES)).astype(np.float32)
            body = json.dumps({"inputs": [{"name": "x", "datatype": "FP32",
                                           "shape": [1, FEATURES],
                                           "data": x.reshape(-1).tolist()}]}).encode()
            answers = {name: answer(port, f"/{name}", body) for name in apps}
            assert answers["batched"] == answers["unbatched"], "the deployments answer differently"
            per_client = max(1, args.requests // CLIENTS)
            print(f"Serve: one replica each, {CLIENTS} client threads, {per_client * CLIENTS} "
                  f"single-row JSON requests per round, {args.rounds} rounds; model "
                  f"{FEATURES}-4x2048-{CLASSES} MLP, one engine thread")
            for name in apps:  # warm-up
                serve_round(port, f"/{name}", body, max(1, per_client // 4))
            measured = {name: [] for name in apps}
            for round_ in range(args.rounds):
                for name in (list(apps) if round_ % 2 == 0 else list(reversed(apps))):
                    measured[name].append(serve_round(port, f"/{name}", body, per_client))
            for name, rounds in measured.items():
                throughput, p50, p99 = (statistics.median(r[i] for r in rounds) for i in range(3))
                print(f"  {name:9s} (max_batch_size {apps[name]:2d}): {throughput:8.1f} "
                      f"requests/s, p50 {p50 * 1e3:7.2f} ms, p99 {p99 * 1e3:7.2f} ms")
            ratio = statistics.median(b[0] / u[0] for b, u in zip(measured["batched"],
                                                                   measured["unbatched"]))
            report = serve.get_deployment_handle("batched", app_name="batched") \
                .replica_report.remote().result(timeout_s=60)
            print(f"  batched/unbatched throughput: {ratio:.3f}; the batched replica ran "
                  f"{report['requests']} requests in {report['batches']} batches")
            for name in apps:
                serve.delete(name)


if __name__ == "__main__":
    main()

"""orlith on a Ray cluster of a head and two worker nodes on this machine (loopback only):

- Ray Data scoring with score_dataset, 3 actors against 1 (rows per second, from the job's start,
  actors starting included, to its last row), on the 64-256-10 MLP (batches as score_dataset
  sizes them) and on MiniLM-L6 from the Hugging Face hub (Xenova/all-MiniLM-L6-v2, mean-pooled
  to one 384-wide embedding a row), each engine on one thread; beside each MLP figure, the time
  of the same job whose actors score nothing, which is what Ray Data costs before the model does
  anything (more actors can only divide the rest);
- the Serve deployment batching concurrent requests (max_batch_size 16) against the same
  deployment unbatched, one replica each with the SAME max_ongoing_requests, 32 client threads
  sending single-row requests, on the MLP.

The machine is shared with other benchmarks: configurations take turns round after round, so
that its noise hits them alike, and each figure is the median over the rounds. Every round has
a fixed number of rows or requests, so the run ends by itself.

    python bench/bench_ray.py [--rounds R] [--mlp-rows N ...] [--minilm-rows N] [--requests N]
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

from orlith_tools.ray_serving import batch_rows, score_dataset, serve_application  # noqa: E402
from support import local_ray_cluster  # noqa: E402

FEATURES, CLASSES = 64, 10
HIDDEN = [256]
CLIENTS = 32
BATCH = 16
MINILM = "Xenova/all-MiniLM-L6-v2"
TOKENS = 16
MINILM_BATCH = 64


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


def make_minilm(path):
    """MiniLM-L6 from the hub, its token embeddings averaged into one embedding a row (an ONNX
    ReduceMean appended to the graph), so that a scored row carries 384 numbers, not 384 a
    token."""
    import onnx
    from huggingface_hub import hf_hub_download
    from onnx import TensorProto, helper
    model = onnx.load(hf_hub_download(MINILM, "onnx/model.onnx"))
    hidden = model.graph.output[0].name
    model.graph.node.append(helper.make_node("ReduceMean", [hidden], ["embedding"], axes=[1],
                                             keepdims=0))
    del model.graph.output[:]
    model.graph.output.append(helper.make_tensor_value_info("embedding", TensorProto.FLOAT,
                                                            [None, 384]))
    onnx.save(model, path)
    return [i.name for i in model.graph.input]


def minilm_config(path, inputs):
    tokens = [{"node": name, "dtype": "int64", "shape": [None, TOKENS]} for name in inputs]
    return {"model_dir": path, "engine": 1, "device_id": -1, "log_level": 0,
            "onnx": {"session_options": {"intra_op_num_threads": 1, "inter_op_num_threads": 1}},
            "graph": [{"input": tokens,
                       "output": [{"node": "embedding", "dtype": "float32",
                                   "shape": [None, 384]}]}]}


def make_tokens(inputs):
    """Token ids drawn from each row's id, a full attention mask, one segment."""
    def rows(batch):
        ids = batch["id"].astype(np.int64)
        columns = {"input_ids": 1000 + (ids[:, None] * 7919 + np.arange(TOKENS) * 104729) % 29000,
                   "attention_mask": np.ones((len(ids), TOKENS), np.int64),
                   "token_type_ids": np.zeros((len(ids), TOKENS), np.int64)}
        return {name: columns[name] for name in inputs}
    return rows


def make_rows():
    """Features of each row, computed from its id."""
    def rows(batch):
        ids = batch["id"].astype(np.float32)
        return {"x": np.sin(ids[:, None] * np.arange(1, FEATURES + 1, dtype=np.float32))}
    return rows


def data_round(config, actors, dataset, rows, columns, output, batch_size=None):
    scored = score_dataset(dataset, config, columns, concurrency=actors, batch_size=batch_size)
    begin = time.perf_counter()
    # Only the outputs come back to this process, so that it is no bottleneck of its own.
    count = sum(len(batch[output]) for batch in scored.select_columns([output]).iter_batches(
        batch_format="numpy", batch_size=None))
    elapsed = time.perf_counter() - begin
    assert count == rows
    return rows / elapsed


class Idle:
    """An actor that scores nothing: each batch's output column at once, zeros. A job of such
    actors costs what Ray Data itself costs, the floor below every scoring job of its rows."""

    def __call__(self, batch):
        return {"y": np.zeros((len(batch["x"]), CLASSES), np.float32)}


def idle_seconds(rounds, dataset, rows, batch_size):
    """The median seconds of a job of Idle actors over dataset, 1 and 3 of them."""
    from ray.data import ActorPoolStrategy
    seconds = {1: [], 3: []}
    for round_ in range(rounds):
        for actors in ((1, 3) if round_ % 2 == 0 else (3, 1)):
            job = dataset.map_batches(Idle, batch_size=batch_size, batch_format="numpy",
                                      compute=ActorPoolStrategy(size=actors), num_cpus=1)
            begin = time.perf_counter()
            count = sum(len(batch["y"]) for batch in job.select_columns(["y"]).iter_batches(
                batch_format="numpy", batch_size=None))
            seconds[actors].append(time.perf_counter() - begin)
            assert count == rows
    return {actors: statistics.median(s) for actors, s in seconds.items()}


def compare_actors(name, rounds, config, dataset, rows, columns, output, batch_size=None):
    """3 actors against 1 on one dataset, in alternating order; prints both medians and their
    ratio, and returns the ratio and the medians (rows per second) by actors."""
    data_round(config, 3, dataset, rows, columns, output, batch_size)  # warm-up
    figures = {1: [], 3: []}
    for round_ in range(rounds):
        for actors in ((1, 3) if round_ % 2 == 0 else (3, 1)):
            figures[actors].append(data_round(config, actors, dataset, rows, columns, output,
                                              batch_size))
    one, three = (statistics.median(figures[a]) for a in (1, 3))
    print(f"  {name}, {rows} rows: 1 actor {one:10.0f} rows/s, 3 actors {three:10.0f} rows/s,"
          f" 3/1 = {three / one:.2f}", flush=True)
    return three / one, {1: one, 3: three}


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
    parser.add_argument("--rounds", type=int, default=5, help="rounds per configuration")
    parser.add_argument("--mlp-rows", type=int, nargs="*", default=[600_000, 2_400_000],
                        help="rows per MLP scoring round, one comparison each")
    parser.add_argument("--minilm-rows", type=int, default=18000,
                        help="rows per MiniLM scoring round (0 leaves MiniLM out)")
    parser.add_argument("--requests", type=int, default=3200, help="requests per Serve round")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        mlp = os.path.join(folder, "mlp.onnx")
        make_model(mlp, HIDDEN)
        config = mlp_config(mlp)
        minilm = None
        if args.minilm_rows:
            path = os.path.join(folder, "minilm.onnx")
            minilm = minilm_config(path, make_minilm(path))
        with local_ray_cluster(os.path.join(folder, "ray"), workers=2, cpus=2,
                               object_store_bytes=512 << 20) as (_, port):
            print(f"Ray Data on 3 nodes of 2 CPUs, {args.rounds} rounds, one engine thread per "
                  f"actor; time from the job's start (actors starting included) to its last row",
                  flush=True)
            ratios = {}
            for rows in args.mlp_rows:
                # The rows are made once, before any timing: the rounds measure the scoring.
                dataset = ray.data.range(rows, override_num_blocks=48).map_batches(
                    make_rows(), batch_format="numpy").materialize()
                ratios[f"MLP, {rows} rows"], rates = compare_actors(
                    f"{FEATURES}-{'-'.join(map(str, HIDDEN))}-{CLASSES} MLP (batches of "
                    f"{batch_rows(config)} rows)", args.rounds, config, dataset, rows, ["x"], "y")
                floor = idle_seconds(args.rounds, dataset, rows, batch_rows(config))
                print(f"    the same job with actors that score nothing: {floor[1]:.2f} s on 1 "
                      f"actor, {floor[3]:.2f} s on 3 (Ray Data's own cost; the MLP job took "
                      f"{rows / rates[1]:.2f} s and {rows / rates[3]:.2f} s)",
                      flush=True)
                del dataset
            if minilm is not None:
                inputs = [node["node"] for node in minilm["graph"][0]["input"]]
                dataset = ray.data.range(args.minilm_rows, override_num_blocks=24).map_batches(
                    make_tokens(inputs), batch_format="numpy").materialize()
                ratios["MiniLM-L6"], _ = compare_actors(
                    f"MiniLM-L6, {TOKENS} tokens a row (batches of {MINILM_BATCH} rows)",
                    args.rounds, minilm, dataset, args.minilm_rows, inputs, "embedding",
                    MINILM_BATCH)
                del dataset

            apps = {"batched": BATCH, "unbatched": 1}
            limit = 2 * BATCH
            for name, batch in apps.items():
                serve.run(serve_application({"mlp": config}, num_replicas=1, name=name,
                                            max_batch_size=batch, batch_wait_timeout_s=0.002,
                                            max_ongoing_requests=limit,
                                            ray_actor_options={"num_cpus": 1}),
                          name=name, route_prefix=f"/{name}")
            x = np.random.default_rng(3).standard_normal((1, FEATURES)).astype(np.float32)
            body = json.dumps({"inputs": [{"name": "x", "datatype": "FP32",
                                           "shape": [1, FEATURES],
                                           "data": x.reshape(-1).tolist()}]}).encode()
            answers = {name: answer(port, f"/{name}", body) for name in apps}
            assert answers["batched"] == answers["unbatched"], "the deployments answer differently"
            per_client = max(1, args.requests // CLIENTS)
            print(f"Serve: one replica each, max_ongoing_requests {limit} for both, {CLIENTS} "
                  f"client threads, {per_client * CLIENTS} single-row JSON requests per round, "
                  f"{args.rounds} rounds; the MLP, one engine thread", flush=True)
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
            ratios["Serve batched/unbatched"] = ratio
            print("ratios: " + ", ".join(f"{name} {value:.2f}" for name, value in ratios.items()))


if __name__ == "__main__":
    main()

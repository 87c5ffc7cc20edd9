"""The driver of the Ray cluster example (cluster.sh): serves an encrypted model on every node of
the cluster, answers tritonclient through Serve's proxy, scores a Ray Data dataset with it, and
checks every answer against a + b.

The model and its key are read here, on the driver, and reach the nodes through Ray's object
store (the key with ship_key, which no API, dashboard or log of the cluster shows).

    python serve_cluster.py --address=HEAD:PORT --node-ip=IP --serve-host=HOST --serve-port=PORT \
        --nodes=N MODEL KEY_FILE
"""
import argparse
import time

import numpy as np
import ray
import tritonclient.http as triton
from ray import serve

from orlith_tools.ray_serving import score_dataset, serve_application, ship_key


def config_of(model_file):
    node = lambda name: {"node": name, "dtype": "float32", "shape": [None, 3]}  # noqa: E731
    return {"model_dir": model_file, "engine": 1, "device_id": -1, "log_level": 4,
            "aes": {"use": 1},                  # the key comes from ship_key
            "graph": [{"input": [node("a"), node("b")], "output": [node("c")]}]}


def rows_of(batch):
    """Two input columns made from each row's id."""
    ids = batch["id"].astype(np.float32)
    return {"a": np.repeat(ids[:, None], 3, 1), "b": np.full((len(ids), 3), 0.5, np.float32)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True, help="the head's HOST:PORT")
    parser.add_argument("--node-ip", help="this machine's node address, when Ray cannot tell it")
    parser.add_argument("--serve-host", required=True)
    parser.add_argument("--serve-port", type=int, default=8000)
    parser.add_argument("--nodes", type=int, default=1, help="nodes to wait for")
    parser.add_argument("--rows", type=int, default=100_000, help="rows to score")
    parser.add_argument("model")
    parser.add_argument("key_file")
    args = parser.parse_args()

    ray.init(address=args.address, _node_ip_address=args.node_ip, logging_level="WARNING")
    deadline = time.monotonic() + 120
    while sum(node["Alive"] for node in ray.nodes()) < args.nodes:
        if time.monotonic() > deadline:
            raise SystemExit(f"fewer than {args.nodes} nodes joined the cluster")
        time.sleep(0.5)

    # Serve's proxy on the head alone: on one machine, the proxies of several nodes would want
    # the same port.
    serve.start(proxy_location="HeadOnly",
                http_options={"host": args.serve_host, "port": args.serve_port})
    key = ship_key(args.key_file)
    models = {"demo": config_of(args.model)}
    app = serve_application(models, key=key, num_replicas=args.nodes, max_replicas_per_node=1,
                            ray_actor_options={"num_cpus": 0.5},
                            max_batch_size=16, batch_wait_timeout_s=0.002)
    serve.run(app, name="orlith", route_prefix="/")

    client = triton.InferenceServerClient(f"{args.serve_host}:{args.serve_port}")
    rng = np.random.default_rng(1)
    for _ in range(20):
        a, b = (rng.standard_normal((4, 3)).astype(np.float32) for _ in range(2))
        inputs = [triton.InferInput(name, [4, 3], "FP32") for name in "ab"]
        for tensor, values in zip(inputs, (a, b)):
            tensor.set_data_from_numpy(values)
        served = client.infer("demo", inputs).as_numpy("c")
        if not np.array_equal(served, a + b):
            raise SystemExit(f"MISMATCH: served {served} for {a} + {b}")
    client.close()
    replicas = serve.get_deployment_handle("orlith", app_name="orlith")
    nodes = {replicas.replica_report.remote().result(timeout_s=60)["node_id"] for _ in range(30)}
    print(f"served: 20 requests answered a + b by replicas on {len(nodes)} nodes")

    # A batch job: the stage over every row, one engine per actor, an actor on each node.
    dataset = ray.data.range(args.rows).map_batches(rows_of, batch_format="numpy")
    scored = score_dataset(dataset, models["demo"], ["a", "b"], concurrency=args.nodes, key=key)
    count = 0
    for batch in scored.iter_batches(batch_format="numpy", batch_size=None):
        if not np.array_equal(batch["c"], batch["a"] + batch["b"]):
            raise SystemExit("MISMATCH: a scored row is not a + b")
        count += len(batch["c"])
    if count != args.rows:
        raise SystemExit(f"MISMATCH: {count} rows scored of {args.rows}")
    print(f"scored: {count} rows, each c = a + b")

    serve.shutdown()
    ray.shutdown()
    print("verdict: the cluster served and scored the encrypted model exactly")


if __name__ == "__main__":
    main()

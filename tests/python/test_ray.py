"""orlith on a Ray cluster of a head and two worker nodes on this machine, kept on the loopback
address: models shipped to nodes that have no copy of them, Serve replicas spread over the nodes,
killed and replaced under load, autoscaling and batching, and a Ray Data job that loses an actor."""
import asyncio
import base64
import json
import os
import secrets
import shutil
import signal
import threading
import time

import numpy as np
import pytest
import tritonclient.http as triton
from onnx import helper, numpy_helper

import orlith
from support import (ADD_STAGES, aes_section, encrypt_file, encrypt_tree, local_ray_cluster,
                     make_add_model, make_onnx_model, onnx_config, process_once, write_key_file)

# Read by Ray when it is imported: no usage reports, and 127.0.0.1 kept as the node's address
# instead of the machine's outward one.
os.environ.update(RAY_USAGE_STATS_ENABLED="0", RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER="0")
ray = pytest.importorskip("ray")
import ray.data  # noqa: E402
from ray.util.state import list_actors  # noqa: E402

from orlith_tools import serving  # noqa: E402
from orlith_tools.ray_models import ShippedKey, ship_models, unpacked  # noqa: E402
from orlith_tools.ray_serving import (EngineCall, batch_rows, key_runtime_env,  # noqa: E402
                                      run_batch, score_dataset, serve_application, ship_key,
                                      whole_bodies)

WEIGHTS = np.random.default_rng(5).standard_normal((4, 3)).astype(np.float32)
BIAS = np.array([0.5, -1.0, 2.0], np.float32)
LINEAR = [([("x", "float32", [None, 4])], [("y", "float32", [None, 3])])]
NODE_CPUS = 2
APP = "orlith"
# The port of Serve's proxy, chosen when the cluster starts.
SERVE_PORT = [0]


def make_linear_model(path):
    nodes = [helper.make_node("MatMul", ["x", "W"], ["xw"]),
             helper.make_node("Add", ["xw", "B"], ["y"])]
    return make_onnx_model(path, nodes, [("x", np.float32, [None, 4])],
                           [("y", np.float32, [None, 3])],
                           [numpy_helper.from_array(WEIGHTS, "W"),
                            numpy_helper.from_array(BIAS, "B")])


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """Encrypted models; their configurations name no key, which reaches the workers from
    ship_key or through the runtime environment. "plain" holds the same configurations with the
    key, for the library itself in this process."""
    folder = tmp_path_factory.mktemp("models")
    linear = make_linear_model(folder / "linear.onnx")
    add = make_add_model(folder / "add.onnx")
    served = {
        "add": onnx_config(encrypt_file(add, folder / "add.aes"), ADD_STAGES, log_level=0,
                           aes={"use": 1}),
        "linear": onnx_config(encrypt_file(linear, folder / "linear.aes"), LINEAR, log_level=0,
                              aes={"use": 1}),
    }
    return {"key_file": write_key_file(folder / "model.key"), "served": served,
            "plain": {name: dict(c, aes=aes_section()) for name, c in served.items()}}


def driver_copy(models, folder):
    """The served configurations with their files copied into a folder of the driver alone, which
    the test removes once the models are shipped: a worker that read the path would fail."""
    folder.mkdir()
    copies = {}
    for name, config in models["served"].items():
        target = folder / os.path.basename(config["model_dir"])
        shutil.copy(config["model_dir"], target)
        copies[name] = dict(config, model_dir=str(target))
    return copies


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A head and two worker nodes; Serve's proxy runs on the head."""
    with local_ray_cluster(tmp_path_factory.mktemp("ray"), workers=2, cpus=NODE_CPUS) as (made,
                                                                                       port):
        SERVE_PORT[0] = port
        yield made


def node_ids():
    return {n["NodeID"] for n in ray.nodes() if n["Alive"]}


def proxy_client():
    return triton.InferenceServerClient(f"127.0.0.1:{SERVE_PORT[0]}", network_timeout=120)


def replica_actors():
    return [a for a in list_actors(filters=[("state", "=", "ALIVE")], limit=1000)
            if a.class_name == f"ServeReplica:{APP}:{APP}"]


def replica_states():
    from ray import serve
    return serve.status().applications[APP].deployments[APP].replica_states


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {seconds} s: {what}")
        time.sleep(0.2)


def infer_linear(client, x):
    tensor = triton.InferInput("x", list(x.shape), "FP32")
    tensor.set_data_from_numpy(x, binary_data=True)
    return client.infer("linear", [tensor]).as_numpy("y")


def bounded_load(requests, clients, stop=None, on_answer=None, retries=30):
    """Sends requests [(x, expected)] from `clients` threads, each with its own client; a failed
    request is retried (a replica may just have died). Returns (wrong answers, failures left,
    retries made)."""
    wrong, failed, retried = [], [], [0]
    lock = threading.Lock()

    def work(share):
        client = proxy_client()
        try:
            for x, expected in share:
                if stop is not None and stop.is_set():
                    return
                for attempt in range(retries):
                    try:
                        y = infer_linear(client, x)
                    except Exception:
                        with lock:
                            retried[0] += 1
                        time.sleep(0.1)
                        continue
                    if not np.array_equal(y, expected):
                        with lock:
                            wrong.append((x, y))
                    if on_answer is not None:
                        on_answer()
                    break
                else:
                    with lock:
                        failed.append(x)
        finally:
            client.close()

    threads = [threading.Thread(target=work, args=(requests[i::clients],)) for i in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "the load did not end"
    return wrong, failed, retried[0]


def linear_requests(models, count, seed):
    """count requests of 1 to 8 rows, each with the answer of the library in this process."""
    rng = np.random.default_rng(seed)
    handle = orlith.sdk_new(models["plain"]["linear"])
    try:
        requests = []
        for _ in range(count):
            x = rng.standard_normal((int(rng.integers(1, 9)), 4)).astype(np.float32)
            status, (y,) = orlith.sdk_process(handle, 0, x)
            assert status == 0
            requests.append((x, y))
        return requests
    finally:
        orlith.sdk_delete(handle)


# ---- models shipped to the nodes --------------------------------------------------------------

def saved_model_tree(root):
    (root / "variables").mkdir(parents=True)
    (root / "saved_model.pb").write_bytes(b"graph" * 100)
    (root / "variables" / "variables.index").write_bytes(b"index")
    (root / "variables" / "variables.data-00000-of-00001").write_bytes(bytes(range(256)) * 64)
    return root


def checkpoint_prefix(folder):
    folder.mkdir()
    for ending in (".meta", ".index", ".data-00000-of-00001"):
        (folder / f"model.ckpt{ending}").write_bytes(ending.encode() * 50)
    (folder / "other.txt").write_bytes(b"not of the checkpoint")
    return folder / "model.ckpt"


@ray.remote(num_cpus=0)
def unpack_on_a_node(models, shipped):
    """What a worker sees of shipped models: each file's mode and contents below model_dir, the
    private folder's mode, and whether anything is left once the block ends."""
    seen = {}
    with unpacked(models, shipped) as placed:
        for name, config in placed.items():
            path = config["model_dir"]
            top = os.path.dirname(os.path.dirname(path))
            files = {}
            root = path if os.path.isdir(path) else os.path.dirname(path)
            for folder, _, names in os.walk(root):
                for file_name in names:
                    full = os.path.join(folder, file_name)
                    files[os.path.relpath(full, root)] = (os.stat(full).st_mode & 0o777,
                                                          open(full, "rb").read())
            seen[name] = {"model_dir": path, "files": files, "folder_mode":
                          os.stat(top).st_mode & 0o777, "top": top}
    return seen, {name: os.path.exists(s["top"]) for name, s in seen.items()}


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["file", "saved model folder", "checkpoint prefix"])
def test_shipped_models_reach_a_private_folder_of_another_node(cluster, tmp_path, kind):
    source = tmp_path / "driver"
    source.mkdir()
    if kind == "file":
        (source / "model.aes").write_bytes(secrets.token_bytes(5000))
        model_dir, wanted = source / "model.aes", {"model.aes"}
    elif kind == "saved model folder":
        model_dir = encrypt_tree(saved_model_tree(tmp_path / "plain"), source / "model")
        wanted = {"saved_model.pb", "variables/variables.index",
                  "variables/variables.data-00000-of-00001"}
    else:
        model_dir = checkpoint_prefix(source / "ckpt")
        wanted = {"model.ckpt.meta", "model.ckpt.index", "model.ckpt.data-00000-of-00001"}
    models = {"m": {"model_dir": str(model_dir), "engine": 1}}
    shipped = ship_models(models)
    originals = {}
    root = model_dir if os.path.isdir(model_dir) else os.path.dirname(model_dir)
    for name in wanted:
        originals[name] = open(os.path.join(root, name), "rb").read()
    shutil.rmtree(source)

    head = ray.get_runtime_context().get_node_id()
    worker = next(iter(node_ids() - {head}))
    from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy
    seen, left = ray.get(unpack_on_a_node.options(
        scheduling_strategy=NodeAffinitySchedulingStrategy(worker, soft=False)).remote(
            models, shipped), timeout=60)
    got = seen["m"]
    assert os.path.basename(got["model_dir"]) == os.path.basename(model_dir)
    assert not got["model_dir"].startswith(str(tmp_path))
    assert got["folder_mode"] == 0o700
    assert {name: mode for name, (mode, _) in got["files"].items()} == dict.fromkeys(wanted, 0o600)
    assert {name: data for name, (_, data) in got["files"].items()} == originals
    assert left == {"m": False}


def test_a_model_path_that_is_missing_or_not_a_file_is_refused(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    with pytest.raises(serving.ServingError, match="no such file, folder or checkpoint"):
        ship_models({"m": {"model_dir": str(tmp_path / "nothing")}})
    with pytest.raises(serving.ServingError, match="not a regular file"):
        ship_models({"m": {"model_dir": str(tmp_path / "fifo")}})
    with pytest.raises(serving.ServingError, match="no model_dir"):
        ship_models({"m": {"engine": 1}})


# ---- Serve over three nodes -------------------------------------------------------------------

@pytest.mark.slow
class TestThreeReplicas:
    """Three replicas, one a node, of models that only the driver's folder held."""

    @pytest.fixture(scope="class")
    def replicas(self, cluster, models, tmp_path_factory):
        from ray import serve
        served = driver_copy(models, tmp_path_factory.mktemp("driver") / "models")
        # The key travels as the models do: a replica that replaces a killed one fetches both.
        app = serve_application(served, num_replicas=3, max_replicas_per_node=1,
                                ray_actor_options={"num_cpus": 0.5}, name=APP,
                                key=ship_key(models["key_file"]))
        shutil.rmtree(os.path.dirname(served["add"]["model_dir"]))
        serve.run(app, name=APP, route_prefix="/")
        try:
            yield serve.get_deployment_handle(APP, app_name=APP)
        finally:
            serve.delete(APP)

    def test_replicas_on_distinct_nodes_answer_as_the_library(self, replicas, models):
        assert replica_states() == {"RUNNING": 3}
        assert {a.node_id for a in replica_actors()} == node_ids()
        reports = {}
        for _ in range(60):
            report = replicas.replica_report.remote().result(timeout_s=60)
            reports[report["pid"]] = report
        assert {r["node_id"] for r in reports.values()} == node_ids()

        client = proxy_client()
        assert client.is_server_ready() and client.is_model_ready("linear")
        assert client.get_model_metadata("linear")["inputs"] == [
            {"name": "x", "datatype": "FP32", "shape": [-1, 4]}]
        rng = np.random.default_rng(2)
        for binary in (True, False) * 3:
            a, b = (rng.standard_normal((16, 3)).astype(np.float32) for _ in range(2))
            inputs = [triton.InferInput(n, [16, 3], "FP32") for n in "ab"]
            for tensor, values in zip(inputs, (a, b)):
                tensor.set_data_from_numpy(values, binary_data=binary)
            result = client.infer("add", inputs,
                                  outputs=[triton.InferRequestedOutput("c", binary_data=binary)])
            assert np.array_equal(result.as_numpy("c"),
                                  process_once(models["plain"]["add"], 0, a, b)[0])
        with pytest.raises(triton.InferenceServerException, match="unknown model"):
            client.infer("nothing", inputs)
        client.close()

    def test_a_killed_replica_is_replaced_and_no_answer_is_wrong(self, replicas, models):
        requests = linear_requests(models, 2000, seed=11)
        before = {a.pid for a in replica_actors()}
        answered = [0]
        killed = []
        lock = threading.Lock()

        def kill_one_replica():
            with lock:
                answered[0] += 1
                if answered[0] == 300:
                    victim = sorted(before)[0]
                    os.kill(victim, signal.SIGKILL)
                    killed.append(victim)

        wrong, failed, retried = bounded_load(requests, clients=8, on_answer=kill_one_replica)
        assert killed and not wrong and not failed
        wait_for(lambda: replica_states() == {"RUNNING": 3} and len(replica_actors()) == 3, 90,
                 "three running replicas again")
        after = {a.pid for a in replica_actors()}
        assert killed[0] not in after and len(after - before) == 1
        assert {a.node_id for a in replica_actors()} == node_ids()
        client = proxy_client()
        x, expected = requests[0]
        assert np.array_equal(infer_linear(client, x), expected)
        client.close()


# ---- autoscaling and batching -----------------------------------------------------------------

@pytest.mark.slow
def test_replicas_follow_the_load_and_batch_concurrent_requests(cluster, models):
    from ray import serve
    scaling = {"min_replicas": 1, "max_replicas": 3, "target_ongoing_requests": 1,
               "upscale_delay_s": 0, "downscale_delay_s": 2, "look_back_period_s": 1,
               "metrics_interval_s": 0.2}
    app = serve_application(models["served"], autoscaling_config=scaling, max_batch_size=8,
                            batch_wait_timeout_s=0.01, ray_actor_options={"num_cpus": 0.5},
                            name=APP, runtime_env=key_runtime_env(models["key_file"]))
    serve.run(app, name=APP, route_prefix="/")
    try:
        assert replica_states() == {"RUNNING": 1}
        stop = threading.Event()
        most = [1]

        def watch():
            while not stop.is_set():
                most[0] = max(most[0], replica_states().get("RUNNING", 0))
                if most[0] >= 2:
                    stop.set()
                time.sleep(0.2)

        watcher = threading.Thread(target=watch)
        watcher.start()
        # At most 60 s or 20,000 requests, whichever ends first.
        timer = threading.Timer(60, stop.set)
        timer.start()
        try:
            wrong, failed, _ = bounded_load(linear_requests(models, 20000, seed=3), clients=8,
                                            stop=stop)
        finally:
            stop.set()
            timer.cancel()
            watcher.join()
        assert most[0] >= 2 and not wrong and not failed
        # The batchers of the replicas that served the load ran fewer batches than requests.
        handle = serve.get_deployment_handle(APP, app_name=APP)
        reports = {}
        for _ in range(30):
            report = handle.replica_report.remote().result(timeout_s=60)
            reports[report["pid"]] = report
        requests = sum(r["requests"] for r in reports.values())
        assert requests > sum(r["batches"] for r in reports.values()) > 0

        wait_for(lambda: replica_states() == {"RUNNING": 1}, 90, "back to one replica")
    finally:
        serve.delete(APP)


TABLE = np.arange(20, dtype=np.float32).reshape(10, 2)


@pytest.fixture
def served_models(models, tmp_path):
    """Engines of this process: "add" and "linear", "lookup" (rows of a table by index; an index
    outside it fails the call) and "mean" (the mean over the rows: no row of its own)."""
    lookup = make_onnx_model(tmp_path / "lookup.onnx",
                             [helper.make_node("Gather", ["t", "i"], ["y"])],
                             [("i", np.int64, [None])], [("y", np.float32, [None, 2])],
                             [numpy_helper.from_array(TABLE, "t")])
    mean = make_onnx_model(tmp_path / "mean.onnx",
                           [helper.make_node("ReduceMean", ["a"], ["m"], axes=[0], keepdims=1)],
                           [("a", np.float32, [None, 3])], [("m", np.float32, [1, 3])])
    configs = dict(models["plain"],
                   lookup=onnx_config(lookup, [([("i", "int64", [None])],
                                                [("y", "float32", [None, 2])])], log_level=0),
                   mean=onnx_config(mean, [([("a", "float32", [None, 3])],
                                            [("m", "float32", [1, 3])])], log_level=0))
    created = {}
    try:
        for name, config in configs.items():
            created[name] = serving.ServedModel.create(name, config)
        yield created, configs
    finally:
        for model in created.values():
            model.delete()


def test_a_batch_runs_compatible_calls_together_and_keeps_each_answer_its_own(served_models):
    engines, configs = served_models
    rng = np.random.default_rng(8)

    def rows(n, width):
        return rng.standard_normal((n, width)).astype(np.float32)

    # (call, whether it fails)
    cases = [(EngineCall(engines["linear"], 0, [rows(3, 4)]), False),
             (EngineCall(engines["add"], 0, [rows(2, 3), rows(2, 3)]), False),
             (EngineCall(engines["linear"], 0, [rows(1, 4)]), False),
             (EngineCall(engines["linear"], 0, [rows(0, 4)]), False),
             (EngineCall(engines["add"], 0, [rows(5, 3), rows(5, 3)]), False),
             # Inputs that disagree on their rows cannot join a batch: alone, the engine refuses.
             (EngineCall(engines["add"], 0, [rows(2, 3), rows(3, 3)]), True),
             # One bad index fails the batch's engine call: its neighbours still get theirs.
             (EngineCall(engines["lookup"], 0, [np.array([1, 2, 3])]), False),
             (EngineCall(engines["lookup"], 0, [np.array([4, 99])]), True),
             (EngineCall(engines["lookup"], 0, [np.array([9])]), False),
             # Outputs that are not one row per input row: each call runs alone.
             (EngineCall(engines["mean"], 0, [rows(3, 3)]), False),
             (EngineCall(engines["mean"], 0, [rows(2, 3)]), False)]
    answers = asyncio.run(run_batch([call for call, _ in cases]))
    for (call, fails), answer in zip(cases, answers):
        if fails:
            assert isinstance(answer, serving.RequestError)
            continue
        expected = process_once(configs[call.model.name], 0, *call.inputs)
        assert len(answer) == len(expected)
        assert all(np.array_equal(a, e) for a, e in zip(answer, expected))


def http_scope(path, body, declared=True):
    """A POST of body to path, its length declared or (chunked) not."""
    length = [(b"content-length", str(len(body)).encode())] if declared else []
    return {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "POST",
            "scheme": "http", "path": path, "raw_path": path.encode(), "query_string": b"",
            "root_path": "", "client": ("127.0.0.1", 1), "server": ("127.0.0.1", 80),
            "headers": [(b"content-type", b"application/json"), *length]}


async def call_app(app, path, messages, gate=None):
    """The status and body of app's answer to a request whose body comes as messages (after
    gate, when given), as Serve's proxy hands it to a replica."""
    pending = list(messages)
    sent = []

    async def receive():
        if gate is not None:
            await gate.wait()
        if pending:
            return pending.pop(0)
        await asyncio.Event().wait()  # a request that has no more: the client stays connected

    async def send(message):
        sent.append(message)

    body = b"".join(m.get("body", b"") for m in messages)
    await app(http_scope(path, body), receive, send)
    status = next(m["status"] for m in sent if m["type"] == "http.response.start")
    return status, b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body")


# (the body's parts as they come, the limit, whether its length is declared, parts received
# before the application starts, messages the application gets)
@pytest.mark.parametrize("parts, limit, declared, taken, given", [
    ([b"ab", b"cd", b"ef"], 100, True, 3, 1),      # received whole, handed over as one
    ([b"ab", b"cd", b"ef"], 3, True, 0, 3),        # declared larger than the limit: as it comes
    ([b"ab", b"cd", b"ef"], 3, False, 2, 3),       # found larger: the rest as it comes
    ([b"abcdef"], 100, False, 1, 1),
    ([b""], 100, True, 1, 1),                      # a request without a body
])
def test_a_replica_hands_its_application_the_request_body_received_first(parts, limit, declared,
                                                                          taken, given):
    pending = [{"type": "http.request", "body": part, "more_body": i < len(parts) - 1}
               for i, part in enumerate(parts)]
    seen = {}

    async def application(scope, receive, send):
        seen["taken before"] = len(parts) - len(pending)
        messages = [await receive()]
        while messages[-1].get("more_body"):
            messages.append(await receive())
        seen["messages"] = messages
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b""})

    async def receive():
        return pending.pop(0)

    async def send(message):
        pass

    asyncio.run(whole_bodies(application, limit)(http_scope("/", b"".join(parts), declared),
                                                 receive, send))
    assert seen["taken before"] == taken
    assert len(seen["messages"]) == given
    assert b"".join(m["body"] for m in seen["messages"]) == b"".join(parts)
    assert not seen["messages"][-1]["more_body"]


def test_a_replica_does_not_hold_a_batch_for_a_request_whose_body_has_not_come(models):
    """Serve's proxy sends a request's body to the replica after the request itself. A batch
    must not wait for the engine call of a request that is still waiting for its body: it runs
    without it, however long the batcher may wait for company."""
    # One engine: busy with the first call, it leaves none idle to take the late one.
    linear = dict(models["plain"]["linear"], serving={"instances": 1})
    config = serving.with_batcher(linear, 16, 8_000_000)
    repository = serving.ModelRepository({"linear": config})
    app = whole_bodies(serving.create_app(repository))
    x = np.arange(4, dtype=np.float32).reshape(1, 4)
    body = json.dumps({"inputs": [{"name": "x", "datatype": "FP32", "shape": [1, 4],
                                   "data": x.reshape(-1).tolist()}]}).encode()
    message = [{"type": "http.request", "body": body, "more_body": False}]
    path = "/v2/models/linear/infer"

    async def scenario():
        gate = asyncio.Event()
        late = asyncio.create_task(call_app(app, path, message, gate))
        await asyncio.sleep(0.1)  # the late request has begun; its body has not come
        try:
            first = await asyncio.wait_for(call_app(app, path, message), timeout=4)
        finally:
            gate.set()
        return first, await late

    try:
        answers = asyncio.run(scenario())
    finally:
        repository.close()
    expected = x @ WEIGHTS + BIAS
    for status, answer in answers:
        assert status == 200, answer
        data = json.loads(answer)["outputs"][0]["data"]
        assert np.allclose(np.array(data, np.float32).reshape(1, 3), expected)


# ---- Ray Data over three nodes ----------------------------------------------------------------

def make_features():
    """Deterministic features of each row's id; made inside a function, so that Ray ships the
    function itself to its workers rather than a reference to this test module."""
    def features(batch):
        ids = batch["id"].astype(np.float64)
        x = np.stack([np.sin(ids * 0.001), np.cos(ids * 0.0003), (ids % 97) / 97.0,
                      np.sqrt(ids)], 1)
        return {"id": batch["id"], "x": x.astype(np.float32)}
    return features


def scorer_actors():
    return [a for a in list_actors(filters=[("state", "=", "ALIVE")], limit=1000)
            if "EngineScorer" in a.class_name]


@pytest.mark.slow
def test_data_job_over_three_nodes_scores_each_row_once_despite_a_killed_actor(cluster, models,
                                                                              tmp_path):
    rows = 200_000
    features = make_features()
    served = driver_copy(models, tmp_path / "driver")
    dataset = ray.data.range(rows, override_num_blocks=40).map_batches(features,
                                                                       batch_format="numpy")
    scored = score_dataset(dataset, served["linear"], ["x"], concurrency=3, batch_size=2000,
                           key=ship_key(models["key_file"]))
    shutil.rmtree(tmp_path / "driver")

    ids, ys, killed, nodes = [], [], [], set()
    for batch in scored.iter_batches(batch_format="numpy", batch_size=None):
        ids.append(batch["id"])
        ys.append(batch["y"])
        if not killed and sum(map(len, ids)) >= rows // 5:
            actors = scorer_actors()
            nodes = {a.node_id for a in actors}
            os.kill(actors[0].pid, signal.SIGKILL)
            killed.append(actors[0].pid)
    assert killed and nodes == node_ids()
    ids, ys = np.concatenate(ids), np.concatenate(ys)
    order = np.argsort(ids)
    assert np.array_equal(ids[order], np.arange(rows))

    x = features({"id": np.arange(rows)})["x"]
    handle = orlith.sdk_new(models["plain"]["linear"])
    try:
        expected = np.concatenate([orlith.sdk_process(handle, 0, x[i:i + 1000])[1][0]
                                   for i in range(0, rows, 1000)])
    finally:
        orlith.sdk_delete(handle)
    assert np.array_equal(ys[order], expected)


# ---- keys the cluster never shows --------------------------------------------------------------

def key_forms(key, iv):
    """Each way that a key or its IV could be written out: hex in either case, base64 (of each
    alone, and of the pair as $ORLITH_KEY's bytes would be), the raw bytes and their repr."""
    forms = {}
    for part, raw in (("key", key), ("iv", iv)):
        forms[f"{part} in hex"] = raw.hex().encode()
        forms[f"{part} in HEX"] = raw.hex().upper().encode()
        # 15 bytes make 20 digits that do not depend on what follows them.
        forms[f"{part} in base64"] = base64.b64encode(raw)[:20]
        forms[f"{part} in urlsafe base64"] = base64.urlsafe_b64encode(raw)[:20]
        forms[f"{part} raw"] = raw
        forms[f"{part} as a repr"] = repr(raw)[2:-1].encode()
    forms["key and iv in base64"] = base64.b64encode(key + iv)
    return forms


def cluster_views(cluster):
    """What the cluster shows of itself, as bytes by where it is shown: Serve's instance details
    (the dashboard's Serve API), the job submission API, Ray's job, actor and task state, and
    every file of every node's session logs."""
    from ray.dashboard.modules.serve.sdk import ServeSubmissionClient
    from ray.job_submission import JobSubmissionClient
    from ray.util.state import list_jobs, list_tasks
    dashboard = "http://" + cluster.head_node.address_info["webui_url"]
    views = {"Serve instance details": ServeSubmissionClient(dashboard).get_serve_details(),
             "job submission API": JobSubmissionClient(dashboard).list_jobs(),
             "job state": list_jobs(detail=True),
             "actor state": list_actors(detail=True, limit=10000),
             "task state": list_tasks(detail=True, limit=10000)}
    shown = {name: repr(view).encode() for name, view in views.items()}
    for node in cluster.list_all_nodes():
        logs = node.get_logs_dir_path()
        for folder, _, names in os.walk(logs):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    shown[f"log {path}"] = f.read()
    return shown


@pytest.fixture
def secret(tmp_path):
    """The linear model encrypted with a random key of its own (finding it anywhere means that it
    leaked), its key file, and a configuration whose engines log all they can."""
    key, iv = secrets.token_bytes(16), secrets.token_bytes(16)
    encrypted = encrypt_file(make_linear_model(tmp_path / "linear.onnx"), tmp_path / "linear.aes",
                             key, iv)
    return {"key": key, "iv": iv, "key_file": write_key_file(tmp_path / "model.key", key, iv),
            "config": onnx_config(encrypted, LINEAR, log_level=16, aes={"use": 1})}


KEY_DELIVERIES = {
    "shipped through the object store": lambda secret: {"key": ship_key(secret["key_file"])},
    "a key file on every node": lambda secret: {"key_file": secret["key_file"]},
    "the runtime environment": lambda secret: {"runtime_env": key_runtime_env(secret["key_file"])},
}


@pytest.mark.slow
@pytest.mark.parametrize("delivery", KEY_DELIVERIES)
def test_a_key_reaches_replicas_and_scoring_actors_and_only_a_runtime_environment_shows_it(
        cluster, secret, delivery):
    from ray import serve
    given = KEY_DELIVERIES[delivery](secret)
    app = serve_application({"linear": secret["config"]}, num_replicas=2, name=APP,
                            ray_actor_options={"num_cpus": 0.5}, **given)
    serve.run(app, name=APP, route_prefix="/")
    try:
        plain = dict(secret["config"], aes=aes_section(secret["key"], secret["iv"]), log_level=0)
        x = np.random.default_rng(4).standard_normal((5, 4)).astype(np.float32)
        client = proxy_client()
        assert np.array_equal(infer_linear(client, x), process_once(plain, 0, x)[0])
        client.close()
        rows = ray.data.from_numpy(x).rename_columns({"data": "x"})
        scored = score_dataset(rows, secret["config"], ["x"], concurrency=1, **given).take_all()
        assert np.array_equal(np.stack([row["y"] for row in scored]), process_once(plain, 0, x)[0])
        shown = cluster_views(cluster)
    finally:
        serve.delete(APP)
    leaks = sorted(f"{form} in {view}" for view, data in shown.items()
                   for form, text in key_forms(secret["key"], secret["iv"]).items() if text in data)
    if delivery == "the runtime environment":
        # What the documentation warns of: anyone who reaches the dashboard reads the key.
        assert any("Serve instance details" in leak for leak in leaks), leaks
    else:
        assert leaks == []


# ---- failures that name their cause -----------------------------------------------------------

def other_key(secret, tmp_path):
    return {"key": ship_key(write_key_file(tmp_path / "other.key", secrets.token_bytes(16),
                                           secrets.token_bytes(16)))}


# (what fails, the configuration's change, how the key is given, the cause that must be named)
CREATION_FAILURES = {
    "a wrong key, engines silent": ({"log_level": -1}, other_key, "aes decode failed"),
    "a file that is not sealed, plain log": (
        {"log_level": 0, "aes": {"use": 1, "sealed": 1}},
        lambda secret, _: {"key": ship_key(secret["key_file"])},
        "is not sealed, and the aes section accepts only sealed models"),
    "an engine kind that does not exist": (
        {"log_level": 0, "engine": 9}, lambda secret, _: {"key": ship_key(secret["key_file"])},
        "engine_type 9 no support"),
    "a key file missing on the nodes": (
        {"log_level": 0}, lambda _, tmp_path: {"key_file": str(tmp_path / "nowhere.key")},
        "nowhere.key: No such file or directory"),
}


@pytest.mark.slow
@pytest.mark.parametrize("failure", CREATION_FAILURES)
def test_a_deployment_and_a_scoring_job_that_cannot_make_engines_say_why(cluster, secret,
                                                                         tmp_path, failure):
    from ray import serve
    change, key, cause = CREATION_FAILURES[failure]
    config = dict(secret["config"], **change)
    given = key(secret, tmp_path)
    app = serve_application({"linear": config}, num_replicas=1, name=APP,
                            ray_actor_options={"num_cpus": 0.5}, **given)
    try:
        with pytest.raises(Exception):
            serve.run(app, name=APP, route_prefix="/")
        status = serve.status().applications[APP]
        assert status.status == "DEPLOY_FAILED"
        assert cause in status.deployments[APP].message
    finally:
        serve.delete(APP)
    rows = ray.data.from_numpy(np.zeros((4, 4), np.float32)).rename_columns({"data": "x"})
    with pytest.raises(Exception) as raised:
        score_dataset(rows, config, ["x"], concurrency=1, **given).materialize()
    assert cause in str(raised.value)


def node_of(dtype, shape):
    return {"node": "x", "dtype": dtype, "shape": shape}


@pytest.mark.parametrize("inputs, rows", [
    ([node_of("float32", [None, 256])], 16384),                 # 1 KiB a row: 16 MiB
    ([node_of("int64", [None, 128])] * 3, 5461),                # token ids, masks and types
    ([node_of("float32", [None])], 65536),                      # the most rows a batch takes
    ([node_of("float64", [None, 1 << 20])], 64),                # the fewest
    ([node_of("int64", [None, None])], 4096),                   # a row's size is not known
    ([node_of("string", [None])], 4096),                        # texts for fastText
])
def test_scoring_batches_hold_a_few_mebibytes_of_inputs(inputs, rows):
    assert batch_rows({"graph": [{"input": inputs, "output": []}]}) == rows


def test_keys_stay_out_of_the_arguments(models):
    """A configuration holding its key is refused before anything is sent to a worker."""
    with_key = models["plain"]["add"]
    with pytest.raises(serving.ServingError, match="holds a key"):
        serve_application({"add": with_key})
    with pytest.raises(serving.ServingError, match="holds a key"):
        score_dataset(None, with_key, ["a", "b"])


@pytest.mark.parametrize("make, message", [
    (lambda m: serve_application(m, num_replicas=2, autoscaling_config={"max_replicas": 3}),
     "not both"),
    (lambda m: serve_application(m, max_batch_size=0), "max_batch_size"),
    (lambda m: serve_application(m, key_file="model.key", key=ShippedKey(None)), "not both"),
    (lambda m: score_dataset(None, m["add"], ["a", "b"], key="model.key"), "ship_key"),
    (lambda m: score_dataset(None, m["add"], ["a", "b"], concurrency=(3, 1)), r"\(min, max\)"),
])
def test_settings_that_contradict_each_other_are_refused(models, make, message):
    with pytest.raises(serving.ServingError, match=message):
        make(models["served"])

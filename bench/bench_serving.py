"""A bounded load run over loopback: `orlith serve` against a minimal FastAPI app that calls
onnxruntime directly (the baseline) and, where their environments can be made, KServe, MLServer
and Triton (through PyTriton) serving the same model with onnxruntime, under the same requests;
in the gRPC row also a bare grpc.aio server that answers with a fixed reply, the floor of a
Python gRPC server.

    python bench/bench_serving.py [--rounds R] [--no-peers] [--peers kserve,mlserver,triton] ...

The model is a 64-256-10 network (MatMul, Relu, MatMul). Each table row is one load: a batch size,
a number of concurrent clients (each with its own connection, spread over client processes so the
client side is never the bottleneck) and a wire format: JSON, the binary tensor extension over
HTTP, or gRPC. Within a row every server takes its turn, round after round in a rotating order, so
that the machine's noise hits all alike; every round sends a fixed number of requests, so the run
ends by itself. Each figure is the median over the rounds; a ratio is the median of the per-round
ratios (throughput: higher is better; p99 latency: lower is better). orlith runs with its batcher
on (the model's "serving" section) and off, each in one process and with --workers; KServe and
MLServer likewise in one process and with as many workers (KServe's `workers`, MLServer's
`parallel_workers`), and each kind is held to its own kind. Triton runs in one process with one
model instance and its dynamic batcher set as orlith's (max batch size, queue delay); every row
holds orlith's single-process cells to it, and Triton with as many model instances as orlith has
workers holds the multi-process cells, each with its batcher set alike (on, or off). Every
server's answer is checked against onnxruntime's before its rows are timed (the bare gRPC
server's fixed reply excepted).

With --model minilm the servers are orlith and Triton serving all-MiniLM-L6-v2 from the hub
(one row of 16 tokens a request), at 1, 8 and 64 clients in every wire format. With
--orlith-variants, orlith runs once per set of extra `orlith serve` arguments, every variant in
every row. Only the servers that some row measures are started.
"""
import argparse
import http.client
import itertools
import json
import multiprocessing
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional

import numpy as np

FEATURES, HIDDEN, CLASSES = 64, 256, 10
MINILM, MINILM_FILE, TOKENS = "Xenova/all-MiniLM-L6-v2", "onnx/model.onnx", 16
HERE = os.path.dirname(os.path.abspath(__file__))
GRPC_METHOD = "/inference.GRPCInferenceService/ModelInfer"
HEADER_LENGTH = "Inference-Header-Content-Length"
CLIENT_PROCESSES = 8

BASELINE = r'''
import json, sys
import numpy as np, onnxruntime as ort, uvicorn
from fastapi import FastAPI, Request, Response
from starlette.concurrency import run_in_threadpool

options = ort.SessionOptions()
options.intra_op_num_threads = int(sys.argv[3])
session = ort.InferenceSession(sys.argv[1], options, providers=["CPUExecutionProvider"])
app = FastAPI()

@app.get("/v2/models/{name}/ready")
async def ready(name: str):
    return {}

@app.post("/v2/models/{name}/infer")
async def infer(name: str, request: Request):
    body = await request.body()
    header_length = request.headers.get("inference-header-content-length")
    if header_length is None:
        request_json, raw = json.loads(body), None
    else:
        request_json, raw = json.loads(body[:int(header_length)]), body[int(header_length):]
    feeds, offset = {}, 0
    for t in request_json["inputs"]:
        if raw is None:
            feeds[t["name"]] = np.asarray(t["data"], np.float32).reshape(t["shape"])
        else:
            size = t["parameters"]["binary_data_size"]
            feeds[t["name"]] = np.frombuffer(raw[offset:offset + size],
                                             np.float32).reshape(t["shape"])
            offset += size
    outputs = await run_in_threadpool(session.run, None, feeds)
    names = [o.name for o in session.get_outputs()]
    if raw is None:
        answer = {"model_name": name, "outputs": [
            {"name": n, "datatype": "FP32", "shape": list(v.shape), "data": v.reshape(-1).tolist()}
            for n, v in zip(names, outputs)]}
        return Response(json.dumps(answer, separators=(",", ":")), media_type="application/json")
    header = json.dumps({"model_name": name, "outputs": [
        {"name": n, "datatype": "FP32", "shape": list(v.shape),
         "parameters": {"binary_data_size": v.nbytes}} for n, v in zip(names, outputs)]}).encode()
    return Response(header + b"".join(v.tobytes() for v in outputs),
                    media_type="application/octet-stream",
                    headers={"Inference-Header-Content-Length": str(len(header))})

uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[2]), log_level="warning", access_log=False)
'''


# ---- the model and the requests -----------------------------------------------------------------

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


WIRE_TYPES = {np.dtype(np.float32): "FP32", np.dtype(np.int64): "INT64"}
ORLITH_TYPES = {np.dtype(np.float32): "float32", np.dtype(np.int64): "int64"}


@dataclass
class BenchModel:
    """A model that every server of a run serves under one name: its file, its inputs (name,
    dtype, shape of one row), the output whose answers are checked (name, shape of one row;
    float32) and how a batch of its inputs is made."""
    name: str
    path: str
    inputs: List[tuple]
    output: tuple
    make_inputs: Callable[[int], Dict[str, np.ndarray]]
    description: str

    @property
    def infer_path(self):
        return f"/v2/models/{self.name}/infer"

    def graph(self):
        """The model's stage for orlith's configuration."""
        return [{"input": [{"node": name, "dtype": ORLITH_TYPES[np.dtype(dtype)],
                            "shape": [None, *row]} for name, dtype, row in self.inputs],
                 "output": [{"node": self.output[0], "dtype": "float32",
                             "shape": [None, *self.output[1]]}]}]

    def expected(self, feeds, threads):
        """onnxruntime's own answer, its session set as the servers' are."""
        import onnxruntime as ort
        options = ort.SessionOptions()
        options.intra_op_num_threads = threads
        session = ort.InferenceSession(self.path, options, providers=["CPUExecutionProvider"])
        return session.run([self.output[0]], feeds)[0]


def mlp_model(folder):
    path = os.path.join(folder, "mlp.onnx")
    make_model(path)

    def inputs(batch):
        rng = np.random.default_rng(batch)
        return {"x": rng.standard_normal((batch, FEATURES)).astype(np.float32)}

    return BenchModel("mlp", path, [("x", np.float32, [FEATURES])], ("y", [CLASSES]), inputs,
                      f"{FEATURES}-{HIDDEN}-{CLASSES}")


def minilm_model():
    """all-MiniLM-L6-v2 in ONNX, from the hub by name, as it is: three int64 [batch, tokens]
    inputs, the hidden states [batch, tokens, 384]; rows of TOKENS tokens."""
    from huggingface_hub import hf_hub_download
    path = hf_hub_download(MINILM, MINILM_FILE)

    def inputs(batch):
        ids = np.random.default_rng(batch).integers(1000, 30000, (batch, TOKENS), np.int64)
        ids[:, 0], ids[:, -1] = 101, 102  # [CLS] ... [SEP]
        return {"input_ids": ids, "attention_mask": np.ones_like(ids),
                "token_type_ids": np.zeros_like(ids)}

    names = ("input_ids", "attention_mask", "token_type_ids")
    return BenchModel("minilm", path, [(name, np.int64, [None]) for name in names],
                      ("last_hidden_state", [None, 384]), inputs,
                      f"{MINILM} ({MINILM_FILE}), {TOKENS} tokens a row")


@dataclass
class Payload:
    """One request as it goes on the wire, built once and sent as often as a round asks."""
    kind: str  # "json", "binary" or "grpc"
    body: bytes
    headers: Dict[str, str] = field(default_factory=dict)
    path: str = ""  # of an HTTP request
    output: str = ""  # the output checked


def make_payload(kind, model, feeds):
    """The request of model's inputs `feeds` (name -> array) in a wire format."""
    def tensor(name, x):
        return {"name": name, "datatype": WIRE_TYPES[x.dtype], "shape": list(x.shape)}

    output = model.output[0]
    if kind == "json":
        body = json.dumps({"inputs": [{**tensor(name, x), "data": x.reshape(-1).tolist()}
                                      for name, x in feeds.items()]}).encode()
        return Payload(kind, body, {"Content-Type": "application/json"}, model.infer_path,
                       output)
    if kind == "binary":
        header = json.dumps({
            "inputs": [{**tensor(name, x), "parameters": {"binary_data_size": x.nbytes}}
                       for name, x in feeds.items()],
            "outputs": [{"name": output, "parameters": {"binary_data": True}}]}).encode()
        body = header + b"".join(x.tobytes() for x in feeds.values())
        return Payload(kind, body, {HEADER_LENGTH: str(len(header)),
                                    "Content-Type": "application/octet-stream"},
                       model.infer_path, output)
    from tritonclient.grpc import service_pb2
    request = service_pb2.ModelInferRequest(model_name=model.name)
    for name, x in feeds.items():
        request.inputs.add(**tensor(name, x))
        request.raw_input_contents.append(x.tobytes())
    return Payload(kind, request.SerializeToString(), output=output)


def decode_answer(kind, status, header_length, body, output):
    """The output `output` (float32) of one answer, flat; header_length is the value of
    Inference-Header-Content-Length, or None."""
    if kind == "grpc":
        from tritonclient.grpc import service_pb2
        answer = service_pb2.ModelInferResponse.FromString(body)
        (index,) = [i for i, o in enumerate(answer.outputs) if o.name == output]
        if answer.raw_output_contents:
            return np.frombuffer(answer.raw_output_contents[index], np.float32)
        return np.asarray(answer.outputs[index].contents.fp32_contents, np.float32)
    if status != 200:
        raise RuntimeError(f"status {status}: {body[:300]!r}")
    length = header_length
    header = json.loads(body if length is None else body[:int(length)])
    offset = int(length or 0)
    for answer in header["outputs"]:
        if answer["name"] == output:
            if "data" in answer:
                return np.asarray(answer["data"], np.float32).reshape(-1)
            size = answer["parameters"]["binary_data_size"]
            return np.frombuffer(body[offset:offset + size], np.float32)
        offset += answer.get("parameters", {}).get("binary_data_size", 0)
    raise RuntimeError(f"no output {output} in the answer")


# ---- the load -----------------------------------------------------------------------------------

def run_clients(payload, address, threads, requests_per_thread, start_at):
    """Runs in a client process: `threads` clients, each on its own connection, each sending
    requests_per_thread requests one after the other from start_at (a time.monotonic() value,
    shared by all processes on Linux). Returns (latencies, first start, last end, failures,
    CPU seconds of this process)."""
    import threading
    latencies = [[] for _ in range(threads)]
    spans = [None] * threads
    failures = []

    def http_client(index):
        host, port = address.rsplit(":", 1)
        connection = http.client.HTTPConnection(host, int(port), timeout=120)
        connection.connect()
        wait_until(start_at)
        begin = time.monotonic()
        try:
            for _ in range(requests_per_thread):
                sent = time.perf_counter()
                connection.request("POST", payload.path, payload.body, payload.headers)
                response = connection.getresponse()
                response.read()
                latencies[index].append(time.perf_counter() - sent)
                if response.status != 200:
                    failures.append(response.status)
        finally:
            spans[index] = (begin, time.monotonic())
            connection.close()

    def grpc_client(index):
        import grpc
        # A connection of its own, as every HTTP client has: grpc shares one between the
        # channels of a process unless told otherwise.
        with grpc.insecure_channel(address,
                                   options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
            call = channel.unary_unary(GRPC_METHOD)  # bytes in, bytes out: no client encoding
            grpc.channel_ready_future(channel).result(timeout=60)
            wait_until(start_at)
            begin = time.monotonic()
            try:
                for _ in range(requests_per_thread):
                    sent = time.perf_counter()
                    try:
                        call(payload.body, timeout=120)
                    except grpc.RpcError as error:
                        failures.append(str(error.code()))
                    latencies[index].append(time.perf_counter() - sent)
            finally:
                spans[index] = (begin, time.monotonic())

    target = grpc_client if payload.kind == "grpc" else http_client
    workers = [threading.Thread(target=target, args=(i,)) for i in range(threads)]
    cpu = time.process_time()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    done = [span for span in spans if span is not None]
    return (np.concatenate([np.asarray(l, float) for l in latencies]),
            min(s[0] for s in done), max(s[1] for s in done), failures,
            time.process_time() - cpu)


def wait_until(moment):
    delay = moment - time.monotonic()
    if delay > 0:
        time.sleep(delay)


class LoadGenerator:
    """A pool of client processes; one round spreads the clients over them."""

    def __init__(self, processes=CLIENT_PROCESSES, cpus=None):
        # Spawned, not forked: a forked gRPC runtime is unusable in the child.
        self.processes = processes
        pinned = (os.sched_setaffinity, (0, cpus)) if cpus else (None, ())
        self.pool = multiprocessing.get_context("spawn").Pool(processes, *pinned)

    def close(self):
        self.pool.terminate()
        self.pool.join()

    def round(self, payload, address, clients, requests, server=None):
        """(throughput in requests/s, p50 s, p99 s, server CPU s per request, client CPU s per
        request) of `requests` requests from `clients` concurrent clients."""
        processes = min(self.processes, clients)
        shares = [clients // processes + (i < clients % processes) for i in range(processes)]
        per_client = max(1, requests // clients)
        start_at = time.monotonic() + 0.5  # every process connected and waiting by then
        server_cpu = server.cpu_seconds() if server else 0.0
        results = self.pool.starmap(
            run_clients, [(payload, address, share, per_client, start_at) for share in shares],
            chunksize=1)
        failures = [f for r in results for f in r[3]]
        if failures:
            raise RuntimeError(f"{address}: {len(failures)} failed requests, e.g. {failures[0]}")
        server_cpu = (server.cpu_seconds() if server else 0.0) - server_cpu
        every = np.concatenate([r[0] for r in results])
        elapsed = max(r[2] for r in results) - min(r[1] for r in results)
        return (every.size / elapsed, float(np.percentile(every, 50)),
                float(np.percentile(every, 99)), server_cpu / every.size,
                sum(r[4] for r in results) / every.size)


# ---- the servers --------------------------------------------------------------------------------

def file_stem(name):
    """A cell's name as a file name in the run's folder."""
    return "".join(c if c.isalnum() or c in "-." else "_" for c in name)


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    """One server process under test; `http` and `grpc` are host:port, or None without that
    binding. `formats` lists the wire formats it takes; `model` is the name of the model it
    serves. Every server of a run is pinned to `Server.cpus` (a taskset list) when it is set."""
    cpus: Optional[str] = None

    def __init__(self, name, command, log_path, formats, cwd=None, env=None, model="mlp"):
        self.name, self.formats, self.log_path, self.model = name, formats, log_path, model
        self.http = self.grpc = None
        if self.cpus:
            command = ["taskset", "-c", self.cpus, *command]
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                            cwd=cwd, start_new_session=True, env=env)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def failed(self, what):
        self.stop()
        tail = "\n".join(self.log().splitlines()[-15:])
        return RuntimeError(f"{self.name} {what}:\n{tail}")

    def wait_ready(self, timeout=180):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise self.failed("ended before it was ready")
            try:
                connection = http.client.HTTPConnection(*self.http.rsplit(":", 1), timeout=5)
                connection.request("GET", f"/v2/models/{self.model}/ready")
                if connection.getresponse().status == 200:
                    connection.close()
                    return self
                connection.close()
            except OSError:
                pass
            time.sleep(0.2)
        raise self.failed("was not ready in time")

    def cpu_seconds(self):
        """CPU time used so far by the server's live processes (it leads a session of its own,
        which holds MLServer's inference workers too)."""
        total = 0
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == self.process.pid:  # the session id
                total += int(fields[11]) + int(fields[12])  # user and system ticks
        return total / os.sysconf("SC_CLK_TCK")

    def batcher_figures(self):
        """orlith's own counts, summed over its models: engine calls, rows, queued calls, queue
        wait s, engine s; None for a server without them."""
        if not self.name.startswith("orlith"):
            return None
        connection = http.client.HTTPConnection(*self.http.rsplit(":", 1), timeout=30)
        connection.request("GET", "/metrics")
        text = connection.getresponse().read().decode()
        connection.close()
        names = ["orlith_batch_size_count", "orlith_batch_size_sum",
                 "orlith_queue_duration_seconds_count", "orlith_queue_duration_seconds_sum",
                 "orlith_engine_call_duration_seconds_sum"]
        sums = dict.fromkeys(names, 0.0)
        for line in text.splitlines():
            name = line.partition("{")[0].partition(" ")[0]
            if name in sums:
                sums[name] += float(line.rsplit(" ", 1)[1])
        return [sums[name] for name in names]

    def stop(self):
        if self.process.poll() is None:
            # The whole session: MLServer's inference workers are processes of their own.
            try:
                os.killpg(self.process.pid, 15)
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()
            except ProcessLookupError:
                pass


def start_orlith(name, config, folder, workers=1, extra=()):
    """`orlith serve` on free ports, with `extra` arguments after the bench's own: its first
    line names the HTTP address, and the line "orlith serve: gRPC on HOST:PORT" the gRPC
    binding's; with several workers, the line "orlith serve: N worker processes" comes once
    every one of them serves."""
    stem = os.path.join(folder, file_stem(name))
    with open(stem + ".py", "w") as f:
        f.write(repr(config))
    server = Server(name, [sys.executable, "-m", "orlith_tools.serving", stem + ".py",
                           "--port", "0", "--grpc-port", "0", "--workers", str(workers),
                           *extra],
                    stem + ".log", ["json", "binary", "grpc"], model=next(iter(config)))
    deadline = time.monotonic() + 180
    serving = workers == 1
    while server.http is None or server.grpc is None or not serving:
        for line in server.log().splitlines():
            serving = serving or line == f"orlith serve: {workers} worker processes"
            if line.startswith("orlith serve: gRPC on "):
                server.grpc = line.rsplit(" on ", 1)[1].strip()
            elif line.startswith("orlith serve:") and " on http://" in line:
                server.http = line.rsplit("http://", 1)[1].split()[0]
        if server.process.poll() is not None:
            raise server.failed("ended before it was ready")
        if time.monotonic() > deadline:
            raise server.failed("printed no addresses in time")
        time.sleep(0.05)
    return server.wait_ready()


def start_baseline(folder, model_path, threads):
    script = os.path.join(folder, "baseline.py")
    with open(script, "w") as f:
        f.write(BASELINE)
    port = free_port()
    server = Server("baseline", [sys.executable, script, model_path, str(port), str(threads)],
                    os.path.join(folder, "baseline.log"), ["json", "binary"])
    server.http = f"127.0.0.1:{port}"
    return server.wait_ready()


def start_kserve(name, python, folder, model_path, threads, workers=1):
    http_port, grpc_port = free_port(), free_port()
    server = Server(name, [python, os.path.join(HERE, "peers", "kserve_server.py"),
                           model_path, str(http_port), str(grpc_port), str(threads),
                           str(workers)],
                    os.path.join(folder, file_stem(name) + ".log"),
                    ["json", "binary", "grpc"], cwd=folder)
    server.http, server.grpc = f"127.0.0.1:{http_port}", f"127.0.0.1:{grpc_port}"
    return server.wait_ready()


def start_mlserver(name, python, folder, model_path, threads, max_batch_size=0,
                   max_batch_time=0.0, workers=1):
    """MLServer on a repository of one model, served by the custom runtime; MLServer's binary
    REST form is not the tensor extension, so it takes JSON and gRPC. workers: its
    parallel_workers, the inference processes behind its server."""
    home = os.path.join(folder, file_stem(name))
    os.makedirs(os.path.join(home, "mlp"))
    shutil.copy(os.path.join(HERE, "peers", "mlserver_runtime.py"), os.path.join(home, "mlp"))
    http_port, grpc_port = free_port(), free_port()
    with open(os.path.join(home, "settings.json"), "w") as f:
        json.dump({"debug": False, "host": "127.0.0.1", "http_port": http_port,
                   "grpc_port": grpc_port, "metrics_port": free_port(),
                   "parallel_workers": workers}, f)
    with open(os.path.join(home, "mlp", "model-settings.json"), "w") as f:
        json.dump({"name": "mlp", "implementation": "mlserver_runtime.OnnxRuntime",
                   "parameters": {"uri": model_path,
                                  "extra": {"intra_op_num_threads": threads}},
                   "max_batch_size": max_batch_size,
                   "max_batch_time": max_batch_time}, f)
    command = [python, "-c", "import sys; from mlserver.cli.main import main; sys.argv[0] = "
               "'mlserver'; main()", "start", home]
    server = Server(name, command,
                    os.path.join(folder, file_stem(name) + ".log"),
                    ["json", "grpc"], cwd=home)
    server.http, server.grpc = f"127.0.0.1:{http_port}", f"127.0.0.1:{grpc_port}"
    return server.wait_ready()


def start_triton(name, python, folder, model, threads, max_batch_size, delay_us, instances=1):
    """Triton through PyTriton, in its own environment: `instances` model instances, its dynamic
    batcher set as orlith's batcher is, or off with delay_us None. Its server process needs the
    interpreter's library folder."""
    http_port, grpc_port, metrics_port = free_port(), free_port(), free_port()
    libdir = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_config_var("
                             "'LIBDIR'))"], capture_output=True, text=True,
                            check=True).stdout.strip()
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = os.pathsep.join(
        part for part in (libdir, env.get("LD_LIBRARY_PATH")) if part)
    server = Server(name, [python, os.path.join(HERE, "peers", "triton_server.py"), model.path,
                           model.name, str(http_port), str(grpc_port), str(metrics_port),
                           str(threads), str(max_batch_size),
                           "off" if delay_us is None else str(delay_us), str(instances)],
                    os.path.join(folder, file_stem(name) + ".log"), ["json", "binary", "grpc"],
                    cwd=folder, env=env, model=model.name)
    server.http, server.grpc = f"127.0.0.1:{http_port}", f"127.0.0.1:{grpc_port}"
    return server.wait_ready()


def start_bare_grpc(folder):
    """grpc.aio answering ModelInfer with a fixed reply: what grpc.aio itself costs."""
    port = free_port()
    server = Server(BARE_GRPC, [sys.executable, os.path.join(HERE, "peers", "bare_grpc_server.py"),
                                str(port)], os.path.join(folder, "bare_grpc.log"), ["grpc"])
    server.grpc = f"127.0.0.1:{port}"
    deadline = time.monotonic() + 60
    while "serving" not in server.log():
        if server.process.poll() is not None or time.monotonic() > deadline:
            raise server.failed("did not start")
        time.sleep(0.1)
    return server


def make_peers(names):
    """name -> interpreter of each peer whose environment exists or can be made; prints a line
    for each one that is skipped."""
    script = os.path.join(HERE, "peers", "make.sh")
    made = subprocess.run(["bash", script, *names], capture_output=True, text=True,
                          env={**os.environ, "PYTHON": sys.executable})
    found = dict(line.split(" ", 1) for line in made.stdout.splitlines() if " " in line)
    for name in names:
        if name not in found:
            reason = made.stderr.strip().splitlines()[-1:] or ["no reason given"]
            print(f"{name}: its environment could not be made, skipped ({reason[0]})")
    return found


def check_answer(server, payload, expected):
    if server.name == BARE_GRPC:
        return  # its reply is fixed by design
    got = send_once(server, payload)
    if got.size != expected.size or not np.array_equal(got, expected.reshape(-1)):
        raise RuntimeError(f"{server.name} answers {payload.kind} differently from onnxruntime")


def send_once(server, payload):
    if payload.kind == "grpc":
        import grpc
        with grpc.insecure_channel(server.grpc) as channel:
            body = channel.unary_unary(GRPC_METHOD)(payload.body, timeout=60)
        return decode_answer("grpc", 200, None, body, payload.output)
    connection = http.client.HTTPConnection(*server.http.rsplit(":", 1), timeout=60)
    connection.request("POST", payload.path, payload.body, payload.headers)
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return decode_answer(payload.kind, response.status, response.getheader(HEADER_LENGTH), body,
                         payload.output)


# ---- the rows and their verdicts ----------------------------------------------------------------

@dataclass
class Row:
    """One load; its cells are servers in the row's wire format, or "server/format" for a
    server measured in another format beside them (orlith's HTTP binary in the gRPC row)."""
    title: str
    batch: int
    clients: int
    kind: str
    cells: List[str]
    goals: List[tuple] = field(default_factory=list)  # (ours, against, least throughput ratio)


PEERS = ("kserve", "mlserver", "mlserver batching")
TRITON, BARE_GRPC = "triton", "bare grpc.aio"


def several(name, workers):
    """The cell of name run with several server processes."""
    return f"{name}, {workers} workers"


def triton_cells(instances):
    """The names of Triton's cells with its dynamic batcher on (set as orlith's) and off, with
    `instances` model instances."""
    on, off = TRITON, "triton batcher off"
    if instances == 1:
        return on, off
    return f"{on}, {instances} instances", f"{off}, {instances} instances"


def peer_group(against, workers):
    """The peers a "better peer" goal compares with: the single-process ones, or those with
    several workers."""
    return PEERS if against == "better peer" else tuple(several(p, workers) for p in PEERS)


def measure_row(load, row, servers, requests, rounds, model, threads, workers):
    feeds = model.make_inputs(row.batch)
    expected = model.expected(feeds, threads)
    payloads = {}
    targets = {}  # cell -> (server, payload, address)
    for cell in row.cells:
        name, kind = cell.split("/") if "/" in cell else (cell, row.kind)
        server = servers.get(name)
        if server is None or kind not in server.formats or (kind == "grpc" and not server.grpc):
            continue
        payload = payloads.setdefault(kind, make_payload(kind, model, feeds))
        targets[cell] = (server, payload, server.grpc if kind == "grpc" else server.http)
    if not targets:
        return None
    for cell, (server, payload, address) in targets.items():
        check_answer(server, payload, expected)
        load.round(payload, address, row.clients, max(row.clients, requests // 8))  # warm-up
    cells = list(targets)
    figures = {cell: [] for cell in cells}
    batcher = {cell: [] for cell in cells}
    for round_ in range(rounds):
        shift = round_ % len(cells)
        for cell in cells[shift:] + cells[:shift]:
            server, payload, address = targets[cell]
            before = server.batcher_figures()
            figures[cell].append(load.round(payload, address, row.clients, requests, server))
            if before is not None:
                batcher[cell].append([b - a for a, b in zip(before, server.batcher_figures())])
    per_client = max(1, requests // row.clients)
    print(f"\n{row.title}: batch {row.batch}, {row.clients} clients, {row.kind}, "
          f"{per_client * row.clients} requests per round, {rounds} rounds")
    for cell in cells:
        throughput, p50, p99, server_cpu, client_cpu = (
            statistics.median(f[i] for f in figures[cell]) for i in range(5))
        print(f"  {cell:26s} {throughput:9.1f} requests/s   p50 {p50 * 1e3:7.2f} ms   "
              f"p99 {p99 * 1e3:7.2f} ms   CPU per request: server {server_cpu * 1e6:6.0f} us, "
              f"clients {client_cpu * 1e6:4.0f} us")
    for cell in cells:
        if batcher[cell]:
            calls, rows_, waits, waited, engine = (sum(b[i] for b in batcher[cell])
                                                   for i in range(5))
            print(f"  {cell}: {rows_ / max(calls, 1):.1f} rows per engine call, "
                  f"queue wait {waited / max(waits, 1) * 1e6:.0f} us per request, "
                  f"engine {engine / max(calls, 1) * 1e6:.0f} us per call")

    def ratio(ours, theirs, index):
        return statistics.median(o[index] / t[index] for o, t in
                                 zip(figures[ours], figures[theirs]))

    def better_of(group):
        peers = [cell for cell in cells if cell in group]
        return max(peers, key=lambda c: statistics.median(f[0] for f in figures[c]),
                   default=None)

    for ours, against, least in row.goals:
        if ours not in figures:
            continue
        if against.startswith("better"):
            better = better_of(peer_group(against, workers))
            if better is None:
                print(f"  {ours} / {against}: no such peer in this row")
                continue
            throughput, p99 = ratio(ours, better, 0), ratio(ours, better, 2)
            goal = f" (goal >= {least}: {verdict(throughput >= least)})" if least else ""
            print(f"  {ours} / {better} (the {against}): throughput {throughput:.2f}{goal}, "
                  f"p99 {p99:.2f}" + (f" (goal <= 1: {verdict(p99 <= 1)})" if least else ""))
        elif against in figures:
            throughput, p99 = ratio(ours, against, 0), ratio(ours, against, 2)
            goal = f" (goal >= {least}: {verdict(throughput >= least)})" if least else ""
            print(f"  {ours} / {against}: throughput {throughput:.2f}{goal}, p99 {p99:.2f}")
    return figures


def verdict(met):
    return "meets" if met else "MISSES"


def orlith_cells(label=""):
    """The names of orlith's cells with the batcher on and off, for the variant `label` ("" when
    the run has no variants)."""
    tag = f" [{label}]" if label else ""
    return f"orlith batcher on{tag}", f"orlith batcher off{tag}"


def with_variants(make_table, labels, workers=1):
    """The rows of make_table(on, off) for every variant of orlith, merged: each row holds every
    variant's cells beside the peers (which come once), so all of them take turns in its
    rounds, with each variant's goals and, for every variant after the first, its ratios to the
    first's cells."""
    tables = [make_table(*orlith_cells(label)) for label in labels]
    merged = tables[0]
    first = orlith_cells(labels[0])
    for label, table in zip(labels[1:], tables[1:]):
        ours = orlith_cells(label)
        for row, variant in zip(merged, table):
            row.cells = row.cells + [cell for cell in variant.cells if cell not in row.cells]
            row.goals = row.goals + [goal for goal in variant.goals if goal not in row.goals]
            pairs = list(zip(ours, first))
            pairs += [(several(mine, workers), several(theirs, workers)) for mine, theirs in pairs]
            row.goals = row.goals + [(mine, theirs, 0) for mine, theirs in pairs
                                     if mine in row.cells and theirs in row.cells]
    return merged


def rows(workers, labels=("",)):
    """The rows, each with orlith in one process and in `workers` processes; the single-process
    cells are held to the peers in one process, the others to the peers with as many workers."""
    return with_variants(lambda on, off: table_of_rows(workers, on, off), labels, workers)


def table_of_rows(workers, on, off):
    on_n, off_n = several(on, workers), several(off, workers)
    peers_n = [several(peer, workers) for peer in PEERS]
    everyone = ["baseline", *PEERS, *peers_n]
    few_clients = [(off, "baseline", 1.21), (off, "better peer", 1.0), (off_n, "baseline", 0),
                   (off_n, "better multi-process peer", 1.0)]
    many_clients = [(on, "baseline", 3.0), (on, "better peer", 1.5), (off, "baseline", 0),
                    (off, "better peer", 0), (on_n, "baseline", 3.0),
                    (on_n, "better multi-process peer", 1.5), (off_n, "baseline", 0)]
    table = [
        Row("batcher off, few clients", 1, 8, "json", [off, off_n, *everyone],
            few_clients),
        Row("batcher off, few clients", 1, 8, "binary", [off, off_n, *everyone],
            [(off, "baseline", 1.28)] + few_clients[1:]),
        Row("many clients", 1, 64, "json", [on, off, on_n, off_n, *everyone], many_clients),
        Row("many clients", 1, 64, "binary", [on, off, on_n, off_n, *everyone], many_clients),
        Row("many clients", 1, 64, "grpc",
            [on, off, on_n, off_n, f"{on}/binary", f"{off}/binary", f"{on_n}/binary",
             *PEERS, *peers_n],
            [(on, f"{on}/binary", 1.0), (off, f"{off}/binary", 1.0),
             (on_n, f"{on_n}/binary", 1.0), (on, "better peer", 1.5), (off, "better peer", 0),
             (on_n, "better multi-process peer", 1.5)]),
        Row("large batches", 32, 8, "json", [off, off_n, *everyone],
            [(off, "baseline", 0), (off, "better peer", 0), (off_n, "baseline", 0)]),
    ]
    # Triton in one process, one model instance, its batcher set as orlith's: every row's
    # single-process orlith cells against it. The bare grpc.aio server in the gRPC row.
    # With workers, N processes against N Triton instances, each batcher set alike.
    triton_n = triton_cells(workers)
    for row in table:
        row.cells.append(TRITON)
        # Rows share their goal lists: each gets a list of its own.
        row.goals = row.goals + [(cell, TRITON, 1.0) for cell in (on, off) if cell in row.cells]
        if workers > 1:
            pairs = [(mine, theirs) for mine, theirs in zip((on_n, off_n), triton_n)
                     if mine in row.cells]
            row.cells = row.cells + [theirs for _, theirs in pairs]
            row.goals = row.goals + [(mine, theirs, 1.0) for mine, theirs in pairs]
        if row.kind == "grpc":
            row.cells.append(BARE_GRPC)
            row.goals = row.goals + [(on, BARE_GRPC, 0.8), (off, BARE_GRPC, 0.8)]
    return table


def minilm_rows(workers, labels=("",)):
    """MiniLM-L6, one row of TOKENS tokens a request, at 1, 8 and 64 clients in every wire
    format: the batcher on against off (0.95), each against Triton with its batcher set alike
    (1.0), and from 8 clients on, `workers` processes against as many Triton instances (1.0)."""
    def table(on, off):
        made = []
        for clients, kind in itertools.product((1, 8, 64), ("json", "binary", "grpc")):
            cells, goals = [on, off, *triton_cells(1)], [(on, off, 0.95)]
            goals += [(mine, theirs, 1.0) for mine, theirs in zip((on, off), triton_cells(1))]
            if workers > 1 and clients > 1:
                ours = (several(on, workers), several(off, workers))
                cells += [*ours, *triton_cells(workers)]
                goals += [(ours[0], ours[1], 0.95)]
                goals += [(mine, theirs, 1.0) for mine, theirs in zip(ours, triton_cells(workers))]
            made.append(Row("MiniLM-L6", 1, clients, kind, cells, goals))
        return made

    return with_variants(table, labels, workers)


def batcher_rows(labels=("",)):
    """Batcher on against off, same engines, at 1, 8 and 64 clients in every wire format: the
    batcher must never cost (0.95), and gain at 64 clients over HTTP (1.3)."""
    return with_variants(lambda on, off: [
        Row("batcher on against off", 1, clients, kind, [on, off],
            [(on, off, 1.3 if clients == 64 and kind != "grpc" else 0.95)])
        for clients in (1, 8, 64) for kind in ("json", "binary", "grpc")], labels)


SLOW_SECONDS = 0.3


def health_under_a_long_call(folder, model, checks=400):
    """p50 and p99 of health checks (one connection, one after the other) while 300 ms calls
    (a large batch, which goes to the engine thread) run on the only engine of a model whose
    brief calls the loop runs itself: the loop must never wait on that engine. Goal: p99 at
    most 20 ms."""
    import threading
    server = start_orlith("orlith long calls", {model.name: {
        "model_dir": model.path, "engine": 1, "device_id": -1, "log_level": 0,
        "graph": model.graph(),
        "onnx": {"session_options": {"intra_op_num_threads": 1}},
        "serving": {"instances": 1}}}, folder)
    host, port = server.http.rsplit(":", 1)

    def infer(rows):
        payload = make_payload("binary", model, {"x": np.ones((rows, FEATURES), np.float32)})
        connection = http.client.HTTPConnection(host, int(port), timeout=60)
        connection.request("POST", payload.path, payload.body, payload.headers)
        connection.getresponse().read()
        connection.close()

    for _ in range(50):  # brief: the loop learns to run them itself
        infer(1)
    rows = 4096
    started = time.perf_counter()
    infer(rows)
    rows = max(rows, int(rows * SLOW_SECONDS / (time.perf_counter() - started)))
    try:
        stop = threading.Event()

        def calls(size):
            while not stop.is_set():
                infer(size)

        workers = [threading.Thread(target=calls, args=(size,)) for size in (rows, 1)]
        for worker in workers:
            worker.start()
        time.sleep(0.2)
        connection = http.client.HTTPConnection(host, int(port), timeout=60)
        seconds = []
        for _ in range(checks):
            begun = time.perf_counter()
            connection.request("GET", "/v2/health/ready")
            connection.getresponse().read()
            seconds.append(time.perf_counter() - begun)
            time.sleep(0.002)
        connection.close()
        stop.set()
        for worker in workers:
            worker.join()
    finally:
        server.stop()
    p50, p99 = np.percentile(seconds, 50), np.percentile(seconds, 99)
    stalled = sum(1 for value in seconds if value > 0.02)
    print(f"\nhealth checks beside calls of {rows} rows (about {SLOW_SECONDS * 1e3:.0f} ms) on "
          f"the model's only engine and brief calls of the same model: p50 {p50 * 1e3:.2f} ms, "
          f"p99 {p99 * 1e3:.2f} ms (goal <= 20 ms: {verdict(p99 <= 0.02)}), longest "
          f"{max(seconds) * 1e3:.1f} ms, {stalled} of {len(seconds)} over 20 ms")


def cpu_list(text):
    """"0-2,5" -> {0, 1, 2, 5}."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def parse_variants(text):
    """"LABEL=ARGS;LABEL=ARGS" -> [(label, [arg, ...]), ...]; ARGS are split as a shell would."""
    variants = []
    for part in filter(None, (p.strip() for p in text.split(";"))):
        label, equals, arguments = part.partition("=")
        label = label.strip()
        if not equals or not label or any(label == seen for seen, _ in variants):
            raise argparse.ArgumentTypeError(
                f"{part!r}: each variant is LABEL=ARGS, with a label of its own")
        variants.append((label, shlex.split(arguments)))
    if not variants:
        raise argparse.ArgumentTypeError("no variant given")
    return variants


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="rounds per server and row")
    parser.add_argument("--requests", type=int, default=2048, help="requests per round")
    parser.add_argument("--no-peers", action="store_true",
                        help="leave KServe, MLServer and Triton out")
    parser.add_argument("--peers", default="kserve,mlserver,triton",
                        help="the peers to run, comma-separated (default: all of them)")
    parser.add_argument("--max-batch-size", type=int, default=32,
                        help="the batcher's largest batch (orlith and MLServer alike)")
    parser.add_argument("--max-queue-delay-us", type=int, default=500,
                        help="how long the batcher waits to fill a batch (orlith and MLServer)")
    parser.add_argument("--instances", type=int,
                        help="orlith's engines per model (default: the server's own)")
    parser.add_argument("--workers", type=int, default=4,
                        help="server processes of orlith's multi-process cells; KServe's "
                             "workers and MLServer's parallel_workers in their multi-process "
                             "cells (default 4)")
    parser.add_argument("--threads", type=int, default=1,
                        help="intra-op threads of every server's onnxruntime session "
                             "(1 suits this small model; 0: onnxruntime's default, one per core)")
    parser.add_argument("--only", choices=["json", "binary", "grpc"],
                        help="run only the rows of this wire format")
    parser.add_argument("--batcher", action="store_true",
                        help="only the batcher on against off, at 1, 8 and 64 clients")
    parser.add_argument("--orlith-variants", type=parse_variants, default=[("", [])],
                        metavar="LABEL=ARGS;...",
                        help="run orlith once per variant, each with extra `orlith serve` "
                             "arguments, e.g. \"aio=;native=--grpc-frontend native\": every "
                             "variant is a server of its own in every row, its cells labelled "
                             "[LABEL]; one that fails to start is reported and skipped")
    parser.add_argument("--server-cpus", metavar="LIST",
                        help="pin every server to these CPUs (taskset's list, e.g. 0-2)")
    parser.add_argument("--client-cpus", type=cpu_list, metavar="LIST",
                        help="pin the client processes to these CPUs (e.g. 3-5)")
    parser.add_argument("--client-processes", type=int, default=CLIENT_PROCESSES,
                        help=f"processes the clients are spread over (default {CLIENT_PROCESSES})")
    parser.add_argument("--model", choices=["mlp", "minilm"], default="mlp",
                        help="the model every server serves: the 64-256-10 network (default) "
                             "or all-MiniLM-L6-v2 from the hub, rows of 16 tokens (orlith and "
                             "Triton only)")
    parser.add_argument("--health", action="store_true",
                        help="only the health checks' latency beside 300 ms calls")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        if args.health:
            health_under_a_long_call(folder, mlp_model(folder))
            return
        run(args, minilm_model() if args.model == "minilm" else mlp_model(folder), folder)


def run(args, model, folder):
    workers, variants = args.workers, args.orlith_variants
    Server.cpus = args.server_cpus
    labels = [label for label, _ in variants]
    if args.batcher:
        table = batcher_rows(labels)
    elif model.name == "minilm":
        table = minilm_rows(workers, labels)
    else:
        table = rows(workers, labels)
    table = [row for row in table if not args.only or row.kind == args.only]
    # Only the servers that some row measures.
    needed = {cell.split("/")[0] for row in table for cell in row.cells}
    plain = {"model_dir": model.path, "engine": 1, "device_id": -1, "log_level": 0,
             "graph": model.graph()}
    if args.threads:
        plain["onnx"] = {"session_options": {"intra_op_num_threads": args.threads}}
    engines = {} if args.instances is None else {"instances": args.instances}
    batching = {**plain, "serving": {**engines, "max_batch_size": args.max_batch_size,
                                     "max_queue_delay_us": args.max_queue_delay_us}}
    unbatched = {**plain, "serving": engines}
    wanted = [name for name in args.peers.split(",") if name]
    if model.name != "mlp":
        wanted = [name for name in wanted if name == "triton"]  # the others serve the MLP only
    peers = {} if args.no_peers else make_peers(wanted)
    servers: Dict[str, Server] = {}
    load: Optional[LoadGenerator] = None

    def start(name, starter, *arguments, fatal=True, **options):
        if name not in needed:
            return
        try:
            servers[name] = starter(*arguments, **options)
        except RuntimeError as error:
            if fatal:
                raise
            # A variant or a multi-process peer that does not start is a finding, not the end
            # of the run: its cells are left out.
            print(f"{name}: did not start, skipped:\n  " +
                  "\n  ".join(str(error).splitlines()[-2:]))

    try:
        for (label, extra), count in itertools.product(variants, sorted({1, workers})):
            on, off = orlith_cells(label)
            if count > 1:
                on, off = several(on, count), several(off, count)
            for name, config in ((on, batching), (off, unbatched)):
                start(name, start_orlith, name, {model.name: config}, folder, workers=count,
                      extra=extra, fatal=not label)
        start("baseline", start_baseline, folder, model.path, args.threads)
        start(BARE_GRPC, start_bare_grpc, folder)
        for instances in sorted({1, workers}) if "triton" in peers else ():
            for name, delay in zip(triton_cells(instances), (args.max_queue_delay_us, None)):
                start(name, start_triton, name, peers["triton"], folder, model, args.threads,
                      args.max_batch_size, delay, instances, fatal=False)
        for count in sorted({1, workers}):
            name = (lambda peer: peer) if count == 1 else (lambda peer: several(peer, count))
            if "kserve" in peers:
                start(name("kserve"), start_kserve, name("kserve"), peers["kserve"], folder,
                      model.path, args.threads, workers=count, fatal=count == 1)
            if "mlserver" in peers:
                start(name("mlserver"), start_mlserver, name("mlserver"), peers["mlserver"],
                      folder, model.path, args.threads, workers=count, fatal=count == 1)
                start(name("mlserver batching"), start_mlserver, name("mlserver batching"),
                      peers["mlserver"], folder, model.path, args.threads,
                      args.max_batch_size, args.max_queue_delay_us / 1e6, workers=count,
                      fatal=count == 1)
        shown = "the server's default" if args.instances is None else args.instances
        print(f"model {model.description}; batcher: max_batch_size "
              f"{args.max_batch_size}, max_queue_delay_us {args.max_queue_delay_us} "
              f"(MLServer's adaptive batching and Triton's dynamic batcher alike); orlith "
              f"engines per model: {shown}; multi-process cells: {workers} workers (orlith "
              f"--workers, KServe workers, MLServer parallel_workers, Triton instances); "
              f"onnxruntime intra-op threads {args.threads or 'by default'} (all servers); "
              f"clients in {args.client_processes} processes")
        if args.server_cpus or args.client_cpus:
            print(f"pinned: servers on CPUs {args.server_cpus or 'any'}, clients on CPUs "
                  f"{sorted(args.client_cpus) if args.client_cpus else 'any'}")
        for label, extra in variants if variants[0][0] else ():
            print(f"orlith [{label}]: orlith serve ... {shlex.join(extra)}")
        load = LoadGenerator(args.client_processes, args.client_cpus)
        for row in table:
            measure_row(load, row, servers, args.requests, args.rounds, model, args.threads,
                        workers)
    finally:
        if load is not None:
            load.close()
        for server in servers.values():
            server.stop()


if __name__ == "__main__":
    main()

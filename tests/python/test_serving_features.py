"""`orlith serve` beyond plain inference: the gRPC binding (tritonclient.grpc), the batcher and
engine instances, the bounded queue, metrics, the model repository, the OpenAPI page and the
answers that every peer's client expects."""
import asyncio
import contextlib
import json
import multiprocessing
import os
import re
import signal
import threading
import time
import types

import grpc
import httpx
import numpy as np
import pytest
import tritonclient.grpc as triton_grpc
import tritonclient.http as triton_http
from tritonclient.grpc import model_config_pb2, service_pb2, service_pb2_grpc
from tritonclient.utils import InferenceServerException

import orlith
from orlith_tools.serving.configuration import ServingOptions, engine_config
from orlith_tools.serving.errors import RequestError
from orlith_tools.serving.metrics import ServingMetrics
from orlith_tools.serving.model import ModelRepository
from orlith_tools.serving import scheduler as scheduler_module
from orlith_tools.serving.scheduler import Scheduler
from orlith_tools.serving.workers import ControlChannel, WorkerRepository
from support import (ADD_STAGES, STAGED_STAGES, ServerProcess, fasttext_config, make_add_model,
                     make_slow_model, make_staged_model, make_tls_certificate, onnx_config,
                     process_once, run_serve_command, train_fasttext_model)

SLOW = [([("n", "int64", []), ("x", "float32", [1])], [("y", "float32", [1])])]
SLOW_CALL = 3_000_000  # Loop iterations: long enough to be seen running


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("features")
    add = make_add_model(folder / "add.onnx")
    slow = make_slow_model(folder / "slow.onnx")
    fasttext = train_fasttext_model(folder)
    served = {
        "add": onnx_config(add, ADD_STAGES, log_level=0),
        "staged": onnx_config(make_staged_model(folder / "staged.onnx"), STAGED_STAGES,
                              log_level=0),
        "batched": onnx_config(add, ADD_STAGES, log_level=0,
                               serving={"max_batch_size": 64, "max_queue_delay_us": 50_000}),
        "slow": onnx_config(slow, SLOW, log_level=0, serving={"instances": 1, "max_queue": 1}),
        "slow_pair": onnx_config(slow, SLOW, log_level=0, serving={"instances": 2}),
        "all_labels": fasttext_config(fasttext, 1, k=0, log_level=0),
    }
    path = folder / "models.py"
    path.write_text(repr(served))
    return {"folder": folder, "path": path, "served": served}


@pytest.fixture(scope="module")
def server(models):
    process = ServerProcess(models["path"], "--grpc-port", 0, "--model-control", "explicit",
                            folder=models["folder"])
    yield process
    assert process.stop() in (0, -15)
    assert "Traceback" not in process.errors()


@pytest.fixture(scope="module")
def grpc_client(server):
    client = triton_grpc.InferenceServerClient(server.grpc_address)
    yield client
    client.close()


@pytest.fixture(scope="module")
def http_client(server):
    client = triton_http.InferenceServerClient(server.address, network_timeout=120)
    yield client
    client.close()


def add_inputs(module, a, b):
    tensors = [module.InferInput(name, list(a.shape), "FP32") for name in ("a", "b")]
    tensors[0].set_data_from_numpy(a)
    tensors[1].set_data_from_numpy(b)
    return tensors


def slow_inputs(module, n=SLOW_CALL):
    count = module.InferInput("n", [], "INT64")
    count.set_data_from_numpy(np.array(n, np.int64))
    x = module.InferInput("x", [1], "FP32")
    x.set_data_from_numpy(np.array([0.5], np.float32))
    return [count, x]


def metric(http, name, **labels):
    """The value of one series of /metrics (0 when it is not there yet)."""
    wanted = ",".join(f'{key}="{value}"' for key, value in labels.items())
    pattern = re.compile(rf"^{re.escape(name)}\{{{re.escape(wanted)}\}} (\S+)$", re.M)
    found = pattern.search(http.get("/metrics").text)
    return float(found.group(1)) if found else 0.0


def wait_for(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "the server never reached the expected state"
        time.sleep(0.02)


# ---- gRPC -----------------------------------------------------------------------------------

def test_grpc_health_metadata_and_errors(grpc_client):
    assert grpc_client.is_server_live() and grpc_client.is_server_ready()
    assert grpc_client.is_model_ready("staged", "1")
    assert not grpc_client.is_model_ready("staged", "2")
    assert not grpc_client.is_model_ready("nothing")
    server = grpc_client.get_server_metadata(as_json=True)
    assert server["name"] == "orlith" and "binary_tensor_data" in server["extensions"]
    assert grpc_client.get_model_metadata("staged", "1", as_json=True) == {
        "name": "staged", "versions": ["0", "1"], "platform": "orlith_onnxruntime",
        "inputs": [{"name": "x", "datatype": "INT64", "shape": ["-1"]}],
        "outputs": [{"name": "y", "datatype": "INT64", "shape": ["-1"]},
                    {"name": "z", "datatype": "INT64", "shape": ["-1"]}]}
    for call, code, text in [
            (lambda: grpc_client.get_model_metadata("nothing"), "NOT_FOUND", "unknown model"),
            (lambda: grpc_client.get_model_metadata("staged", "²"), "INVALID_ARGUMENT",
             "not a stage number"),
            (lambda: grpc_client.infer("add", add_inputs(triton_grpc, np.zeros((1, 4), np.float32),
                                                         np.zeros((1, 4), np.float32))),
             "INVALID_ARGUMENT", "does not match [-1, 3]")]:
        with pytest.raises(InferenceServerException) as raised:
            call()
        assert raised.value.status() == f"StatusCode.{code}" and text in raised.value.message()


def test_grpc_and_rest_answer_alike(models, grpc_client, http_client):
    """Raw contents over gRPC, binary and JSON over REST, and the engine called directly: the
    same bits."""
    rng = np.random.default_rng(5)
    a, b = (rng.standard_normal((5, 3)).astype(np.float32) for _ in range(2))
    want = process_once(models["served"]["add"], 0, a, b)[0]
    got = grpc_client.infer("add", add_inputs(triton_grpc, a, b), request_id="g-1")
    assert got.get_response().id == "g-1" and got.get_response().model_version == "0"
    assert np.array_equal(got.as_numpy("c"), want)
    for binary in (True, False):
        tensors = add_inputs(triton_http, a, b)
        for tensor, array in zip(tensors, (a, b)):
            tensor.set_data_from_numpy(array, binary_data=binary)
        answer = http_client.infer("add", tensors, outputs=[
            triton_http.InferRequestedOutput("c", binary_data=binary)])
        assert np.array_equal(answer.as_numpy("c"), want)
    # A stage of its own (version 1), in INT64.
    x = triton_grpc.InferInput("x", [3], "INT64")
    x.set_data_from_numpy(np.array([3, -4, 2**31], np.int64))
    got = grpc_client.infer("staged", [x], model_version="1",
                            outputs=[triton_grpc.InferRequestedOutput("z")])
    assert [o.name for o in got.get_response().outputs] == ["z"]
    assert got.as_numpy("z").tolist() == [6, -8, 2**32]


def test_grpc_typed_contents(server):
    """Inputs in the typed fields instead of raw contents, as other clients send them."""
    with grpc.insecure_channel(server.grpc_address) as channel:
        stub = service_pb2_grpc.GRPCInferenceServiceStub(channel)
        request = service_pb2.ModelInferRequest(model_name="add")
        for name in ("a", "b"):
            tensor = request.inputs.add(name=name, datatype="FP32", shape=[1, 3])
            tensor.contents.fp32_contents.extend([1.5, 2, -3])
        response = stub.ModelInfer(request)
        assert response.id  # a new id when the request names none
        assert np.frombuffer(response.raw_output_contents[0], "<f4").tolist() == [3, 4, -6]
        request.inputs[1].contents.fp32_contents.pop()
        with pytest.raises(grpc.RpcError) as raised:
            stub.ModelInfer(request)
        assert raised.value.code() == grpc.StatusCode.INVALID_ARGUMENT
        assert "holds 3 elements, data has 2" in raised.value.details()


# ---- batching, instances, the queue ---------------------------------------------------------

def burst(address, path, bodies):
    """Posts each body on a connection of its own, all completed at once: every request but
    its last byte is sent first, so the server holds them all half read; then the last bytes go
    in one sweep. The answers: (status, headers, body) per request."""
    import socket
    host, port = address.rsplit(":", 1)
    sockets = []
    for body in bodies:
        sock = socket.create_connection((host, int(port)), timeout=60)
        head = (f"POST {path} HTTP/1.1\r\nhost: {address}\r\ncontent-length: {len(body)}"
                f"\r\n\r\n").encode()
        sock.sendall(head + body[:-1])
        sockets.append(sock)
    time.sleep(0.5)  # every request is in the server's hands, waiting for its last byte
    for sock, body in zip(sockets, bodies):
        sock.sendall(body[-1:])
    answers = []
    for sock in sockets:
        with sock, sock.makefile("rb") as reader:
            status = int(reader.readline().split()[1])
            headers = {}
            while (line := reader.readline().strip()):
                name, value = line.decode().split(":", 1)
                headers[name.lower()] = value.strip()
            answers.append((status, headers, reader.read(int(headers["content-length"]))))
    return answers


def test_batcher_results_equal_unbatched_calls(models, server, http):
    """Concurrent requests of 1 to 4 rows, which reach the server together, merged into engine
    calls: each answer is bit for bit what an engine of its own computes for that request
    alone."""
    rng = np.random.default_rng(9)
    requests = [[rng.standard_normal((rows, 3)).astype(np.float32) for _ in range(2)]
                for rows in rng.integers(1, 5, 24)]
    handle = orlith.sdk_new(models["served"]["add"])
    try:
        expected = [orlith.sdk_process(handle, 0, a, b)[1][0] for a, b in requests]
    finally:
        orlith.sdk_delete(handle)
    bodies = [json.dumps({"inputs": [
        {"name": name, "datatype": "FP32", "shape": list(value.shape),
         "data": value.reshape(-1).tolist()} for name, value in zip("ab", pair)],
        "outputs": [{"name": "c", "parameters": {"binary_data": True}}]}).encode()
        for pair in requests]
    calls_before = metric(http, "orlith_batch_requests_count", model="batched")
    merged_before = metric(http, "orlith_batch_requests_sum", model="batched")
    answers = burst(server.address, "/v2/models/batched/infer", bodies)
    for (status, headers, body), want in zip(answers, expected):
        assert status == 200, body
        got = np.frombuffer(body[int(headers["inference-header-content-length"]):], "<f4")
        assert got.tobytes() == want.tobytes()
    calls = metric(http, "orlith_batch_requests_count", model="batched") - calls_before
    merged = metric(http, "orlith_batch_requests_sum", model="batched") - merged_before
    assert merged == len(requests) and calls < len(requests) / 4, "the requests were not merged"


def test_grpc_requests_merge_like_http_ones(server, http):
    """gRPC calls from many clients at once reach the server one per turn of its loop, each
    read only once the one before has been handled: told that more are coming by their pace,
    the batcher merges them as it merges HTTP requests, each answer still its own request's."""
    clients, each = 16, 40
    message = service_pb2.ModelInferRequest(model_name="batched")
    a, b = add_inputs_of(1, 3)
    for name, value in (("a", a), ("b", b)):
        message.inputs.add(name=name, datatype="FP32", shape=list(value.shape))
        message.raw_input_contents.append(value.tobytes())
    wrong = []

    def client():
        with grpc.insecure_channel(server.grpc_address,
                                   options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
            stub = service_pb2_grpc.GRPCInferenceServiceStub(channel)
            for _ in range(each):
                answer = stub.ModelInfer(message, timeout=60)
                if np.frombuffer(answer.raw_output_contents[0], "<f4").tobytes() != (
                        a + b).tobytes():
                    wrong.append(answer)

    calls_before = metric(http, "orlith_batch_requests_count", model="batched")
    merged_before = metric(http, "orlith_batch_requests_sum", model="batched")
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    calls = metric(http, "orlith_batch_requests_count", model="batched") - calls_before
    merged = metric(http, "orlith_batch_requests_sum", model="batched") - merged_before
    assert not wrong and merged == clients * each
    assert merged / calls >= 1.5, f"{merged} requests in {calls} engine calls"


@contextlib.contextmanager
def recording_scheduler(models, options, stall=None, model="add", engines=1, **scheduler_options):
    """(a scheduler over one engine of the model, a record of each engine call it makes: its
    rows, whether it ran on the main thread, where the tests' event loops run, and its start and
    end on the perf_counter clock); a failing engine call raises RequestError; stall(), when
    given, runs before each call. Closed and deleted afterwards."""
    handles = [orlith.sdk_new(engine_config(models["served"][model])) for _ in range(engines)]
    record = types.SimpleNamespace(rows=[], on_main=[], spans=[])

    def call(engine, stage, inputs):
        record.rows.append(len(inputs[0]) if inputs[0].ndim else 1)
        record.on_main.append(threading.current_thread() is threading.main_thread())
        if stall is not None:
            stall()
        started = time.perf_counter()
        status, outputs = orlith.sdk_process(engine, stage, *inputs)
        record.spans.append((started, time.perf_counter()))
        if status != 0:
            raise RequestError(f"status {status}")
        return [np.asarray(output) for output in outputs]

    scheduler = Scheduler("add", handles, call, options, **scheduler_options)
    try:
        yield scheduler, record
    finally:
        scheduler.close()
        for handle in handles:
            orlith.sdk_delete(handle)


def add_inputs_of(rows, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal((rows, 3)).astype(np.float32) for _ in range(2)]


@pytest.mark.parametrize("on_loop", [False, True], ids=["engine thread", "event loop"])
def test_event_loop_calls_merged_given_up_and_failed(models, monkeypatch, on_loop):
    """Calls from an event loop, run by an engine thread or (once a call has shown the model
    to be cheap) by the loop itself: calls queued while the engine is busy (on the loop: those of
    one turn, other requests being in flight) are merged and each gets its own rows back, one
    given up before its turn is not run, and when a merged call fails each of its calls runs
    alone, so that every caller gets its own answer."""
    good = [add_inputs_of(rows, seed=rows) for rows in (1, 2, 3)]
    bad = [[np.zeros((1, 4), np.float32)] * 2 for _ in range(2)]
    # On the loop, a generous limit: a busy machine does not keep the model off it; else none.
    monkeypatch.setattr(scheduler_module, "LOOP_CALL_LIMIT", 0.1 if on_loop else 0)
    busy = types.SimpleNamespace(seconds=0.0)

    def stall():
        seconds, busy.seconds = busy.seconds, 0.0
        time.sleep(seconds)

    options = ServingOptions(max_batch_size=16, max_queue_delay_us=300_000)
    # Requests on their way: on the loop, calls submitted in one step wait for one another.
    coming = types.SimpleNamespace(count=0)
    with recording_scheduler(models, options, stall,
                             on_their_way=lambda: coming.count) as (scheduler, record):
        async def blocker():
            # 16 rows, alone, on an engine thread: on the loop, brief (the next calls go to the
            # loop); on the threads, holding the engine while the next calls queue.
            busy.seconds = 0.0 if on_loop else 0.3
            running = scheduler.submit_async(0, add_inputs_of(16))
            if on_loop:
                await running
                return None
            wait_for(lambda: len(record.rows) == len(record.spans) + 1)
            return running

        async def requests():
            running = await blocker()
            # One more request is on its way but never comes: the batch waits out its delay.
            coming.count = len(good) + 1
            answered = []
            for inputs in good:
                coming.count -= 1
                answered.append(scheduler.submit_async(0, inputs))
            answered[1].cancel()
            results = await asyncio.gather(*answered, return_exceptions=True)
            if running is not None:
                await running
            running = await blocker()
            coming.count = len(bad)
            submitted = []
            for inputs in bad:
                coming.count -= 1
                submitted.append(scheduler.submit_async(0, inputs))
            failures = await asyncio.gather(*submitted, return_exceptions=True)
            if running is not None:
                await running
            return results, failures

        results, failures = asyncio.run(requests())
    assert isinstance(results[1], asyncio.CancelledError)
    for (a, b), result in zip([good[0], good[2]], [results[0], results[2]]):
        assert result[0].tobytes() == (a + b).tobytes()
    # The given-up call's neighbours merged; the failed merged call, then each of its calls alone.
    assert record.rows == [16, 4, 16, 2, 1, 1]
    assert record.on_main == [False] + [on_loop] * (len(record.rows) - 1)
    assert all(isinstance(f, RequestError) for f in failures)


def test_calls_move_between_loop_and_threads_by_their_cost(models, monkeypatch):
    """Brief calls move to the loop; calls that grow dear there go back to the engine threads,
    and return after a while once the threads find them brief again; an input far larger than
    any brief call on the loop goes to a thread."""
    monkeypatch.setattr(scheduler_module, "LOOP_CALL_LIMIT", 0.004)
    monkeypatch.setattr(scheduler_module, "LOOP_RETRY_FIRST", 0.6)
    monkeypatch.setattr(scheduler_module, "LOOP_CALL_FIRST_BYTES", 1024)
    stall = types.SimpleNamespace(seconds=0.0)
    small = add_inputs_of(1)
    with recording_scheduler(models, ServingOptions(),
                             lambda: time.sleep(stall.seconds)) as (scheduler, record):
        async def calls(count, inputs=small):
            for _ in range(count):
                await scheduler.submit_async(0, inputs)
            return record.on_main[-count:]

        async def scenario():
            seen = {"first": await calls(1), "brief": await calls(3)}
            stall.seconds = 0.05
            seen["dear"] = await calls(4)
            stall.seconds = 0.0
            seen["brief again, at once"] = await calls(2)
            await asyncio.sleep(0.7)
            seen["brief again, later"] = await calls(2)
            seen["large"] = await calls(1, add_inputs_of(200))  # 4,800 bytes
            return seen

        seen = asyncio.run(scenario())
    assert seen["first"] == [False] and seen["brief"] == [True] * 3
    dear = seen["dear"]
    assert dear[0] and not dear[-1] and dear == sorted(dear, reverse=True), dear
    assert seen["brief again, at once"] == [False] * 2
    assert seen["brief again, later"] == [True] * 2
    assert seen["large"] == [False]


def test_the_loop_never_calls_a_busy_engine(models, monkeypatch):
    """A model found cheap runs its calls on the loop, but only on an engine that is idle: with
    a long call in flight on the model's only engine, the next call waits in the queue and the
    loop keeps turning (a heartbeat on it beats while the long call runs)."""
    monkeypatch.setattr(scheduler_module, "LOOP_CALL_LIMIT", 0.05)

    def slow(n):
        return [np.array(n, np.int64), np.array([0.5], np.float32)]

    with recording_scheduler(models, ServingOptions(), model="slow") as (scheduler, record):
        async def scenario():
            await scheduler.submit_async(0, slow(1))  # brief on its thread: the loop takes more
            long_call = scheduler.submit(0, slow(SLOW_CALL))
            wait_for(lambda: len(record.rows) == 2)  # the long call has reached the engine
            beats = []

            async def heartbeat():
                while not long_call.done():
                    beats.append(time.perf_counter())
                    await asyncio.sleep(0.005)

            beating = asyncio.ensure_future(heartbeat())
            quick = await scheduler.submit_async(0, slow(2))
            await beating
            return long_call.result(), quick, beats

        long_result, quick, beats = asyncio.run(scenario())
    long_started, long_ended = record.spans[1]
    assert long_result[0].tolist() == [SLOW_CALL + 0.5] and quick[0].tolist() == [2.5]
    assert record.on_main == [False, False, False], "the loop called the engine"
    beats_during = [beat for beat in beats if long_started < beat < long_ended]
    assert len(beats_during) >= 3, "the loop stalled while the long call ran"


def test_engines_share_the_cores(server, models):
    """Engines of CPU models whose configuration leaves onnxruntime's intra-op pool to it get
    an equal share of the process's cores, which the start-up lines show; fastText has no such
    pool."""
    engines = 2 + 2 + 2 + 1 + 2 + 2  # the instances of every CPU model served
    share = max(1, len(os.sched_getaffinity(0)) // engines)
    def thread_lines():
        return [line for line in server.output().splitlines() if "intra-op" in line]

    # Printed once the engines are made, after the address the server fixture waits for.
    wait_for(lambda: len(thread_lines()) == 5)
    lines = thread_lines()
    spinning = ", not spinning" if share > 1 else ""
    assert lines == [
        f"orlith serve: model {name}: {count} engine(s), {share} intra-op thread(s) "
        f"each{spinning} ({len(os.sched_getaffinity(0))} cores shared by every engine)"
        for name, count in [("add", 2), ("staged", 2), ("batched", 2), ("slow", 1),
                            ("slow_pair", 2)]]


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="a share of 2 threads needs 4 cores")
@pytest.mark.parametrize("share, entries, expected, spinning", [
    (1, None, {}, ""),
    (2, None, {"session.intra_op.allow_spinning": "0"}, ", not spinning"),
    (2, {"session.intra_op.allow_spinning": "1"}, {"session.intra_op.allow_spinning": "1"}, ""),
    (2, {"session.use_env_allocators": "1"},
     {"session.intra_op.allow_spinning": "0", "session.use_env_allocators": "1"},
     ", not spinning"),
])
def test_a_budget_of_several_threads_switches_spinning_off(models, logs, share, entries, expected,
                                                            spinning):
    """onnxruntime's pool threads spin between calls, which costs a small model's short calls
    more than the calls: an engine given more than one thread by the budget gets a pool that
    sleeps, unless its configuration names the entry itself; the session made says so."""
    options = {"log_severity_level": 0}
    if entries is not None:
        options["config_entries"] = entries
    config = dict(models["served"]["add"], onnx={"session_options": options})
    cores = 2 * share  # two engines
    repository = ModelRepository({"add": config},
                                 processes=len(os.sched_getaffinity(0)) // cores)
    given = repository.threads["add"]  # share, or a little more where the cores do not divide
    assert (given > 1) == (share > 1)
    try:
        assert repository.thread_lines() == [
            f"model add: 2 engine(s), {given} intra-op thread(s) each{spinning} "
            f"({repository.cores} cores shared by every engine)"]
        run = repository.model("add").handles[0]
        status, (c,) = orlith.sdk_process(run, 0, *add_inputs_of(2))
        assert status == 0
    finally:
        repository.close()
    sessions = re.findall(r"Session Options \{(.*)\}", logs()[1])
    assert len(sessions) == 2
    for session in sessions:
        assert f"intra_op_param:OrtThreadPoolParams {{ thread_pool_size: {given} " in session
        listed = re.search(r"config_options: \{(.*?)\}", session)
        assert dict(re.findall(r"(\S+): (\S+)", listed.group(1) if listed else "")) == expected


@pytest.mark.parametrize("case", ["idle engine", "busy engines", "company on its way"])
def test_calls_wait_for_company_only_while_every_engine_is_busy(models, case):
    """A call goes straight to an idle engine, however long the batcher's delay; calls queued
    while every engine is busy are merged once one is free; an engine waits for company only
    while requests are on their way and no other engine is idle, and runs the batch as soon as
    it is full, not at the end of its delay."""
    calls = [add_inputs_of(2, seed) for seed in range(4)]
    busy = types.SimpleNamespace(seconds=0.0)

    def stall():
        seconds, busy.seconds = busy.seconds, 0.0
        time.sleep(seconds)

    options = ServingOptions(max_batch_size=8, max_queue_delay_us=600_000_000)
    coming = types.SimpleNamespace(count=3 if case == "company on its way" else 0)
    with recording_scheduler(models, options, stall, engines=1 if case != "idle engine" else 2,
                             on_their_way=lambda: coming.count) as (scheduler, record):
        if case == "busy engines":
            busy.seconds = 0.3
        futures = [scheduler.submit(0, calls[0])]
        wait_for(lambda: scheduler.depth == 0)  # taken by an engine thread
        for inputs in calls[1:]:
            coming.count -= 1
            futures.append(scheduler.submit(0, inputs))
            if case == "idle engine":
                wait_for(lambda: scheduler.depth == 0)
        results = [future.result(timeout=60) for future in futures]
    expected = {"idle engine": [2, 2, 2, 2], "busy engines": [2, 6],
                "company on its way": [8]}[case]
    assert record.rows == expected
    for (a, b), result in zip(calls, results):
        assert result[0].tobytes() == (a + b).tobytes()


def slow_call(server, model, results, key):
    with triton_http.InferenceServerClient(server.address, network_timeout=300) as own:
        try:
            results[key] = own.infer(model, slow_inputs(triton_http)).as_numpy("y")
        except InferenceServerException as error:
            results[key] = error


def test_instances_run_calls_side_by_side(server, http):
    """Two engines of one model: two slow calls run at once, none waits in the queue."""
    results = {}
    threads = [threading.Thread(target=slow_call, args=(server, "slow_pair", results, i))
               for i in range(2)]
    for thread in threads:
        thread.start()
    wait_for(lambda: metric(http, "orlith_inflight_requests", model="slow_pair") == 2)
    running = [thread.is_alive() for thread in threads]
    depth = metric(http, "orlith_queue_depth", model="slow_pair")
    for thread in threads:
        thread.join()
    assert running == [True, True] and depth == 0
    assert [results[i].tolist() for i in range(2)] == [[SLOW_CALL + 0.5]] * 2


def test_full_queue_answers_503_with_retry_after(server, http):
    """One engine, a queue of one: a third call while one runs and one waits is refused."""
    results = {}
    started = metric(http, "orlith_queue_duration_seconds_count", model="slow")
    first = threading.Thread(target=slow_call, args=(server, "slow", results, "running"))
    first.start()
    # Taken from the queue by the engine: it is running.
    wait_for(lambda: metric(http, "orlith_queue_duration_seconds_count", model="slow") > started)
    second = threading.Thread(target=slow_call, args=(server, "slow", results, "queued"))
    second.start()
    wait_for(lambda: metric(http, "orlith_queue_depth", model="slow") == 1)
    body = {"inputs": [{"name": "n", "datatype": "INT64", "shape": [], "data": [1]},
                       {"name": "x", "datatype": "FP32", "shape": [1], "data": [0]}]}
    refused = http.post("/v2/models/slow/infer", json=body)
    first.join()
    second.join()
    assert refused.status_code == 503 and refused.headers["retry-after"] == "1"
    assert "the queue is full" in refused.json()["error"]
    assert results["running"].tolist() == results["queued"].tolist() == [SLOW_CALL + 0.5]


@pytest.mark.parametrize("serving,message", [
    ({"max_batch_size": 8}, "max_batch_size needs a free first dimension on every node, and "
                            "stage 0 input a has shape [2, 3]"),
    ({"instances": 0}, "serving instances must be an integer from 1 to 256"),
    ({"max_batch": 8}, "the serving section has unknown keys ['max_batch']"),
])
def test_serving_section_refused_at_start(models, tmp_path, serving, message):
    fixed = [([("a", "float32", [2, 3]), ("b", "float32", [2, 3])], [("c", "float32", [2, 3])])]
    config = onnx_config(models["served"]["add"]["model_dir"], fixed, log_level=0,
                         serving=serving)
    path = tmp_path / "models.py"
    path.write_text(repr({"fixed": config}))
    result = run_serve_command(path, "--port", 0)
    errors = [line for line in result.stderr.splitlines() if line.startswith("orlith serve:")]
    assert result.returncode == 1 and len(errors) == 1 and message in errors[0], result.stderr


# ---- metrics, repository, pages ---------------------------------------------------------------

def test_metrics_follow_requests(http):
    def counts():
        return (metric(http, "orlith_requests_total", model="staged", version="1"),
                metric(http, "orlith_request_failures_total", model="staged", version="1"),
                metric(http, "orlith_request_duration_seconds_count", model="staged",
                       version="1"),
                metric(http, "orlith_engine_call_duration_seconds_count", model="staged"),
                metric(http, "orlith_batch_size_sum", model="staged"))

    before = counts()
    good = {"inputs": [{"name": "x", "datatype": "INT64", "shape": [4], "data": [1, 2, 3, 4]}]}
    for _ in range(3):
        assert http.post("/v2/models/staged/versions/1/infer", json=good).status_code == 200
    bad = {"inputs": [{"name": "x", "datatype": "FP32", "shape": [1], "data": [1]}]}
    assert http.post("/v2/models/staged/versions/1/infer", json=bad).status_code == 400
    after = counts()
    assert [b - a for a, b in zip(before, after)] == [4, 1, 4, 3, 12]
    page = http.get("/metrics")
    assert page.headers["content-type"].startswith("text/plain")
    assert '# TYPE orlith_queue_duration_seconds histogram' in page.text


def test_repository_index_load_and_unload(server, http, http_client, grpc_client):
    names = ["add", "staged", "batched", "slow", "slow_pair", "all_labels"]
    assert http.get("/v2/models").json() == {"models": names}
    assert [(m["name"], m["state"]) for m in http_client.get_model_repository_index()] == [
        (name, "READY") for name in names]
    # Unloading waits for the call in flight, which is answered; other models keep serving.
    results = {}
    running = threading.Thread(target=slow_call, args=(server, "slow_pair", results, "slow"))
    running.start()
    wait_for(lambda: metric(http, "orlith_inflight_requests", model="slow_pair") == 1)
    http_client.unload_model("slow_pair")
    finished_first = not running.is_alive()
    running.join()
    assert finished_first and results["slow"].tolist() == [SLOW_CALL + 0.5]
    assert not http_client.is_model_ready("slow_pair")
    refused = http.post("/v2/models/slow_pair/infer", json={"inputs": []})
    assert refused.status_code == 503 and "not loaded" in refused.json()["error"]
    index = {m.name: m.state for m in grpc_client.get_model_repository_index().models}
    assert index["slow_pair"] == "UNAVAILABLE" and index["add"] == "READY"
    # Asked for the ready ones, both bindings leave it out.
    ready = [m["name"] for m in http.post("/v2/repository/index", json={"ready": True}).json()]
    with grpc.insecure_channel(server.grpc_address) as channel:
        stub = service_pb2_grpc.GRPCInferenceServiceStub(channel)
        ready_grpc = [m.name for m in stub.RepositoryIndex(
            service_pb2.RepositoryIndexRequest(ready=True), timeout=30).models]
    assert ready == ready_grpc == [name for name in names if name != "slow_pair"]
    assert http.post("/v2/repository/index", json={"ready": "yes"}).status_code == 400
    assert "slow_pair" not in http.get("/v2/models").json()["models"]
    grpc_client.load_model("slow_pair")
    assert grpc_client.is_model_ready("slow_pair") and http_client.is_model_ready("slow_pair")
    again = {}
    slow_call(server, "slow_pair", again, "after")
    assert again["after"].tolist() == [SLOW_CALL + 0.5]
    # Loading a loaded model makes its engines again; it answers all along.
    http_client.load_model("add")
    a = np.ones((1, 3), np.float32)
    assert http_client.infer("add", add_inputs(triton_http, a, a)).as_numpy("c").tolist() == [
        [2, 2, 2]]
    for call in (lambda: http_client.load_model("nothing"),
                 lambda: grpc_client.unload_model("nothing")):
        with pytest.raises(InferenceServerException, match="unknown model nothing"):
            call()


def test_every_failed_request_is_logged_once_and_counted(server, http, http_client,
                                                         grpc_client):
    """REST and gRPC alike: a refused request, an engine failure and a 503 for an unloaded model
    each log one line and count in the failure metric of their model and version; a request for
    an unknown model is logged but makes no series."""
    def failures(model, version):
        return metric(http, "orlith_request_failures_total", model=model, version=version)

    bad_type = {"inputs": [{"name": "x", "datatype": "FP32", "shape": [1], "data": [1]}]}
    wrong = triton_grpc.InferInput("x", [1], "FP32")
    wrong.set_data_from_numpy(np.ones(1, np.float32))
    before = {key: failures(*key) for key in (("staged", "1"), ("all_labels", "0"))}
    logged = len(server.errors().splitlines())
    assert http.post("/v2/models/staged/versions/1/infer", json=bad_type).status_code == 400
    with pytest.raises(InferenceServerException, match="datatype 'FP32', expected INT64"):
        grpc_client.infer("staged", [wrong], model_version="1")
    http_client.unload_model("all_labels")
    try:
        text = {"inputs": [{"name": "text", "datatype": "BYTES", "shape": [1], "data": ["a"]}]}
        assert http.post("/v2/models/all_labels/infer", json=text).status_code == 503
        texts = triton_grpc.InferInput("text", [1], "BYTES")
        texts.set_data_from_numpy(np.array(["a"], dtype=object))
        with pytest.raises(InferenceServerException, match="not loaded") as refused:
            grpc_client.infer("all_labels", [texts])
        assert refused.value.status() == "StatusCode.UNAVAILABLE"
    finally:
        http_client.load_model("all_labels")
    with pytest.raises(InferenceServerException, match="unknown model"):
        grpc_client.infer("nothing", [wrong])
    lines = server.errors().splitlines()[logged:]
    assert [line.split(":")[1].strip().split(" ")[0] for line in lines] == [
        "POST", "gRPC", "POST", "gRPC", "gRPC"], lines
    assert lines[1].startswith("orlith serve: gRPC ModelInfer staged: 400 input x: datatype")
    assert lines[3].startswith("orlith serve: gRPC ModelInfer all_labels: 503 model all_labels")
    assert failures("staged", "1") - before["staged", "1"] == 2
    assert failures("all_labels", "0") - before["all_labels", "0"] == 2
    assert 'model="nothing"' not in http.get("/metrics").text


def test_statistics_and_configuration_extensions(server, http_client, grpc_client):
    """Triton's statistics and configuration extensions, read with tritonclient: requests that
    succeeded and failed, queue and engine time, calls per batch size; the batcher's settings,
    engines and tensors of a model."""
    def stats_http():
        found = http_client.get_inference_statistics("staged", "1")["model_stats"]
        assert [(entry["name"], entry["version"]) for entry in found] == [("staged", "1")]
        return found[0]

    before = stats_http()
    good = triton_http.InferInput("x", [4], "INT64")
    good.set_data_from_numpy(np.arange(4, dtype=np.int64))
    for _ in range(3):
        http_client.infer("staged", [good], model_version="1")
    wrong = triton_http.InferInput("x", [1], "FP32")
    wrong.set_data_from_numpy(np.ones(1, np.float32))
    with pytest.raises(InferenceServerException):
        http_client.infer("staged", [wrong], model_version="1")
    after = stats_http()
    stats, earlier = after["inference_stats"], before["inference_stats"]
    assert stats["success"]["count"] - earlier["success"]["count"] == 3
    assert stats["fail"]["count"] - earlier["fail"]["count"] == 1
    assert stats["compute_infer"]["count"] - earlier["compute_infer"]["count"] == 3
    assert stats["success"]["ns"] > earlier["success"]["ns"]
    assert after["execution_count"] - before["execution_count"] == 3
    assert after["inference_count"] - before["inference_count"] == 12
    assert after["last_inference"] > 0
    assert any(batch["batch_size"] == 4 and batch["compute_infer"]["count"] >= 3
               for batch in after["batch_stats"])
    every = http_client.get_inference_statistics()["model_stats"]
    assert {("staged", "0"), ("staged", "1"), ("add", "0")} <= {
        (entry["name"], entry["version"]) for entry in every}
    over_grpc = grpc_client.get_inference_statistics("staged", "1").model_stats
    assert len(over_grpc) == 1 and over_grpc[0].inference_stats.success.count == stats[
        "success"]["count"]
    with pytest.raises(InferenceServerException, match="unknown model"):
        http_client.get_inference_statistics("nothing")

    config = http_client.get_model_config("batched")
    assert config["max_batch_size"] == 64 and config["dynamic_batching"][
        "max_queue_delay_microseconds"] == 50_000
    assert config["input"] == [{"name": "a", "data_type": "TYPE_FP32", "dims": [3]},
                               {"name": "b", "data_type": "TYPE_FP32", "dims": [3]}]
    assert config["instance_group"][0]["count"] == 2
    unbatched = grpc_client.get_model_config("staged", "1").config
    assert unbatched.max_batch_size == 0 and [(i.name, list(i.dims)) for i in unbatched.input] == [
        ("x", [-1])]
    assert model_config_pb2.DataType.Name(unbatched.output[0].data_type) == "TYPE_INT64"
    with pytest.raises(InferenceServerException, match="no version 7"):
        grpc_client.get_model_config("staged", "7")


@pytest.fixture(scope="module")
def tls_server(models):
    """The models over HTTPS and gRPC with TLS, model control left at its default."""
    certificate, key = make_tls_certificate(models["folder"])
    process = ServerProcess(models["path"], "--grpc-port", 0, "--tls-cert", certificate,
                            "--tls-key", key, folder=models["folder"])
    yield process, certificate
    assert process.stop() in (0, -15)


def test_tls_and_model_control_off_by_default(tls_server):
    """Both bindings speak TLS alone, answer tritonclient's TLS clients, and refuse load and
    unload (403, PERMISSION_DENIED) with a message that names the flag that allows them."""
    server, certificate = tls_server
    assert server.url.startswith("https://")
    a = np.arange(3, dtype=np.float32)[None]
    with triton_http.InferenceServerClient(server.address, ssl=True,
                                           ssl_options={"ca_certs": certificate}) as client:
        assert client.infer("add", add_inputs(triton_http, a, a)).as_numpy("c").tolist() == [
            [0, 2, 4]]
        for call in (client.unload_model, client.load_model):
            with pytest.raises(InferenceServerException, match="--model-control explicit"):
                call("add")
        assert client.is_model_ready("add")
    with open(certificate, "rb") as pem:
        root = pem.read()
    with triton_grpc.InferenceServerClient(server.grpc_address, ssl=True,
                                           root_certificates=certificate) as client:
        assert client.infer("add", add_inputs(triton_grpc, a, a)).as_numpy("c").tolist() == [
            [0, 2, 4]]
    with grpc.secure_channel(server.grpc_address, grpc.ssl_channel_credentials(root)) as channel:
        stub = service_pb2_grpc.GRPCInferenceServiceStub(channel)
        for call in (stub.RepositoryModelUnload, stub.RepositoryModelLoad):
            with pytest.raises(grpc.RpcError) as refused:
                call(service_pb2.RepositoryModelUnloadRequest(model_name="add")
                     if call is stub.RepositoryModelUnload else
                     service_pb2.RepositoryModelLoadRequest(model_name="add"), timeout=30)
            assert refused.value.code() == grpc.StatusCode.PERMISSION_DENIED
            assert "--model-control explicit" in refused.value.details()
    # Neither port speaks plain text.
    with pytest.raises(httpx.HTTPError):
        httpx.get(f"http://{server.address}/v2/health/live", timeout=10)
    with triton_grpc.InferenceServerClient(server.grpc_address) as plain:
        with pytest.raises(InferenceServerException):
            plain.is_server_live(client_timeout=10)


def test_openapi_page_works_offline(http):
    """The page's scripts and styles come from this server, not from a CDN."""
    page = http.get("/v2/docs").text
    assets = re.findall(r'(?:src|href)=["\']([^"\']+)', page)
    assert "swagger" in page.lower() and assets
    assert all(asset.startswith("/v2/docs/assets/") for asset in assets), assets
    for asset in assets:
        answer = http.get(asset)
        assert answer.status_code == 200 and answer.content, asset
    assert "SwaggerUIBundle" in http.get("/v2/docs/assets/swagger-ui-bundle.js").text
    paths = http.get("/v2/openapi.json").json()["paths"]
    assert {"/v2/models/{name}/versions/{version}/infer", "/v2/repository/index",
            "/metrics"} <= set(paths)


# ---- what every peer's client expects -----------------------------------------------------------

def test_answers_peer_clients_read(http):
    assert http.get("/v2/health/live").json() == {"live": True}
    assert http.get("/v2/health/ready").json() == {"ready": True}
    assert http.get("/v2/models/add/ready").json() == {"name": "add", "ready": True}
    body = {"inputs": [{"name": "x", "datatype": "INT64", "shape": [2], "data": [1, 2]}],
            "outputs": []}
    answer = http.post("/v2/models/staged/versions/1/infer", json=body).json()
    assert [o["name"] for o in answer["outputs"]] == ["y", "z"]  # [] asks for every output
    assert isinstance(answer["id"], str) and len(answer["id"]) == 36  # a new UUID
    refused = http.post("/v2/models/staged/versions/1/infer", json=dict(body, id=7))
    assert refused.status_code == 400 and "id is not a string" in refused.json()["error"]


def test_fasttext_k_zero_answers_every_label(models, http_client):
    config = models["served"]["all_labels"]
    metadata = http_client.get_model_metadata("all_labels")
    count = len(metadata["parameters"]["labels"])
    assert count > 1 and metadata["outputs"][0]["shape"] == [-1, count, 2]
    texts = np.array(["ball goal team", "pizza pasta"], dtype=object)
    tensor = triton_http.InferInput("text", [2], "BYTES")
    tensor.set_data_from_numpy(texts)
    got = http_client.infer("all_labels", [tensor]).as_numpy("out")
    # The plug-in's k-best prediction itself takes no k <= 0: the reference asks for all of them.
    want = process_once(dict(config, fasttext=dict(config["fasttext"], k=count)), 0,
                        texts.tolist())[0]
    assert got.shape == (2, count, 2)
    for row, pairs in zip(got, want):
        assert len(pairs) == count and row.tolist() == np.float32(pairs).tolist()


def test_ray_scoring_refuses_integers_out_of_range(tmp_path):
    """A column of int64 into an int32 node: refused like the HTTP path, never wrapped."""
    from onnx import helper
    from support import make_onnx_model
    from orlith_tools.ray_serving import EngineScorer
    path = make_onnx_model(tmp_path / "twice.onnx", [helper.make_node("Add", ["x", "x"], ["y"])],
                           [("x", np.int32, [None])], [("y", np.int32, [None])])
    config = onnx_config(path, [([("x", "int32", [None])], [("y", "int32", [None])])],
                         log_level=0)
    scorer = EngineScorer(config, ["x"])
    assert scorer({"x": np.array([1, -2], np.int64)})["y"].tolist() == [2, -4]
    with pytest.raises(ValueError, match="column x: a value is out of range for int32"):
        scorer({"x": np.array([1, 2**31], np.int64)})


# ---- several server processes -----------------------------------------------------------------

CONNECTIONS = 24  # enough fresh connections that every worker takes some


@pytest.fixture(scope="module")
def workers_server(models):
    config = models["folder"] / "two.py"
    served = models["served"]
    config.write_text(repr({"add": served["add"], "staged": served["staged"]}))
    process = ServerProcess(config, "--workers", 2, "--grpc-port", 0, "--model-control",
                            "explicit", folder=models["folder"])
    wait_until_workers_serve(process, 2)
    yield process
    assert process.stop() == 0
    assert "Traceback" not in process.errors()


def wait_until_workers_serve(server, count):
    """The address lines come first; the workers line once every worker serves."""
    wait_for(lambda: f"orlith serve: {count} worker processes" in server.output()
             or not server.alive())
    assert server.alive(), server.errors()


def worker_pids(server):
    """The server's worker processes (its other child is multiprocessing's resource tracker)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read()
        except (OSError, ValueError):
            continue
        if parent == server.process.pid and b"spawn_main" in command:
            found.append(int(entry))
    return found


def open_sockets(pid):
    return sum(os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
               for fd in os.listdir(f"/proc/{pid}/fd"))


def on_fresh_connections(server, ask):
    """ask(client) on CONNECTIONS connections opened side by side, all held until every answer
    is in; the answers, and the connections each worker took."""
    pids = worker_pids(server)
    before = [open_sockets(pid) for pid in pids]
    clients = [httpx.Client(base_url=server.url, timeout=60) for _ in range(CONNECTIONS)]
    try:
        answers = [None] * CONNECTIONS

        def run(index):
            answers[index] = ask(clients[index])

        threads = [threading.Thread(target=run, args=(i,)) for i in range(CONNECTIONS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        taken = [open_sockets(pid) - count for pid, count in zip(pids, before)]
    finally:
        for client in clients:
            client.close()
    return answers, taken


ADD_BODY = {"inputs": [{"name": "a", "datatype": "FP32", "shape": [1, 3], "data": [1, 2, 3]},
                       {"name": "b", "datatype": "FP32", "shape": [1, 3], "data": [4, 5, 6]}]}


def test_workers_answer_every_endpoint(workers_server):
    lines = workers_server.output().splitlines()
    assert lines[0] == f"orlith serve: 2 model(s) (add, staged) on {workers_server.url}"
    assert lines[1] == f"orlith serve: gRPC on {workers_server.grpc_address}"
    assert lines.count("orlith serve: 2 worker processes") == 1
    assert len(worker_pids(workers_server)) == 2

    def ask(client):
        return (client.get("/v2/health/live").json(), client.get("/v2/health/ready").json(),
                client.get("/v2/models").json(),
                client.get("/v2/models/staged").json()["versions"],
                client.post("/v2/models/add/infer", json=ADD_BODY).json()["outputs"][0]["data"])

    answers, taken = on_fresh_connections(workers_server, ask)
    assert all(count > 0 for count in taken), taken
    assert set(map(repr, answers)) == {repr(({"live": True}, {"ready": True},
                                             {"models": ["add", "staged"]}, ["0", "1"],
                                             [5.0, 7.0, 9.0]))}
    with triton_grpc.InferenceServerClient(workers_server.grpc_address) as client:
        tensors = [triton_grpc.InferInput(name, [1, 3], "FP32") for name in ("a", "b")]
        for tensor, values in zip(tensors, ([1, 2, 3], [4, 5, 6])):
            tensor.set_data_from_numpy(np.float32([values]))
        assert client.infer("add", tensors).as_numpy("c").tolist() == [[5, 7, 9]]


def test_workers_all_see_unload_and_load(workers_server):
    def infer_status(client):
        return client.post("/v2/models/add/infer", json=ADD_BODY).status_code

    with httpx.Client(base_url=workers_server.url, timeout=60) as http:
        assert http.post("/v2/repository/models/add/unload").status_code == 200
        answers, taken = on_fresh_connections(workers_server, infer_status)
        assert answers == [503] * CONNECTIONS and all(count > 0 for count in taken), taken
        index, _ = on_fresh_connections(
            workers_server, lambda client: client.post("/v2/repository/index").json()[0]["state"])
        assert index == ["UNAVAILABLE"] * CONNECTIONS
        with triton_grpc.InferenceServerClient(workers_server.grpc_address) as client:
            client.load_model("add")  # through the gRPC binding this time
        answers, taken = on_fresh_connections(workers_server, infer_status)
        assert answers == [200] * CONNECTIONS and all(count > 0 for count in taken), taken
        failed = http.post("/v2/repository/models/nothing/load")
        assert failed.status_code == 404 and "unknown model nothing" in failed.json()["error"]


def test_workers_metrics_count_every_worker(workers_server):
    with httpx.Client(base_url=workers_server.url, timeout=60) as http:
        before = metric(http, "orlith_requests_total", model="add", version="0")
        _, taken = on_fresh_connections(
            workers_server, lambda client: client.post("/v2/models/add/infer", json=ADD_BODY))
        after = metric(http, "orlith_requests_total", model="add", version="0")
        engine_calls = metric(http, "orlith_engine_call_duration_seconds_count", model="add")
    assert all(count > 0 for count in taken), taken
    assert after - before == CONNECTIONS and engine_calls >= CONNECTIONS


def test_a_change_waits_for_a_worker_still_making_its_models(models):
    # A sibling serves (and takes an unload) while this worker still makes its engines: the
    # unload is done after them, never undone by them.
    ours, theirs = multiprocessing.Pipe()
    try:
        repository = WorkerRepository(ControlChannel(ours), {"add": models["served"]["add"]},
                                      ServingMetrics(), deferred=True, model_control=True)
        unloading = threading.Thread(target=repository.channel.handlers["unload"], args=("add",))
        unloading.start()
        unloading.join(0.3)
        assert unloading.is_alive()
        repository.load_all()
        unloading.join(60)
        assert not unloading.is_alive() and [name for name, _ in repository.items()] == []
        repository.close()
    finally:
        ours.close()
        theirs.close()


def test_sigterm_ends_every_worker(models):
    process = ServerProcess(models["folder"] / "two.py", "--workers", 2, folder=models["folder"])
    try:
        wait_until_workers_serve(process, 2)
        pids = worker_pids(process)
        assert len(pids) == 2
        process.process.send_signal(signal.SIGTERM)
        assert process.process.wait(60) == 0
        assert not [pid for pid in pids if os.path.exists(f"/proc/{pid}")]
        assert "Traceback" not in process.errors()
    finally:
        process.stop()

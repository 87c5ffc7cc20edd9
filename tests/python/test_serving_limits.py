"""`orlith serve` under hostile load and malformed input: request heads too large, idle and slow
connections, concurrent large bodies, shutdown with stalled clients, and the answers to inputs
that once ended in an internal error. Each load is bounded in count and time."""
import asyncio
import json
import signal
import socket
import subprocess
import threading
import time

import httpx
import numpy as np
import pytest

from orlith_tools.serving import memory_budget
from orlith_tools.serving.memory_budget import MemoryBudget
from support import (ADD_STAGES, STAGED_STAGES, ServerProcess, make_add_model, make_staged_model,
                     onnx_config)

MAX_MEMORY = 96 << 20
MAX_REQUEST = 8 << 20
MAX_CONNECTIONS = 40
HTTP_TIMEOUT = 60  # seconds, for the `http` client fixture
# The bound docs/serving.md states for requests being read and decoded: --max-memory-bytes, or
# one request's decoding when that is more, plus 160 KiB per connection.
MEMORY_BOUND = max(MAX_MEMORY, 16 * MAX_REQUEST) + MAX_CONNECTIONS * (160 << 10)


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("limits")
    served = {"add": onnx_config(make_add_model(folder / "add.onnx"), ADD_STAGES, log_level=4),
              "staged": onnx_config(make_staged_model(folder / "staged.onnx"), STAGED_STAGES,
                                    log_level=4)}
    path = folder / "models.py"
    path.write_text(repr(served))
    return {"folder": folder, "path": path}


def start(models, *args):
    return ServerProcess(models["path"], "--max-memory-bytes", MAX_MEMORY, "--max-request-bytes",
                         MAX_REQUEST, "--max-connections", MAX_CONNECTIONS, "--header-timeout", 1,
                         "--body-timeout", 1, *args, folder=models["folder"])


@pytest.fixture(scope="module")
def server(models):
    process = start(models)
    yield process
    process.stop()


def good_answer(http):
    body = {"inputs": [{"name": "x", "datatype": "INT64", "shape": [1], "data": [3]}]}
    return http.post("/v2/models/staged/versions/1/infer", json=body).json()["outputs"][0]["data"]


def memory(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) << 10
    raise AssertionError(field)


def raw_request(server, head, timeout=10):
    host, port = server.address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=timeout) as sock:
        try:
            sock.sendall(head)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server answered and closed before the head was all sent
        answer = b""
        while b"\r\n\r\n" not in answer:
            try:
                part = sock.recv(65536)
            except ConnectionResetError:
                part = b""
            if not part:
                break
            answer += part
        return answer


def test_first_line_is_the_address_and_no_false_warnings(server):
    """The command's first line names the address, before the library's own lines; and inputs
    that have defaults in the model raise no "not in the model" warning."""
    lines = server.output().splitlines()
    assert lines[0] == f"orlith serve: 2 model(s) (add, staged) on {server.url}"
    assert any("vexa version" in line for line in lines)
    assert "is not in the model" not in server.output()


@pytest.mark.parametrize("head", [
    b"GET /v2/health/live HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (8 << 20) + b"\r\n\r\n",
    # Refused while it arrives: the parser never holds the whole header.
    b"GET /v2/health/live HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (96 << 20) + b"\r\n\r\n",
    b"GET /v2/health/live HTTP/1.1\r\n" + b"".join(b"X-%d: 1\r\n" % i for i in range(300))
    + b"\r\n",
    b"GET /v2/health/live?" + b"q" * (70 << 10) + b" HTTP/1.1\r\nHost: x\r\n\r\n",
], ids=["8 MB header", "96 MB header", "300 headers", "70 KiB URL"])
def test_request_head_beyond_the_limits_is_431(server, http, head):
    before = memory(server.process.pid, "VmRSS")
    answer = raw_request(server, head)
    assert answer.startswith(b"HTTP/1.1 431 ")
    assert memory(server.process.pid, "VmRSS") - before < 16 << 20
    assert good_answer(http) == [9]


def test_heads_within_the_limits_are_answered_however_they_arrive(server):
    """Heads close to the limit: a byte at a time at the start, pipelined behind a body, or
    behind a whole smaller request in one read: none is refused."""
    def head(pad, path=b"/v2/health/live"):
        return b"GET %s HTTP/1.1\r\nHost: x\r\nX-Pad: %s\r\n\r\n" % (path, b"a" * pad)

    big = head(60 << 10)
    body = b'{"inputs":[{"name":"x","datatype":"INT64","shape":[1],"data":[3]}]}'
    post = (b"POST /v2/models/staged/versions/1/infer HTTP/1.1\r\nHost: x\r\nX-Pad: "
            + b"p" * (40 << 10) + b"\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    host, port = server.address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as sock:
        def answers(count):
            got = b""
            while got.count(b"HTTP/1.1 ") < count or not got.endswith(b"}"):
                part = sock.recv(1 << 16)
                assert part, got
                got += part
            return got

        for byte in big[:200]:
            sock.sendall(bytes([byte]))
        sock.sendall(big[200:] + post + post + big)
        first = answers(4)
        assert first.count(b"HTTP/1.1 200 OK") == 4 and first.count(b'"data":[9]') == 2
        sock.sendall(head(30 << 10) + big)  # both begin in the first piece the server parses
        assert answers(2).count(b"HTTP/1.1 200 OK") == 2


def closed_by_server(sock):
    try:
        return sock.recv(100) == b""
    except ConnectionResetError:
        return True


def test_idle_and_slow_connections_do_not_lock_out_a_client(server, http):
    """More idle connections than the cap, and clients that send half a head or half a body:
    the oldest idle ones make room, the slow ones are closed by the timeouts, and a good client
    is answered all along."""
    host, port = server.address.rsplit(":", 1)
    idle = [socket.create_connection((host, int(port))) for _ in range(MAX_CONNECTIONS + 20)]
    slow_head = socket.create_connection((host, int(port)), timeout=15)
    slow_head.sendall(b"POST /v2/models/add/infer HTTP/1.1\r\nHost: x\r\n")
    slow_body = socket.create_connection((host, int(port)), timeout=15)
    slow_body.sendall(b"POST /v2/models/add/infer HTTP/1.1\r\nHost: x\r\nContent-Length: 1000"
                      b"\r\n\r\n{\"inputs\"")
    try:
        assert good_answer(http) == [9]
        with httpx.Client(base_url=server.url, timeout=30) as fresh:  # a new connection
            assert good_answer(fresh) == [9]
        # Closed by the server within the timeouts (1 s here), not held.
        assert closed_by_server(slow_head) and closed_by_server(slow_body)
    finally:
        for sock in idle + [slow_head, slow_body]:
            sock.close()
    assert server.alive()


def test_concurrent_large_bodies_stay_within_the_memory_bound(server, http):
    """Six 7 MiB JSON bodies at once: requests wait for their share of the decoding budget, so
    the resident memory stays under the stated bound; all are answered, and so is a small one."""
    rows = (7 << 20) // 60
    values = np.round(np.random.default_rng(1).standard_normal(rows * 3), 6).tolist()
    body = json.dumps({"inputs": [
        {"name": name, "datatype": "FP32", "shape": [rows, 3], "data": values}
        for name in ("a", "b")]}).encode()
    assert 6 << 20 < len(body) < MAX_REQUEST
    baseline = memory(server.process.pid, "VmRSS")
    statuses = []

    def send():
        with httpx.Client(base_url=server.url, timeout=120) as own:
            statuses.append(own.post("/v2/models/add/infer", content=body).status_code)

    threads = [threading.Thread(target=send) for _ in range(6)]
    for thread in threads:
        thread.start()
    assert good_answer(http) == [9]
    for thread in threads:
        thread.join()
    peak = memory(server.process.pid, "VmHWM")
    assert statuses == [200] * 6
    assert peak - baseline < MEMORY_BOUND, f"{(peak - baseline) >> 20} MiB over the baseline"


def test_the_memory_bound_holds_round_after_round(server):
    """Hostile rounds one after the other (concurrent large JSON bodies of numbers, then of one
    long text), three times: what a round freed is handed back to the system rather than kept
    resident beside the next round's reservations, so the stated bound holds for the peak of
    them all, not only for the first."""
    rows = (7 << 20) // 60
    values = np.round(np.random.default_rng(2).standard_normal(rows * 3), 6).tolist()
    numbers = json.dumps({"inputs": [
        {"name": name, "datatype": "FP32", "shape": [rows, 3], "data": values}
        for name in ("a", "b")]}).encode()
    text = json.dumps({"inputs": [{"name": "x", "datatype": "INT64", "shape": [1],
                                   "data": [1]}], "id": "x" * (6 << 20)}).encode()
    baseline = memory(server.process.pid, "VmRSS")
    statuses = []

    def post(path, content):
        with httpx.Client(base_url=server.url, timeout=120) as own:
            statuses.append(own.post(path, content=content).status_code)

    retained = []
    for _ in range(3):
        for path, body in (("/v2/models/add/infer", numbers),
                           ("/v2/models/staged/versions/1/infer", text)):
            threads = [threading.Thread(target=post, args=(path, body)) for _ in range(6)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        time.sleep(0.5)
        retained.append(memory(server.process.pid, "VmRSS") - baseline)
    peak = memory(server.process.pid, "VmHWM")
    assert statuses == [200] * 36
    shown = [amount >> 20 for amount in retained]
    assert peak - baseline < MEMORY_BOUND, f"{(peak - baseline) >> 20} MiB over the baseline"
    # Kept by the allocator, the frameworks' arenas and the interpreter: well within the budget.
    assert max(retained) < MAX_MEMORY * 2 // 5, f"resident after each round: {shown} MiB"


def test_a_release_while_the_heap_is_trimmed_gets_a_pass_of_its_own(monkeypatch):
    """What a large request frees after a running trim went by is trimmed too: its release
    asks for another pass instead of being dropped."""
    passes, first_running, go_on = [], threading.Event(), threading.Event()
    for thread in threading.enumerate():  # the passes other budgets of this process asked for
        if thread.name == "orlith-trim":
            thread.join(10)

    def trim():
        passes.append(time.monotonic())
        if len(passes) == 1:
            first_running.set()
            go_on.wait(10)

    monkeypatch.setattr(memory_budget, "_TRIM", trim)
    budget = MemoryBudget(1 << 30)

    async def releases():
        first, second = await budget.acquire(32 << 20), await budget.acquire(32 << 20)
        budget.release(first)
        assert first_running.wait(10)
        budget.release(second)
        go_on.set()

    asyncio.run(releases())
    deadline = time.monotonic() + 10
    while len(passes) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.1)
    assert len(passes) == 2


BAD = [
    # (path, body, status, part of the error)
    ("/v2/models/staged/versions/1/infer",
     '{"inputs": [{"name": "x", "datatype": "INT64", "shape": [' + "9" * 4300 + '], "data": [1]}]}',
     400, "non-negative 64-bit integers"),
    ("/v2/models/add/infer",
     '{"inputs": [{"name": "a", "datatype": "FP32", "shape": [' + ", ".join(["4" * 18] * 300)
     + '], "data": [1]}]}', 400, "does not match"),
    ("/v2/models/staged/versions/%C2%B2/infer", "{}", 400, "is not a stage number"),
    ("/v2/models/staged/versions/" + "1" * 5000 + "/infer", "{}", 400, "is not a stage number"),
    ("/v2/models/add/infer",
     '{"inputs": [{"name": "a", "datatype": "FP32", "shape": [1, 3], "data": [true, false, true]}]}',
     400, "does not hold FP32"),
    ("/v2/models/staged/versions/1/infer",
     '{"inputs": [{"name": "x", "datatype": "INT64", "shape": [2], "data": [true, 1]}]}',
     400, "does not hold INT64"),
]


@pytest.mark.parametrize("path,body,status,message", BAD, ids=[b[3] for b in BAD])
def test_unreadable_requests_are_400_with_one_log_line(server, http, path, body, status,
                                                       message):
    logged = len(server.errors().splitlines())
    response = http.post(path, content=body)
    assert response.status_code == status and message in response.json()["error"]
    new = server.errors().splitlines()[logged:]
    assert len(new) == 1 and new[0].startswith("orlith serve: POST ") and message in new[0]


def strict_json(text):
    def refuse(constant):
        raise ValueError(f"not strict JSON: {constant}")
    return json.loads(text, parse_constant=refuse)


def non_finite_request(binary_output):
    """inf + -inf is NaN, inf + 1 is inf: an add request whose first output row holds both."""
    a, b = np.array([[np.inf, np.inf, 2]], "<f4"), np.array([[-np.inf, 1, 2]], "<f4")
    header = json.dumps({"inputs": [
        {"name": name, "datatype": "FP32", "shape": [1, 3], "parameters": {"binary_data_size": 12}}
        for name in ("a", "b")], "outputs": [
        {"name": "c", "parameters": {"binary_data": binary_output}}]}).encode()
    return header + a.tobytes() + b.tobytes(), {"Inference-Header-Content-Length": str(len(header))}


def test_non_finite_results_are_null_in_json_and_exact_in_binary(http):
    """Asked for JSON, an output holding NaN or an infinity stays JSON, strict JSON: null where
    the value has no text. Asked for binary data, the values come back exactly."""
    body, headers = non_finite_request(binary_output=False)
    response = http.post("/v2/models/add/infer", content=body, headers=headers)
    assert response.status_code == 200
    assert response.headers["content-type"] == "application/json"
    assert "inference-header-content-length" not in response.headers
    output = strict_json(response.content)["outputs"][0]
    assert output["data"] == [None, None, 4] and "parameters" not in output

    body, headers = non_finite_request(binary_output=True)
    response = http.post("/v2/models/add/infer", content=body, headers=headers)
    length = int(response.headers["inference-header-content-length"])
    assert strict_json(response.content[:length])["outputs"][0]["parameters"] == {
        "binary_data_size": 12}
    got = np.frombuffer(response.content[length:], "<f4")
    assert np.isnan(got[0]) and got[1:].tolist() == [np.inf, 4]


FLOAT_INPUTS = [
    ("NaN, Infinity and -Infinity say what they mean", "[NaN, Infinity, -Infinity]", 200),
    ("the largest FP32", "[3.4028234e38, -3.4028234e38, 0]", 200),
    ("beyond FP32", "[1e39, 1, 1]", 400),
    ("beyond FP32, negative", "[1, -4e38, 1]", 400),
    ("beyond a double", "[1, 1, 1e400]", 400),
]


@pytest.mark.parametrize("case,data,status", FLOAT_INPUTS, ids=[c[0] for c in FLOAT_INPUTS])
def test_float_inputs_beyond_their_range_are_refused(http, case, data, status):
    """Python's encoder (and so tritonclient's) writes NaN and Infinity, which are read; a finite
    number beyond the input type's range is refused like an integer out of range, never read as
    an infinity."""
    body = ('{"inputs": [{"name": "a", "datatype": "FP32", "shape": [1, 3], "data": ' + data
            + '}, {"name": "b", "datatype": "FP32", "shape": [1, 3], "data": [0, 0, 0]}], '
            '"parameters": {"binary_data_output": true}}')
    response = http.post("/v2/models/add/infer", content=body)
    assert response.status_code == status, response.text
    if status == 400:
        assert "out of range for FP32" in response.json()["error"] or (
            "beyond the range of FP64" in response.json()["error"])
    else:
        length = int(response.headers["inference-header-content-length"])
        got = np.frombuffer(response.content[length:], "<f4")
        assert np.array_equal(got, np.array(json.loads(data), np.float32), equal_nan=True)


def stalled_clients(server, count):
    host, port = server.address.rsplit(":", 1)
    clients = []
    for _ in range(count):
        sock = socket.create_connection((host, int(port)))
        sock.sendall(b"POST /v2/models/add/infer HTTP/1.1\r\nHost: x\r\nContent-Length: 100000"
                     b"\r\n\r\n{\"inputs\": [")
        clients.append(sock)
    return clients


@pytest.mark.parametrize("signals", [1, 2], ids=["graceful timeout", "second SIGTERM"])
def test_sigterm_with_stalled_clients_ends_the_server(models, signals):
    """Four clients stalled in the middle of a body: one SIGTERM ends the server once the
    shutdown timeout has passed, a second one at once."""
    shutdown = 2 if signals == 1 else 120
    process = ServerProcess(models["path"], "--body-timeout", 600, "--shutdown-timeout", shutdown,
                            folder=models["folder"])
    clients = stalled_clients(process, 4)
    try:
        time.sleep(0.3)
        process.process.send_signal(signal.SIGTERM)
        if signals == 2:
            time.sleep(0.5)
            assert process.alive()  # still waiting for the stalled clients
            process.process.send_signal(signal.SIGTERM)
        try:
            process.process.wait(30)
        except subprocess.TimeoutExpired:
            pytest.fail("the server was still running 30 s after SIGTERM")
    finally:
        for sock in clients:
            sock.close()
        process.stop()
    assert "Traceback" not in process.errors()


def test_uvicorn_has_what_the_limits_build_on():
    """The limits subclass uvicorn's protocol and read its internals: an upgrade that drops one
    fails here and refuses to serve, instead of leaving the limits silently off."""
    from uvicorn import Server
    from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

    from orlith_tools.serving.errors import ServingError
    from orlith_tools.serving.http_limits import PROTOCOL_MEMBERS, check_uvicorn
    assert check_uvicorn() is None, "a uvicorn release the HTTP limits were not tested with"
    assert "may not hold" in check_uvicorn(version="0.99.0")
    stripped = type("HttpToolsProtocol", (), {name: getattr(HttpToolsProtocol, name)
                                              for name in PROTOCOL_MEMBERS[1:]})
    with pytest.raises(ServingError, match=r"uvicorn 0\.99\.0 lacks HttpToolsProtocol\."
                                           r"connection_made, on which"):
        check_uvicorn(stripped, Server, "0.99.0")

"""Several server processes (`orlith serve --workers N`): one interpreter lock no longer caps the
throughput of small models.

The parent binds the HTTP socket once and hands it to every worker; the gRPC port is shared
through SO_REUSEPORT (the parent holds the port, bound but not listening, so that port 0 names
one port for all). Each worker has its own event loop, engines and queues. The parent keeps a
control channel (a pipe) to every worker: a repository change taken by one worker is done by
every worker before it is answered, and /metrics gathers the counts of every worker. A worker
tells the parent once it serves; the parent announces the workers when all of them do. Signals
reach the parent, which passes each one on, so a second SIGTERM still ends a shutdown at once.
"""
from __future__ import annotations

import itertools
import multiprocessing
import os
import signal
import socket
import sys
import threading
from concurrent.futures import Future
from multiprocessing.connection import Connection, wait
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

from .errors import RequestError
from .metrics import ServingMetrics
from .model import ModelRepository

MAX_AUTO_WORKERS = 8


def worker_count(text: str) -> int:
    """--workers: a positive count, or "auto" for half the CPUs this process may use (the other
    half runs the engines' own threads and the clients), from 1 to MAX_AUTO_WORKERS."""
    if text == "auto":
        return max(1, min(MAX_AUTO_WORKERS, len(os.sched_getaffinity(0)) // 2))
    if not text.isascii() or not text.isdigit() or not 1 <= int(text) <= 256:
        raise ValueError("--workers must be a count from 1 to 256 or auto")
    return int(text)


def reserve_shared_port(host: str, port: int) -> socket.socket:
    """A socket bound to (host, port) with SO_REUSEPORT and not listening: it holds the port
    (port 0 picks one) for the workers' gRPC servers to listen on together."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind((host, port))
    except BaseException:
        sock.close()
        raise
    return sock


# ---- a worker's side of the control channel -----------------------------------------------------

class ControlChannel:
    """A worker's pipe to the parent: asks it for what every worker must do or tell, and does
    what the parent asks of this worker. Its reader thread ends the worker when the parent
    goes."""

    def __init__(self, connection: Connection) -> None:
        self.connection = connection
        self._sending = threading.Lock()
        self._numbers = itertools.count()
        self._waiting: Dict[int, "Future[Any]"] = {}
        self.handlers: Dict[str, Callable[..., Any]] = {}
        # Set by a SIGTERM that came before the worker's server ran.
        self.stopped = threading.Event()

    def start(self) -> None:
        threading.Thread(target=self._read, name="orlith-control", daemon=True).start()

    def serving(self) -> None:
        """Tells the parent that this worker's server has started."""
        self._send(("serving",))

    def ask(self, what: str, *arguments: Any) -> Any:
        """Every worker's answers to what (this one's among them), once all have answered;
        raises the first RequestError one of them raised."""
        number = next(self._numbers)
        future: "Future[Any]" = Future()
        self._waiting[number] = future
        self._send(("ask", number, what, arguments))
        return future.result()

    def _send(self, message: Tuple[Any, ...]) -> None:
        with self._sending:
            self.connection.send(message)

    def _read(self) -> None:
        while True:
            try:
                message = self.connection.recv()
            except (EOFError, OSError):
                # The parent is gone: this worker shuts down as for a SIGTERM.
                os.kill(os.getpid(), signal.SIGTERM)
                return
            if message[0] == "answer":
                _, number, answers, failure = message
                future = self._waiting.pop(number)
                if failure is not None:
                    future.set_exception(RequestError(*failure))
                else:
                    future.set_result(answers)
            else:
                # A change may take long (an unload waits for calls in flight): never hold up
                # the channel with it.
                threading.Thread(target=self._do, args=message[1:], daemon=True).start()

    def _do(self, number: int, what: str, arguments: Tuple[Any, ...]) -> None:
        failure = None
        answer = None
        try:
            answer = self.handlers[what](*arguments)
        except RequestError as error:
            failure = (str(error), error.status)
        except Exception as error:
            failure = (f"internal error: {type(error).__name__}: {str(error)[:200]}", 500)
        self._send(("done", number, answer, failure))


class WorkerRepository(ModelRepository):
    """A worker's repository: a load or unload asked of it is done by every worker.

    A sibling may serve, and so take a change, while this worker still makes its models: the
    change waits until they are made, or the startup would undo it (a model unloaded everywhere
    would be loaded again here)."""

    def __init__(self, channel: ControlChannel, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.channel = channel
        self._started = threading.Event()
        channel.handlers["load"] = self._after_startup(super().load)
        channel.handlers["unload"] = self._after_startup(super().unload)

    def _after_startup(self, change: Callable[[str], None]) -> Callable[[str], None]:
        def changed(name: str) -> None:
            self._started.wait()
            change(name)
        return changed

    def load_all(self) -> None:
        super().load_all()
        self._started.set()

    def load(self, name: str) -> None:
        self.check_control()
        self.channel.ask("load", name)

    def unload(self, name: str) -> None:
        self.check_control()
        self.channel.ask("unload", name)


def gather_metrics(channel: ControlChannel, metrics: ServingMetrics) -> None:
    """metrics renders the counts of every worker."""
    channel.handlers["metrics"] = metrics.snapshot
    metrics.sources = lambda: channel.ask("metrics")


# ---- the parent -----------------------------------------------------------------------------

def _worker_main(run: Callable[..., int], arguments: Tuple[Any, ...],
                 connection: Connection) -> None:
    # Signals come from the parent alone: a Ctrl-C at a terminal reaches the parent's group, and
    # the parent passes it on once.
    os.setpgid(0, 0)
    channel = ControlChannel(connection)
    # Until its server runs and takes the signals over, a SIGTERM is noted, so that a worker told
    # to stop while it makes its engines stops before it serves (see ControlChannel.stopped).
    # The server passes the signals it took on once it has shut down: noted again, harmlessly.
    signal.signal(signal.SIGTERM, lambda _sig, _frame: channel.stopped.set())
    sys.exit(run(*arguments, channel))


class _Asked:
    """One worker's question, passed to every worker: answered once none is left pending."""
    __slots__ = ("worker", "number", "answers", "pending", "failure")

    def __init__(self, worker: int, number: int, pending: Set[int]) -> None:
        self.worker = worker
        self.number = number
        self.answers: List[Any] = []
        self.pending = pending
        self.failure: Optional[Tuple[str, int]] = None


def run_workers(count: int, run: Callable[..., int], arguments: Tuple[Any, ...],
                all_serving: Callable[[], None] = lambda: None) -> int:
    """Runs count processes of run(*arguments, channel) and relays between them until all have
    ended; the exit code is the first failed worker's, else 0. When one worker fails, the
    others are stopped. all_serving() is called once every worker has said it serves."""
    context = multiprocessing.get_context("spawn")
    processes = []
    connections: List[Connection] = []
    for index in range(count):
        ours, theirs = context.Pipe()
        process = context.Process(target=_worker_main, args=(run, arguments, theirs),
                                  name=f"orlith-worker-{index}")
        process.start()
        theirs.close()
        processes.append(process)
        connections.append(ours)

    def pass_on(sig: int, _frame: Any) -> None:
        for process in processes:
            if process.exitcode is None and process.pid is not None:
                try:
                    os.kill(process.pid, sig)
                except ProcessLookupError:
                    pass

    previous = {sig: signal.signal(sig, pass_on) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        return _relay(processes, connections, pass_on, all_serving)
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
        for connection in connections:
            connection.close()


def _relay(processes: List[Any], connections: List[Connection],
           stop: Callable[[int, Any], None], all_serving: Callable[[], None]) -> int:
    asked: Dict[int, _Asked] = {}
    numbers = itertools.count()
    running = set(range(len(connections)))
    starting = set(running)
    code = 0

    def send(worker: int, message: Tuple[Any, ...]) -> None:
        try:
            connections[worker].send(message)
        except OSError:
            pass  # the worker has just ended: its end of file comes next

    def settle(key: int, entry: _Asked) -> None:
        if entry.pending:
            return
        del asked[key]
        if entry.worker in running:
            send(entry.worker, ("answer", entry.number, entry.answers, entry.failure))

    while running:
        ready = wait([connections[index] for index in running])
        for worker in [index for index in running if connections[index] in ready]:
            connection = connections[worker]
            try:
                message = connection.recv()
            except (EOFError, OSError):
                running.discard(worker)
                processes[worker].join()
                exit_code = processes[worker].exitcode or 0
                if exit_code < 0:
                    exit_code = 128 - exit_code  # ended by a signal, as a shell reports it
                if exit_code not in (0, 130) and not code:
                    code = exit_code
                    stop(signal.SIGTERM, None)
                # A worker that ended answers nothing more: its siblings' answers stand.
                for key, entry in list(asked.items()):
                    entry.pending.discard(worker)
                    settle(key, entry)
                continue
            if message[0] == "serving":
                starting.discard(worker)
                if not starting and not code:
                    all_serving()
            elif message[0] == "ask":
                _, number, what, arguments = message
                key = next(numbers)
                asked[key] = _Asked(worker, number, set(running))
                for index in running:
                    send(index, ("do", key, what, arguments))
            else:
                _, key, answer, failure = message
                entry = asked[key]
                entry.answers.append(answer)
                if failure is not None and entry.failure is None:
                    entry.failure = failure
                entry.pending.discard(worker)
                settle(key, entry)
    return code

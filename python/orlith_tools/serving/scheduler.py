"""The queue in front of a model's engines: one thread per engine takes calls from it, one at a
time as the library runs them, and (with the batcher on) merges concurrent calls for one stage
into one engine call along the first dimension, splitting the results back.

A thread of its own per engine, rather than a pool: many worker threads waking in turn on the
engine's lock and the interpreter lock cost more than a small model's run.

Calls from an event loop (submit_async) get an asyncio future; an engine call hands the results of
all the loop's requests it answered back in one callback, rather than one thread-safe wake-up
per request.

A thread filling a batch is woken only once the calls it waits for have come (or at its
deadline), not by each of them in turn: every wake-up of an engine thread contends with the
event loop for the interpreter lock.
"""
from __future__ import annotations

import asyncio
import threading
import time
from collections import deque
from concurrent.futures import Future
from dataclasses import dataclass, field
from typing import Any, Callable, Deque, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .configuration import ServingOptions
from .errors import RequestError

# Seconds a client is told to wait before it tries a full queue again.
RETRY_AFTER = "1"

EngineCall = Callable[[int, int, Sequence[Any]], List[np.ndarray]]
"""(engine handle, stage, engine inputs) -> the outputs as arrays."""


class QueueObserver:
    """What the engine threads report; the metrics layer fills these in."""

    def queued_calls(self, seconds: Sequence[float]) -> None:
        pass

    def engine_call(self, seconds: float, batch_rows: int, requests: int) -> None:
        pass


@dataclass
class _Call:
    stage: int
    inputs: Sequence[Any]
    rows: int
    # Calls with equal keys can be stacked: the same stage, every input's later dimensions and
    # element type the same.
    key: Optional[Tuple[Any, ...]]
    # A thread future, or an asyncio future of `loop`.
    future: Any
    loop: Optional[asyncio.AbstractEventLoop] = None
    enqueued: float = field(default_factory=time.perf_counter)

    def claim(self) -> bool:
        """False when the caller has given up on the call (it is then not run)."""
        if self.loop is None:
            return bool(self.future.set_running_or_notify_cancel())
        return not self.future.cancelled()


def _stack_key(stage: int, inputs: Sequence[Any]) -> Tuple[Optional[Tuple[Any, ...]], int]:
    """(the key of calls that stack with this one, its rows); key None when it stacks with none."""
    rows = -1
    parts: List[Any] = [stage]
    for value in inputs:
        part: Any
        if isinstance(value, list):  # fastText texts
            count, part = len(value), "texts"
        elif isinstance(value, np.ndarray) and value.ndim >= 1:
            count, part = value.shape[0], (value.shape[1:], value.dtype.str)
        else:
            return None, 0
        if rows not in (-1, count):
            return None, 0
        rows = count
        parts.append(part)
    return tuple(parts), max(rows, 0)


def _rows(inputs: Sequence[Any]) -> int:
    """The rows of a call as the batch-size metric counts them: its first input's length."""
    first = inputs[0] if inputs else None
    if isinstance(first, list) or (isinstance(first, np.ndarray) and first.ndim >= 1):
        return len(first)
    return 1


def _stack(values: List[Any]) -> Any:
    if isinstance(values[0], list):
        return [text for value in values for text in value]
    return np.concatenate(values, axis=0)


class Scheduler:
    """Calls queued for a model's engines; submit() gives a future of the call's outputs."""

    def __init__(self, name: str, handles: Sequence[int], call: EngineCall,
                 options: ServingOptions, observer: Optional[QueueObserver] = None) -> None:
        self.name = name
        self.options = options
        self.observer = observer or QueueObserver()
        self._call = call
        self._queue: Deque[_Call] = deque()
        lock = threading.Lock()
        # Idle engine threads wait on _ready for a call; a thread filling a batch on _filling.
        self._ready = threading.Condition(lock)
        self._filling = threading.Condition(lock)
        # The batches being filled: their key -> the rows they still take.
        self._fillers: Dict[Tuple[Any, ...], int] = {}
        self._closing = False
        self._threads = [threading.Thread(target=self._serve, args=(handle,), daemon=True,
                                          name=f"orlith-{name}-{index}")
                         for index, handle in enumerate(handles)]
        for thread in self._threads:
            thread.start()

    @property
    def depth(self) -> int:
        return len(self._queue)

    def submit(self, stage: int, inputs: Sequence[Any]) -> "Future[List[np.ndarray]]":
        """Queues one call: a thread future of its outputs."""
        future: "Future[List[np.ndarray]]" = Future()
        self._enqueue(stage, inputs, future, None)
        return future

    def submit_async(self, stage: int, inputs: Sequence[Any]) -> "asyncio.Future[List[np.ndarray]]":
        """Queues one call from the running event loop: an asyncio future of its outputs."""
        loop = asyncio.get_running_loop()
        future: "asyncio.Future[List[np.ndarray]]" = loop.create_future()
        self._enqueue(stage, inputs, future, loop)
        return future

    def _enqueue(self, stage: int, inputs: Sequence[Any], future: Any,
                 loop: Optional[asyncio.AbstractEventLoop]) -> None:
        key, rows = (_stack_key(stage, inputs) if self.options.batching
                     else (None, _rows(inputs)))
        with self._ready:
            if self._closing:
                raise RequestError(f"model {self.name} is being unloaded", 503,
                                   {"Retry-After": RETRY_AFTER})
            if len(self._queue) >= self.options.max_queue:
                raise RequestError(f"model {self.name}: the queue is full "
                                   f"({self.options.max_queue} calls)", 503,
                                   {"Retry-After": RETRY_AFTER})
            self._queue.append(_Call(stage, inputs, rows, key, future, loop))
            wanted = self._fillers.get(key) if key is not None else None
            if key is None or wanted is None or rows > wanted:
                self._ready.notify()  # no batch takes it: an idle engine may
            else:
                self._fillers[key] = wanted - rows
                if wanted == rows:
                    self._filling.notify_all()  # a batch is full

    def close(self) -> None:
        """Runs what is queued, then ends the engine threads."""
        with self._ready:
            self._closing = True
            self._ready.notify_all()
            self._filling.notify_all()
        for thread in self._threads:
            thread.join()

    # ---- engine threads ---------------------------------------------------------------------

    def _serve(self, handle: int) -> None:
        while True:
            with self._ready:
                while not self._queue and not self._closing:
                    self._ready.wait()
                if not self._queue:
                    return
                calls = self._take()
            self._run(handle, calls)

    def _take(self) -> List[_Call]:
        """The next call, and with the batcher on the calls that stack with it, waiting up to
        max_queue_delay_us for more (the lock held, released while waiting)."""
        first = self._queue.popleft()
        calls = [first]
        limit = self.options.max_batch_size
        if first.key is None or first.rows >= limit:
            return calls
        rows = first.rows
        deadline = first.enqueued + self.options.max_queue_delay_us / 1e6
        while True:
            kept: Deque[_Call] = deque()
            while self._queue and rows < limit:
                candidate = self._queue.popleft()
                if candidate.key == first.key and rows + candidate.rows <= limit:
                    calls.append(candidate)
                    rows += candidate.rows
                else:
                    kept.append(candidate)
            kept.extend(self._queue)
            self._queue = kept
            left = deadline - time.perf_counter()
            if rows >= limit or left <= 0 or self._closing:
                self._fillers.pop(first.key, None)
                return calls
            self._fillers[first.key] = limit - rows
            self._filling.wait(left)

    def _run(self, handle: int, calls: List[_Call]) -> None:
        started = time.perf_counter()
        self.observer.queued_calls([started - call.enqueued for call in calls])
        live = [call for call in calls if call.claim()]
        if not live:
            return
        try:
            if len(live) == 1:
                outputs = [self._call(handle, live[0].stage, live[0].inputs)]
            else:
                merged = [_stack([call.inputs[i] for call in live])
                          for i in range(len(live[0].inputs))]
                outputs = self._split(self._call(handle, live[0].stage, merged), live)
        except BaseException as error:  # every waiting request gets the failure
            _settle_all(live, [error] * len(live), failed=True)
            return
        finally:
            self.observer.engine_call(time.perf_counter() - started,
                                      sum(call.rows for call in live), len(live))
        _settle_all(live, outputs, failed=False)

    def _split(self, outputs: List[np.ndarray], calls: List[_Call]) -> List[List[np.ndarray]]:
        total = sum(call.rows for call in calls)
        for output in outputs:
            if output.ndim == 0 or output.shape[0] != total:
                raise RequestError(f"model {self.name}: a batched call returned an output of "
                                   f"shape {list(output.shape)} for {total} rows; its outputs "
                                   f"do not follow the first dimension", 500)
        bounds = np.cumsum([call.rows for call in calls])[:-1]
        pieces = [np.split(output, bounds) for output in outputs]
        return [[piece[i] for piece in pieces] for i in range(len(calls))]


def _settle_all(calls: List[_Call], outcomes: Sequence[Any], failed: bool) -> None:
    """Gives each call its result (or error): thread futures here, asyncio futures in one
    callback on their loop."""
    by_loop: Dict[asyncio.AbstractEventLoop, List[Tuple[Any, Any]]] = {}
    for call, outcome in zip(calls, outcomes):
        if call.loop is None:
            _settle(call.future, outcome, failed)
        else:
            by_loop.setdefault(call.loop, []).append((call.future, outcome))
    for loop, settled in by_loop.items():
        try:
            loop.call_soon_threadsafe(_settle_on_loop, settled, failed)
        except RuntimeError:
            pass  # the loop has closed: nobody waits for these any more


def _settle_on_loop(settled: List[Tuple[Any, Any]], failed: bool) -> None:
    for future, outcome in settled:
        if not future.done():  # else cancelled meanwhile: the request has gone
            _settle(future, outcome, failed)


def _settle(future: Any, outcome: Any, failed: bool) -> None:
    if failed:
        future.set_exception(outcome)
    else:
        future.set_result(outcome)

"""The queue in front of a model's engines: one thread per engine takes calls from it, one at a
time as the library runs them, and (with the batcher on) merges concurrent calls for one stage
into one engine call along the first dimension, splitting the results back, by the rules of
batching.py.

A thread of its own per engine, rather than a pool: many worker threads waking in turn on the
engine's lock and the interpreter lock cost more than a small model's run.

Calls from an event loop (submit_async) get an asyncio future. A model whose calls are cheap runs
them on that loop itself: handing a call to an engine thread and its result back to the loop
costs the loop more than a call of a few dozen microseconds (each hand-off fights over the
interpreter lock), so such calls, batched or not, go straight to an engine between two requests.
The loop learns what is cheap from the calls it runs (see _LoopCalls); a dearer call, or one
whose inputs are much larger than any it has run, goes to the engine threads, which then hand
the results of all the loop's requests an engine call answered back in one callback.

A thread waiting for company is woken only once the calls it waits for have come (or at its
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
from typing import Any, Callable, Deque, Dict, List, Optional, Sequence, Set, Tuple

import numpy as np

from .batching import StackKey, call_rows, input_bytes, run_merged, stack_key, waits_for_company
from .configuration import ServingOptions
from .errors import RequestError

# Seconds a client is told to wait before it tries a full queue again.
RETRY_AFTER = "1"

# Engine calls that take at most this many seconds run on the event loop that asked for them.
# Measured with small networks on the CPU: at 16 and 64 microseconds a call answered requests
# 1.9 and 1.2 times as fast on the loop as on two engine threads, at 300 microseconds half as
# fast. 0 keeps every call on the engine threads.
LOOP_CALL_LIMIT = 100e-6
# Bytes of input a call may have to run on the loop before the loop has run a brief call that
# large; after that, up to four times the largest brief call.
LOOP_CALL_FIRST_BYTES = 1 << 16
# Seconds before calls found dear on the loop may return to it: doubling from the first to the
# last each time they are found dear again.
LOOP_RETRY_FIRST, LOOP_RETRY_LAST = 1.0, 64.0

EngineCall = Callable[[int, int, Sequence[Any]], List[np.ndarray]]
"""(engine handle, stage, engine inputs) -> the outputs as arrays."""


class QueueObserver:
    """What the engine threads report; the metrics layer fills these in."""

    def queued_calls(self, seconds: Sequence[float], stage: int = 0) -> None:
        pass

    def engine_call(self, seconds: float, batch_rows: int, requests: int, stage: int = 0) -> None:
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


class _LoopCalls:
    """What the scheduler has learnt of a model's calls: whether the next one is cheap enough
    to run on the event loop.

    A model starts on the engine threads. Once one of their calls has run briefly (the shortest
    is taken, the one least stretched by waiting for the interpreter lock), calls move to the
    loop, which from then on measures them itself: a running mean, each measurement capped
    so that one stall (a collection, a page fault) cannot send the model back. When the mean
    grows dear, calls go back to the threads, and return only after a while (longer each time)
    and once the threads have again been brief. Inputs far beyond the largest brief call on the
    loop go to the threads unmeasured: a model's cost grows with its input, and one long call on
    the loop holds up every other request."""

    __slots__ = ("cost", "thread_best", "largest", "retry_at", "retry_wait")

    def __init__(self) -> None:
        self.cost = float("inf")  # not known to be cheap on the loop
        self.thread_best = float("inf")
        self.largest = 0
        self.retry_at = 0.0
        self.retry_wait = LOOP_RETRY_FIRST

    def takes(self, nbytes: int) -> bool:
        if nbytes > max(LOOP_CALL_FIRST_BYTES, 4 * self.largest):
            return False
        if self.cost <= LOOP_CALL_LIMIT:
            return True
        if self.thread_best > LOOP_CALL_LIMIT or time.monotonic() < self.retry_at:
            return False
        # A fresh start on the threads' word, which one slow call (a new engine's first run, a
        # collection) does not undo; two dear calls do.
        self.cost = LOOP_CALL_LIMIT / 2
        return True

    def ran_on_loop(self, seconds: float, nbytes: int) -> None:
        was_cheap = self.cost <= LOOP_CALL_LIMIT
        self.cost += (min(seconds, 4 * LOOP_CALL_LIMIT) - self.cost) / 8
        if seconds <= LOOP_CALL_LIMIT:
            self.largest = max(self.largest, nbytes)
        if was_cheap and self.cost > LOOP_CALL_LIMIT:
            self.thread_best = float("inf")
            self.retry_at = time.monotonic() + self.retry_wait
            self.retry_wait = min(2 * self.retry_wait, LOOP_RETRY_LAST)
        elif self.cost <= LOOP_CALL_LIMIT / 4:
            self.retry_wait = LOOP_RETRY_FIRST  # settled as cheap: a later slip starts afresh

    def ran_on_thread(self, seconds: float) -> None:
        if seconds < self.thread_best:
            self.thread_best = seconds


class _LoopBatch:
    """Calls for one stack key waiting on the loop to be run as one."""

    __slots__ = ("calls", "rows", "timer", "deadline")

    def __init__(self, call: _Call, delay_us: int) -> None:
        self.calls = [call]
        self.rows = call.rows
        self.timer: Optional[asyncio.Handle] = None
        self.deadline = call.enqueued + delay_us / 1e6


class Scheduler:
    """Calls queued for a model's engines; submit() gives a future of the call's outputs."""

    def __init__(self, name: str, handles: Sequence[int], call: EngineCall,
                 options: ServingOptions, observer: Optional[QueueObserver] = None,
                 on_their_way: Callable[[], int] = lambda: 0,
                 calls_due: Callable[[], int] = lambda: 0) -> None:
        """on_their_way() counts the requests received, being read or decoded, which have not
        reached the queue yet: the company a batch may wait for; calls_due() those of them that
        come over more than one turn of the loop (gRPC calls coming in close together)."""
        self.name = name
        self._on_their_way = on_their_way
        self._calls_due = calls_due
        self.options = options
        self.observer = observer or QueueObserver()
        self._call = call
        self._queue: Deque[_Call] = deque()
        lock = threading.Lock()
        # Idle engine threads wait on _ready for a call; a thread waiting for company on _filling.
        self._ready = threading.Condition(lock)
        self._filling = threading.Condition(lock)
        # The batches waiting for company: their key -> the rows they still take.
        self._fillers: Dict[Tuple[Any, ...], int] = {}
        self._closing = False
        # Engine threads taking, filling or running a call.
        self._busy = 0
        # Engines with a call in hand: an engine thread's, or the loop's (reserved by the loop,
        # whose engine thread then leaves the queue alone). The loop never calls an engine it
        # does not hold: the library runs one call at a time per engine, and a loop waiting on a
        # busy engine stalls every request, health check and metrics page with it.
        self._engaged: Set[int] = set()
        self._reserved: Set[int] = set()
        # The loop that runs cheap calls itself (the first that asks), its engine, what has been
        # learnt of the calls' cost, and the loop's batches being filled with the calls in them
        # (these two only ever touched by that loop's thread).
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._handles = list(handles)
        self._loop_engine = handles[-1] if handles else 0
        self._loop_calls = _LoopCalls()
        self._loop_batches: Dict[Tuple[Any, ...], _LoopBatch] = {}
        self._loop_waiting = 0
        self._threads = [threading.Thread(target=self._serve, args=(handle,), daemon=True,
                                          name=f"orlith-{name}-{index}")
                         for index, handle in enumerate(handles)]
        for thread in self._threads:
            thread.start()

    @property
    def depth(self) -> int:
        return len(self._queue) + self._loop_waiting

    def submit(self, stage: int, inputs: Sequence[Any]) -> "Future[List[np.ndarray]]":
        """Queues one call: a thread future of its outputs."""
        future: "Future[List[np.ndarray]]" = Future()
        self._enqueue(stage, inputs, future, None)
        return future

    def submit_async(self, stage: int, inputs: Sequence[Any]) -> "asyncio.Future[List[np.ndarray]]":
        """Queues one call from the running event loop: an asyncio future of its outputs."""
        loop = asyncio.get_running_loop()
        future: "asyncio.Future[List[np.ndarray]]" = loop.create_future()
        if self._on_loop(loop, inputs):
            self._submit_on_loop(stage, inputs, future, loop)
        else:
            self._enqueue(stage, inputs, future, loop)
        return future

    def _on_loop(self, loop: asyncio.AbstractEventLoop, inputs: Sequence[Any]) -> bool:
        """Whether this call is for the loop: it is the scheduler's loop and the call looks
        cheap. The loop runs it only on an engine it holds (see _run_on_loop)."""
        if loop is not self._loop:
            if self._loop is not None or not self._loop_engine or LOOP_CALL_LIMIT <= 0:
                return False
            self._loop = loop
        return self._loop_calls.takes(input_bytes(inputs))

    def _stack_key(self, stage: int, inputs: Sequence[Any]) -> Tuple[StackKey, int]:
        """(the key of the calls this one may be merged with, None without the batcher; its
        rows)."""
        return stack_key(stage, inputs) if self.options.batching else (None, call_rows(inputs))

    def _check_room(self, waiting: int) -> None:
        """Refuses a call while the model is being unloaded, or when waiting calls fill its
        queue."""
        if self._closing:
            raise RequestError(f"model {self.name} is being unloaded", 503,
                               {"Retry-After": RETRY_AFTER})
        if waiting >= self.options.max_queue:
            raise RequestError(f"model {self.name}: the queue is full "
                               f"({self.options.max_queue} calls)", 503,
                               {"Retry-After": RETRY_AFTER})

    def _submit_on_loop(self, stage: int, inputs: Sequence[Any], future: Any,
                        loop: asyncio.AbstractEventLoop) -> None:
        """Runs the call on the loop now or, with the batcher on while other requests are on
        their way, once they have joined it, once it holds max_batch_size rows, or at the end of
        this turn of the loop (of a later one while gRPC calls are due), max_queue_delay_us
        after the call at the latest (0 turns merging off). The loop reads HTTP requests and then handles
        each up to its call in one step, so those read with this one come within the same
        turn; gRPC calls come one after the other, over several turns. The loop runs one call
        at a time: for its batches every other engine counts as busy."""
        key, rows = self._stack_key(stage, inputs)
        limit = self.options.max_batch_size
        batch = self._loop_batches.get(key) if key is not None else None
        if key is None or (batch is None and not waits_for_company(
                rows, limit, self.options.max_queue_delay_us, self._on_their_way(), 0)):
            self._check_room(0)  # run at once: it waits in no queue
            self._run_on_loop([_Call(stage, inputs, rows, key, future, loop)])
            return
        self._check_room(self._loop_waiting)
        call = _Call(stage, inputs, rows, key, future, loop)
        if batch is not None and batch.rows + rows > limit:
            self._flush_on_loop(key)
            batch = None
        if batch is None:
            batch = self._loop_batches[key] = _LoopBatch(call, self.options.max_queue_delay_us)
            # At the end of this turn: the requests the loop read with this one are handled
            # (each up to its call) before the callbacks this turn adds.
            batch.timer = loop.call_soon(self._end_of_turn, key, loop)
        else:
            batch.calls.append(call)
            batch.rows += rows
        self._loop_waiting += 1
        if batch.rows >= limit or self._on_their_way() <= 0:
            self._flush_on_loop(key)

    def _end_of_turn(self, key: Tuple[Any, ...], loop: asyncio.AbstractEventLoop) -> None:
        """Runs a batch of the loop, unless calls that come over several turns are due and its
        delay has not passed: then it looks again at the end of the next turn (the loop's
        timers are far coarser than the delay). HTTP requests read with the batch's first have
        joined it by now; one still being read may take long, and a batch that waited for it
        would cost more than it merges."""
        batch = self._loop_batches.get(key)
        if batch is None:
            return
        if self._calls_due() > 0 and time.perf_counter() < batch.deadline:
            batch.timer = loop.call_soon(self._end_of_turn, key, loop)
            return
        self._flush_on_loop(key)

    def _flush_on_loop(self, key: Tuple[Any, ...]) -> None:
        batch = self._loop_batches.pop(key, None)
        if batch is None:
            return
        if batch.timer is not None:
            batch.timer.cancel()
        self._loop_waiting -= len(batch.calls)
        self._run_on_loop(batch.calls)

    def _run_on_loop(self, calls: List[_Call]) -> None:
        handle = self._reserve_for_loop()
        if handle is None:
            # Every engine has a call in hand: these wait for one like any other call.
            with self._ready:
                self._queue.extend(calls)
                self._wake_engine()
            return
        try:
            answers = self._run(handle, calls, on_loop=True)
        finally:
            with self._ready:
                self._engaged.discard(handle)
                self._reserved.discard(handle)
                if self._queue:
                    self._ready.notify_all()
        if answers is not None:
            for call, outcome in zip(*answers):
                _settle(call.future, outcome)

    def _reserve_for_loop(self) -> Optional[int]:
        """An idle engine, held for the loop's call (the loop's own first), or None."""
        with self._ready:
            for handle in (self._loop_engine, *reversed(self._handles)):
                if handle not in self._engaged:
                    self._engaged.add(handle)
                    self._reserved.add(handle)
                    return handle
        return None

    def _wake_engine(self) -> None:
        """Wakes an idle engine thread for a queued call (the lock held). While the loop holds an
        engine, its thread may be the one woken and must not take the call: all of them wake."""
        if self._reserved:
            self._ready.notify_all()
        else:
            self._ready.notify()

    def _enqueue(self, stage: int, inputs: Sequence[Any], future: Any,
                 loop: Optional[asyncio.AbstractEventLoop]) -> None:
        key, rows = self._stack_key(stage, inputs)
        with self._ready:
            self._check_room(len(self._queue))
            self._queue.append(_Call(stage, inputs, rows, key, future, loop))
            wanted = self._fillers.get(key) if key is not None else None
            if key is None or wanted is None or rows > wanted:
                self._wake_engine()  # no batch takes it: an idle engine may
            else:
                self._fillers[key] = wanted - rows
                if wanted == rows or self._on_their_way() <= 0:
                    self._filling.notify_all()  # a batch is full, or has all it waits for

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
                while (not self._queue or handle in self._reserved) and not self._closing:
                    self._ready.wait()
                if not self._queue:
                    return
                self._busy += 1
                self._engaged.add(handle)
                calls = self._take()
            try:
                answers = self._run(handle, calls, on_loop=False)
            finally:
                with self._ready:
                    self._busy -= 1
                    self._engaged.discard(handle)
            if answers is not None:
                _settle_all(*answers)

    def _take(self) -> List[_Call]:
        """The next call, and with the batcher on the queued calls that stack with it; it waits
        for more (up to max_queue_delay_us after the first was queued) only while requests of
        the model are on their way and every other engine is busy (the lock held, released
        while waiting)."""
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
            idle = len(self._handles) - len(self._engaged)
            if (left <= 0 or self._closing or not waits_for_company(
                    rows, limit, self.options.max_queue_delay_us, self._on_their_way(), idle)):
                self._fillers.pop(first.key, None)
                return calls
            self._fillers[first.key] = limit - rows
            self._filling.wait(left)

    def _run(self, handle: int, calls: List[_Call],
             on_loop: bool) -> Optional[Tuple[List[_Call], Sequence[Any]]]:
        """Runs the calls that are still wanted as one engine call (see batching.run_merged):
        (those calls, their outputs or errors), or None when none is wanted."""
        started = time.perf_counter()
        self.observer.queued_calls([started - call.enqueued for call in calls], calls[0].stage)
        live = [call for call in calls if call.claim()]
        if not live:
            return None
        stage = live[0].stage
        # Only engine calls are measured: the rest runs under the interpreter lock on either
        # path alike. On the loop a failing call is measured too (it held the loop all the
        # same); on a thread only one that ran (a refused input says nothing of the model).
        # A loop call beside busy engine threads is not measured: they take the interpreter
        # lock whenever the engine lets it go, and the loop waits to get it back.

        def engine_call(inputs: Sequence[Any]) -> List[np.ndarray]:
            called = time.perf_counter()
            try:
                results = self._call(handle, stage, inputs)
            finally:
                if on_loop and not self._busy:
                    self._loop_calls.ran_on_loop(time.perf_counter() - called,
                                                 input_bytes(inputs))
            if not on_loop:
                self._loop_calls.ran_on_thread(time.perf_counter() - called)
            return results

        try:
            outcomes = run_merged(engine_call, [call.inputs for call in live],
                                  [call.rows for call in live])
        finally:
            self.observer.engine_call(time.perf_counter() - started,
                                      sum(call.rows for call in live), len(live), stage)
        return live, outcomes


def _settle_all(calls: List[_Call], outcomes: Sequence[Any]) -> None:
    """Gives each call its result (or error): thread futures here, asyncio futures in one
    callback on their loop."""
    by_loop: Dict[asyncio.AbstractEventLoop, List[Tuple[Any, Any]]] = {}
    for call, outcome in zip(calls, outcomes):
        if call.loop is None:
            _settle(call.future, outcome)
        else:
            by_loop.setdefault(call.loop, []).append((call.future, outcome))
    for loop, settled in by_loop.items():
        try:
            loop.call_soon_threadsafe(_settle_on_loop, settled)
        except RuntimeError:
            pass  # the loop has closed: nobody waits for these any more


def _settle_on_loop(settled: List[Tuple[Any, Any]]) -> None:
    for future, outcome in settled:
        if not future.done():  # else cancelled meanwhile: the request has gone
            _settle(future, outcome)


def _settle(future: Any, outcome: Any) -> None:
    """An exception is the call's failure; anything else its outputs."""
    if isinstance(outcome, BaseException):
        future.set_exception(outcome)
    else:
        future.set_result(outcome)

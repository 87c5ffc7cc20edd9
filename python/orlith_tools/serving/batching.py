"""The batcher's rules, the same wherever calls are merged (a model's engine threads, the event
loop, a Ray replica, which all go through a model's scheduler): which calls may run as one
engine call, how their inputs are stacked and their outputs cut back, whether a call should wait
for company, and what happens when a merged call fails.

A call never waits for company while an engine of its model is idle and no request of the model
is on its way (being read or decoded): a merged call pays for itself only when every engine is
busy, and then the calls queued meanwhile are merged as soon as an engine is free. A call waits
for company at most the model's "max_queue_delay_us", and only while requests of its model are
on their way and no other engine could take them.

Should a merged call fail, or return outputs that are not one row per input row, each of its
calls runs alone: a bad request gets its own error, its neighbours their answers, and no answer
ever holds rows of another.
"""
from __future__ import annotations

import time
from collections import deque
from typing import Any, Callable, Deque, List, Optional, Sequence, Tuple

import numpy as np

StackKey = Optional[Tuple[Any, ...]]


class Arrivals:
    """Inference requests the server has received whose handling has not begun: the event
    loop reads several in one turn and then handles them one after the other, each up to its
    engine call, so while the first is submitted the others are on their way, unseen by their
    model. The HTTP protocol counts them in (arrived), the application out (begun).

    A gRPC call is counted in when it comes in (call_arrived), before its message is read,
    and out when its handler begins (call_begun): grpc.aio takes calls in one per turn of the
    loop and reads each message in a later turn, so without this count no gRPC call would ever
    see company coming. A call whose message never comes (cancelled, refused as too large) has
    no handler to count it out: its mark lapses after CALL_HORIZON seconds."""

    waiting = 0
    ARRIVAL = "orlith.arrival"
    CALL_HORIZON = 1.0
    CALL_GAP = 200e-6
    _last_call_at = _previous_call_at = -1.0
    # The gRPC calls counted in, oldest first: (when, mark); a mark is [still counted].
    _calls: Deque[Tuple[float, List[bool]]] = deque()

    @classmethod
    def arrived(cls, scope: Any) -> None:
        mark = [True]
        scope[cls.ARRIVAL] = mark
        cls.waiting += 1

    @classmethod
    def begun(cls, scope: Any) -> None:
        """Also for a request whose connection went before it was handled."""
        mark = scope.get(cls.ARRIVAL)
        if mark is not None and mark[0]:
            mark[0] = False
            cls.waiting -= 1

    @classmethod
    def call_arrived(cls) -> List[bool]:
        """Counts a gRPC call in (on the loop's thread): the mark to give call_begun."""
        now = time.monotonic()
        cls._lapse(now)
        cls._previous_call_at, cls._last_call_at = cls._last_call_at, now
        mark = [True]
        cls._calls.append((now, mark))
        cls.waiting += 1
        return mark

    @classmethod
    def call_begun(cls, mark: List[bool]) -> None:
        if mark[0]:
            mark[0] = False
            cls.waiting -= 1
        cls._lapse(time.monotonic())

    @classmethod
    def calls_coming(cls, delay: float) -> int:
        """1 while gRPC calls come in close together (the last two, and the last one until
        now, less than CALL_GAP and delay seconds apart), else 0. grpc.aio takes a call in only
        once the one before has been handled up to its engine call, so under load the next is
        never seen before it: the pace of the last ones is all that tells that it is coming. A
        lone client's calls come a round trip apart, beyond CALL_GAP."""
        gap = min(delay, cls.CALL_GAP)
        last = cls._last_call_at
        return int(time.monotonic() - last < gap and last - cls._previous_call_at < gap)

    @classmethod
    def _lapse(cls, now: float) -> None:
        calls = cls._calls
        while calls and (not calls[0][1][0] or calls[0][0] < now - cls.CALL_HORIZON):
            mark = calls.popleft()[1]
            if mark[0]:
                mark[0] = False
                cls.waiting -= 1


def stack_key(stage: int, inputs: Sequence[Any]) -> Tuple[StackKey, int]:
    """(the key of calls that stack with this one, its rows); key None when it stacks with none:
    calls with equal keys are for the same stage, with every input's later dimensions and
    element type the same."""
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


def call_rows(inputs: Sequence[Any]) -> int:
    """The rows of a call as the batch-size metric counts them: its first input's length."""
    first = inputs[0] if inputs else None
    if isinstance(first, list) or (isinstance(first, np.ndarray) and first.ndim >= 1):
        return len(first)
    return 1


def input_bytes(inputs: Sequence[Any]) -> int:
    total = 0
    for value in inputs:
        if isinstance(value, np.ndarray):
            total += value.nbytes
        elif isinstance(value, list):  # fastText texts
            total += sum(len(text) for text in value)
    return total


def waits_for_company(rows: int, limit: int, delay_us: int, on_their_way: int,
                      idle_engines: int) -> bool:
    """Whether a batch of rows (of at most limit) should wait for more calls: only while
    requests of the model are on their way and no other engine is idle to take them."""
    return rows < limit and delay_us > 0 and on_their_way > 0 and idle_engines == 0


def _stack(values: List[Any]) -> Any:
    if isinstance(values[0], list):
        return [text for value in values for text in value]
    return np.concatenate(values, axis=0)


def _split(outputs: Sequence[Any], rows: List[int]) -> Optional[List[List[np.ndarray]]]:
    """Each call's rows of the outputs, or None when the outputs are not one row per input
    row."""
    total = sum(rows)
    if not all(isinstance(o, np.ndarray) and o.ndim and o.shape[0] == total for o in outputs):
        return None
    bounds = np.cumsum(rows)[:-1]
    pieces = [np.split(output, bounds) for output in outputs]
    return [[piece[i] for piece in pieces] for i in range(len(rows))]


def run_merged(engine_call: Callable[[Sequence[Any]], List[np.ndarray]],
               calls: Sequence[Sequence[Any]], rows: List[int]) -> List[Any]:
    """The outputs (or the exception) of each call's inputs in calls, run as one engine call
    when there are several; engine_call(inputs) runs one."""
    if len(calls) == 1:
        try:
            return [engine_call(calls[0])]
        except Exception as error:
            return [error]
    merged = [_stack([inputs[i] for inputs in calls]) for i in range(len(calls[0]))]
    try:
        answers = _split(engine_call(merged), rows)
    except Exception:
        answers = None
    if answers is not None:
        return list(answers)
    outcomes: List[Any] = []
    for inputs in calls:
        try:
            outcomes.append(engine_call(inputs))
        except Exception as error:
            outcomes.append(error)
    return outcomes

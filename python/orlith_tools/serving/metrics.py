"""The server's metrics in Prometheus form (`GET /metrics`): requests and failures per model and
version, request, queue and engine-call durations, batch sizes, queue depth and requests in
flight. Each server has a registry of its own, so that servers in one process never mix.

Counts are kept in plain numbers and handed to prometheus_client only when the page is asked
for: its own counters take a lock and walk the buckets in Python at every update, which costs a
small model's request a tenth of its time. The gauges are read from the models themselves.

With several server processes, the page sums the snapshots of all of them (see workers)."""
from __future__ import annotations

import threading
import time
from bisect import bisect_left
from typing import Any, Callable, Dict, Iterable, Iterator, List, Sequence, Tuple

from prometheus_client import CONTENT_TYPE_LATEST, CollectorRegistry, generate_latest
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, HistogramMetricFamily

from .scheduler import QueueObserver

# From a tiny model's tenth of a millisecond to a large batch's ten seconds.
DURATION_BUCKETS = (0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                    0.5, 1.0, 2.5, 5.0, 10.0)
BATCH_BUCKETS = (1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024)
CONTENT_TYPE = CONTENT_TYPE_LATEST

GaugeSource = Callable[[], Iterable[Tuple[str, int, int]]]
"""() -> (model, calls queued, requests in flight) of every loaded model."""


class _Histogram:
    __slots__ = ("bounds", "counts", "total")

    def __init__(self, bounds: Sequence[float]) -> None:
        self.bounds = bounds
        self.counts = [0] * (len(bounds) + 1)
        self.total = 0.0

    def observe(self, value: float) -> None:
        self.counts[bisect_left(self.bounds, value)] += 1
        self.total += value

    def snapshot(self) -> "HistogramSnapshot":
        return list(self.counts), self.total


HistogramSnapshot = Tuple[List[int], float]
"""(count per bucket, sum of the values) of one histogram."""


def _add_histogram(into: Dict[Any, HistogramSnapshot], key: Any,
                   value: HistogramSnapshot) -> None:
    found = into.get(key)
    if found is None:
        into[key] = (list(value[0]), value[1])
    else:
        into[key] = ([a + b for a, b in zip(found[0], value[0])], found[1] + value[1])


def _family_values(bounds: Sequence[float],
                   histogram: HistogramSnapshot) -> Tuple[List[Tuple[str, float]], float]:
    buckets: List[Tuple[str, float]] = []
    running = 0.0
    for bound, count in zip(list(bounds) + [float("inf")], histogram[0]):
        running += count
        buckets.append(("+Inf" if bound == float("inf") else repr(float(bound)), running))
    return buckets, histogram[1]


class _VersionCounts:
    __slots__ = ("requests", "failures", "duration", "failed_seconds", "last_inference")

    def __init__(self) -> None:
        self.requests = 0
        self.failures = 0
        self.duration = _Histogram(DURATION_BUCKETS)
        self.failed_seconds = 0.0
        self.last_inference = 0  # milliseconds since the epoch


class _StageCounts:
    """What the statistics extension reports of one stage's engine calls: counts and seconds of
    the queue and of the calls, rows run, and per batch size its calls and their seconds."""
    __slots__ = ("queued", "queued_seconds", "calls", "call_seconds", "rows", "batches")

    def __init__(self) -> None:
        self.queued = 0
        self.queued_seconds = 0.0
        self.calls = 0
        self.call_seconds = 0.0
        self.rows = 0
        self.batches: Dict[int, List[float]] = {}

    def snapshot(self) -> "StageSnapshot":
        return (self.queued, self.queued_seconds, self.calls, self.call_seconds, self.rows,
                {rows: (int(count), seconds) for rows, (count, seconds) in self.batches.items()})


StageSnapshot = Tuple[int, float, int, float, int, Dict[int, Tuple[int, float]]]


class _ModelObserver(QueueObserver):
    """The engine side of one model: its engine threads report here, under one lock per call."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.queued_seconds = _Histogram(DURATION_BUCKETS)
        self.engine_seconds = _Histogram(DURATION_BUCKETS)
        self.batch_rows = _Histogram(BATCH_BUCKETS)
        self.batch_requests = _Histogram(BATCH_BUCKETS)
        self.stages: Dict[int, _StageCounts] = {}

    def _stage(self, stage: int) -> _StageCounts:
        found = self.stages.get(stage)
        if found is None:
            found = self.stages[stage] = _StageCounts()
        return found

    def queued_calls(self, seconds: Sequence[float], stage: int = 0) -> None:
        with self.lock:
            counts = self._stage(stage)
            for value in seconds:
                self.queued_seconds.observe(value)
                counts.queued_seconds += value
            counts.queued += len(seconds)

    def engine_call(self, seconds: float, batch_rows: int, requests: int, stage: int = 0) -> None:
        with self.lock:
            self.engine_seconds.observe(seconds)
            self.batch_rows.observe(batch_rows)
            self.batch_requests.observe(requests)
            counts = self._stage(stage)
            counts.calls += 1
            counts.call_seconds += seconds
            counts.rows += batch_rows
            batch = counts.batches.get(batch_rows)
            if batch is None:
                batch = counts.batches[batch_rows] = [0, 0.0]
            batch[0] += 1
            batch[1] += seconds


_ENGINE_SIDE = {"queued_seconds": DURATION_BUCKETS, "engine_seconds": DURATION_BUCKETS,
                "batch_rows": BATCH_BUCKETS, "batch_requests": BATCH_BUCKETS}

MetricsSnapshot = Dict[str, Any]
"""A process's counts in plain, picklable values: "versions" maps (model, stage) to (requests,
failures, duration histogram, seconds of the failed ones, last inference in ms); "models" maps
(model, attribute of _ModelObserver) to a histogram; "stages" maps (model, stage) to a
StageSnapshot; "gauges" is a list of (model, queued, in flight)."""


class ServingMetrics:
    def __init__(self) -> None:
        self.registry = CollectorRegistry()
        self._versions: Dict[Tuple[str, int], _VersionCounts] = {}
        self._models: Dict[str, _ModelObserver] = {}
        self.gauges: GaugeSource = lambda: ()
        # () -> the snapshots the page sums: this process's alone, or every worker's.
        self.sources: Callable[[], List[MetricsSnapshot]] = lambda: [self.snapshot()]
        # Further counts of this process in the same shape, kept outside Python (the native
        # gRPC front end's): summed into its snapshot.
        self.companions: List[Callable[[], MetricsSnapshot]] = []
        self.registry.register(_Collector(self))

    def snapshot(self) -> MetricsSnapshot:
        own = self._own_snapshot()
        for companion in self.companions:
            own = merge_snapshots(own, companion())
        return own

    def _own_snapshot(self) -> MetricsSnapshot:
        versions = {key: (counts.requests, counts.failures, counts.duration.snapshot(),
                          counts.failed_seconds, counts.last_inference)
                    for key, counts in list(self._versions.items())}
        models = {}
        stages = {}
        for model, observer in list(self._models.items()):
            with observer.lock:
                for attribute in _ENGINE_SIDE:
                    models[model, attribute] = getattr(observer, attribute).snapshot()
                for stage, counts in observer.stages.items():
                    stages[model, stage] = counts.snapshot()
        return {"versions": versions, "models": models, "stages": stages,
                "gauges": list(self.gauges())}

    def observer(self, model: str) -> QueueObserver:
        """The engine-side counts of a model; a model loaded again keeps counting on them."""
        found = self._models.get(model)
        if found is None:
            found = self._models[model] = _ModelObserver()
        return found

    def request_done(self, model: str, stage: int, seconds: float, succeeded: bool) -> None:
        # Called on the event loop's thread alone.
        counts = self._versions.get((model, stage))
        if counts is None:
            counts = self._versions[model, stage] = _VersionCounts()
        counts.requests += 1
        if not succeeded:
            counts.failures += 1
            counts.failed_seconds += seconds
        counts.duration.observe(seconds)
        counts.last_inference = int(time.time() * 1000)

    def render(self) -> bytes:
        return generate_latest(self.registry)

    def statistics(self, wanted: Callable[[str, int], bool],
                   served: Iterable[Tuple[str, int]] = ()) -> List[Dict[str, Any]]:
        """The statistics extension's model_stats (Triton's shapes, times in nanoseconds) of the
        (model, stage) pairs that wanted() takes, summed over every worker; the served pairs are
        listed even before their first request."""
        versions: Dict[Tuple[str, int], List[Any]] = {}
        stages: Dict[Tuple[str, int], List[Any]] = {}
        for snapshot in self.sources():
            for key, (answered, failed, duration, failed_seconds, last) in \
                    snapshot["versions"].items():
                found = versions.setdefault(key, [0, 0, 0.0, 0.0, 0])
                found[0] += answered
                found[1] += failed
                found[2] += duration[1]
                found[3] += failed_seconds
                found[4] = max(found[4], last)
            for key, (queued, queued_seconds, calls, call_seconds, rows, batches) in \
                    snapshot.get("stages", {}).items():
                found = stages.setdefault(key, [0, 0.0, 0, 0.0, 0, {}])
                for index, value in enumerate((queued, queued_seconds, calls, call_seconds,
                                               rows)):
                    found[index] += value
                for size, (count, seconds) in batches.items():
                    before = found[5].get(size, (0, 0.0))
                    found[5][size] = (before[0] + count, before[1] + seconds)
        answer = []
        for key in sorted(set(versions) | set(stages) | set(served)):
            if not wanted(*key):
                continue
            answered, failed, seconds, failed_seconds, last = versions.get(key, [0, 0, 0.0, 0.0, 0])
            queued, queued_seconds, calls, call_seconds, rows, batches = stages.get(
                key, [0, 0.0, 0, 0.0, 0, {}])
            answer.append({
                "name": key[0], "version": str(key[1]), "last_inference": last,
                "inference_count": rows, "execution_count": calls,
                "inference_stats": {
                    "success": _duration(answered - failed, seconds - failed_seconds),
                    "fail": _duration(failed, failed_seconds),
                    "queue": _duration(queued, queued_seconds),
                    "compute_input": _duration(0, 0.0),
                    "compute_infer": _duration(calls, call_seconds),
                    "compute_output": _duration(0, 0.0),
                    "cache_hit": _duration(0, 0.0), "cache_miss": _duration(0, 0.0)},
                "batch_stats": [{"batch_size": size, "compute_input": _duration(count, 0.0),
                                 "compute_infer": _duration(count, spent),
                                 "compute_output": _duration(count, 0.0)}
                                for size, (count, spent) in sorted(batches.items())]})
        return answer


def merge_snapshots(first: MetricsSnapshot, second: MetricsSnapshot) -> MetricsSnapshot:
    """The counts of both snapshots summed, as one process's."""
    versions = dict(first["versions"])
    for key, (answered, failed, duration, failed_seconds, last) in second["versions"].items():
        found = versions.get(key)
        if found is None:
            versions[key] = (answered, failed, duration, failed_seconds, last)
            continue
        summed: Dict[Any, HistogramSnapshot] = {}
        _add_histogram(summed, 0, found[2])
        _add_histogram(summed, 0, duration)
        versions[key] = (found[0] + answered, found[1] + failed, summed[0],
                         found[3] + failed_seconds, max(found[4], last))
    models: Dict[Any, HistogramSnapshot] = {}
    for key, histogram in list(first["models"].items()) + list(second["models"].items()):
        _add_histogram(models, key, histogram)
    stages = dict(first["stages"])
    for key, (queued, queued_seconds, calls, call_seconds, rows, batches) in \
            second["stages"].items():
        found = stages.get(key)
        if found is None:
            stages[key] = (queued, queued_seconds, calls, call_seconds, rows, dict(batches))
            continue
        merged = dict(found[5])
        for size, (count, seconds) in batches.items():
            before = merged.get(size, (0, 0.0))
            merged[size] = (before[0] + count, before[1] + seconds)
        stages[key] = (found[0] + queued, found[1] + queued_seconds, found[2] + calls,
                       found[3] + call_seconds, found[4] + rows, merged)
    gauges: Dict[str, Tuple[int, int]] = {}
    for model, queued, answering in list(first["gauges"]) + list(second["gauges"]):
        before = gauges.get(model, (0, 0))
        gauges[model] = (before[0] + queued, before[1] + answering)
    return {"versions": versions, "models": models, "stages": stages,
            "gauges": [(model, queued, answering) for model, (queued, answering) in gauges.items()]}


def _duration(count: int, seconds: float) -> Dict[str, int]:
    return {"count": count, "ns": max(0, int(round(seconds * 1e9)))}


class _Collector:
    def __init__(self, metrics: ServingMetrics) -> None:
        self.metrics = metrics

    def collect(self) -> Iterator[Any]:
        counts: Dict[Tuple[str, int], Tuple[int, int]] = {}
        durations_of: Dict[Tuple[str, int], HistogramSnapshot] = {}
        engine_side: Dict[Tuple[str, str], HistogramSnapshot] = {}
        gauges: Dict[str, Tuple[int, int]] = {}
        for snapshot in self.metrics.sources():
            for key, (requests_, failures_, duration, *_) in snapshot["versions"].items():
                before = counts.get(key, (0, 0))
                counts[key] = (before[0] + requests_, before[1] + failures_)
                _add_histogram(durations_of, key, duration)
            for key, histogram in snapshot["models"].items():
                _add_histogram(engine_side, key, histogram)
            for model, queued, answering in snapshot["gauges"]:
                before = gauges.get(model, (0, 0))
                gauges[model] = (before[0] + queued, before[1] + answering)
        by_version = ["model", "version"]
        requests = CounterMetricFamily("orlith_requests", "Inference requests answered",
                                       labels=by_version)
        failures = CounterMetricFamily("orlith_request_failures",
                                       "Inference requests that failed", labels=by_version)
        durations = HistogramMetricFamily("orlith_request_duration_seconds",
                                          "Inference requests from routing to answer",
                                          labels=by_version)
        for (model, stage), (answered, failed) in sorted(counts.items()):
            labels = [model, str(stage)]
            requests.add_metric(labels, answered)
            failures.add_metric(labels, failed)
            durations.add_metric(labels, *_family_values(DURATION_BUCKETS,
                                                         durations_of[model, stage]))
        yield from (requests, failures, durations)
        families = {
            "queued_seconds": HistogramMetricFamily("orlith_queue_duration_seconds",
                                                    "Time calls waited for an engine",
                                                    labels=["model"]),
            "engine_seconds": HistogramMetricFamily("orlith_engine_call_duration_seconds",
                                                    "Engine calls (a batch is one call)",
                                                    labels=["model"]),
            "batch_rows": HistogramMetricFamily("orlith_batch_size", "Rows per engine call",
                                                labels=["model"]),
            "batch_requests": HistogramMetricFamily("orlith_batch_requests",
                                                    "Requests per engine call",
                                                    labels=["model"]),
        }
        for (model, attribute), histogram in sorted(engine_side.items()):
            families[attribute].add_metric([model], *_family_values(_ENGINE_SIDE[attribute],
                                                                    histogram))
        yield from families.values()
        depth = GaugeMetricFamily("orlith_queue_depth", "Calls waiting for an engine",
                                  labels=["model"])
        in_flight = GaugeMetricFamily("orlith_inflight_requests",
                                      "Inference requests being answered", labels=["model"])
        for model, (queued, answering) in gauges.items():
            depth.add_metric([model], queued)
            in_flight.add_metric([model], answering)
        yield from (depth, in_flight)

"""The server's metrics in Prometheus form (`GET /metrics`): requests and failures per model and
version, request, queue and engine-call durations, batch sizes, queue depth and requests in
flight. Each server has a registry of its own, so that servers in one process never mix.

Counts are kept in plain numbers and handed to prometheus_client only when the page is asked
for: its own counters take a lock and walk the buckets in Python at every update, which costs a
small model's request a tenth of its time. The gauges are read from the models themselves.

With several server processes, the page sums the snapshots of all of them (see workers)."""
from __future__ import annotations

import threading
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
    __slots__ = ("requests", "failures", "duration")

    def __init__(self) -> None:
        self.requests = 0
        self.failures = 0
        self.duration = _Histogram(DURATION_BUCKETS)


class _ModelObserver(QueueObserver):
    """The engine side of one model: its engine threads report here, under one lock per call."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.queued_seconds = _Histogram(DURATION_BUCKETS)
        self.engine_seconds = _Histogram(DURATION_BUCKETS)
        self.batch_rows = _Histogram(BATCH_BUCKETS)
        self.batch_requests = _Histogram(BATCH_BUCKETS)

    def queued_calls(self, seconds: Sequence[float]) -> None:
        with self.lock:
            for value in seconds:
                self.queued_seconds.observe(value)

    def engine_call(self, seconds: float, batch_rows: int, requests: int) -> None:
        with self.lock:
            self.engine_seconds.observe(seconds)
            self.batch_rows.observe(batch_rows)
            self.batch_requests.observe(requests)


_ENGINE_SIDE = {"queued_seconds": DURATION_BUCKETS, "engine_seconds": DURATION_BUCKETS,
                "batch_rows": BATCH_BUCKETS, "batch_requests": BATCH_BUCKETS}

MetricsSnapshot = Dict[str, Any]
"""A process's counts in plain, picklable values: "versions" maps (model, stage) to (requests,
failures, duration histogram); "models" maps (model, attribute of _ModelObserver) to a
histogram; "gauges" is a list of (model, queued, in flight)."""


class ServingMetrics:
    def __init__(self) -> None:
        self.registry = CollectorRegistry()
        self._versions: Dict[Tuple[str, int], _VersionCounts] = {}
        self._models: Dict[str, _ModelObserver] = {}
        self.gauges: GaugeSource = lambda: ()
        # () -> the snapshots the page sums: this process's alone, or every worker's.
        self.sources: Callable[[], List[MetricsSnapshot]] = lambda: [self.snapshot()]
        self.registry.register(_Collector(self))

    def snapshot(self) -> MetricsSnapshot:
        versions = {key: (counts.requests, counts.failures, counts.duration.snapshot())
                    for key, counts in list(self._versions.items())}
        models = {}
        for model, observer in list(self._models.items()):
            with observer.lock:
                for attribute in _ENGINE_SIDE:
                    models[model, attribute] = getattr(observer, attribute).snapshot()
        return {"versions": versions, "models": models, "gauges": list(self.gauges())}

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
        counts.duration.observe(seconds)

    def render(self) -> bytes:
        return generate_latest(self.registry)


class _Collector:
    def __init__(self, metrics: ServingMetrics) -> None:
        self.metrics = metrics

    def collect(self) -> Iterator[Any]:
        counts: Dict[Tuple[str, int], Tuple[int, int]] = {}
        durations_of: Dict[Tuple[str, int], HistogramSnapshot] = {}
        engine_side: Dict[Tuple[str, str], HistogramSnapshot] = {}
        gauges: Dict[str, Tuple[int, int]] = {}
        for snapshot in self.metrics.sources():
            for key, (requests_, failures_, duration) in snapshot["versions"].items():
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

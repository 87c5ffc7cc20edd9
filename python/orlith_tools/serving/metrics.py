"""The server's metrics in Prometheus form (`GET /metrics`): requests and failures per model and
version, request, queue and engine-call durations, batch sizes, queue depth and requests in
flight. Each server has a registry of its own, so that servers in one process never mix."""
from __future__ import annotations

from typing import Any, Dict, Tuple

from prometheus_client import CONTENT_TYPE_LATEST, CollectorRegistry, Counter, Gauge, Histogram
from prometheus_client import generate_latest

from .scheduler import QueueObserver

# From a tiny model's tenth of a millisecond to a large batch's ten seconds.
DURATION_BUCKETS = (0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                    0.5, 1.0, 2.5, 5.0, 10.0)
BATCH_BUCKETS = (1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024)
CONTENT_TYPE = CONTENT_TYPE_LATEST


class ServingMetrics:
    def __init__(self) -> None:
        self.registry = CollectorRegistry()
        by_version = ["model", "version"]
        self.requests = Counter("orlith_requests", "Inference requests answered",
                                by_version, registry=self.registry)
        self.failures = Counter("orlith_request_failures", "Inference requests that failed",
                                by_version, registry=self.registry)
        self.request_seconds = Histogram("orlith_request_duration_seconds",
                                         "Inference requests from routing to answer",
                                         by_version, buckets=DURATION_BUCKETS,
                                         registry=self.registry)
        self.queue_seconds = Histogram("orlith_queue_duration_seconds",
                                       "Time calls waited for an engine", ["model"],
                                       buckets=DURATION_BUCKETS, registry=self.registry)
        self.engine_seconds = Histogram("orlith_engine_call_duration_seconds",
                                        "Engine calls (a batch is one call)", ["model"],
                                        buckets=DURATION_BUCKETS, registry=self.registry)
        self.batch_rows = Histogram("orlith_batch_size", "Rows per engine call", ["model"],
                                    buckets=BATCH_BUCKETS, registry=self.registry)
        self.batch_requests = Histogram("orlith_batch_requests", "Requests per engine call",
                                        ["model"], buckets=BATCH_BUCKETS, registry=self.registry)
        self.queue_depth = Gauge("orlith_queue_depth", "Calls waiting for an engine", ["model"],
                                 registry=self.registry)
        self.in_flight_requests = Gauge("orlith_inflight_requests",
                                        "Inference requests being answered", ["model"],
                                        registry=self.registry)
        # Labelled children looked up once: the lookup costs more than the update.
        self._per_version: Dict[Tuple[str, int], Tuple[Any, Any, Any]] = {}
        self._in_flight: Dict[str, Any] = {}

    def observer(self, model: str) -> QueueObserver:
        return _ModelObserver(self, model)

    def request_done(self, model: str, stage: int, seconds: float, succeeded: bool) -> None:
        children = self._per_version.get((model, stage))
        if children is None:
            labels = (model, str(stage))
            children = (self.requests.labels(*labels), self.failures.labels(*labels),
                        self.request_seconds.labels(*labels))
            self._per_version[model, stage] = children
        requests, failures, duration = children
        requests.inc()
        if not succeeded:
            failures.inc()
        duration.observe(seconds)

    def in_flight(self, model: str, change: int) -> None:
        gauge = self._in_flight.get(model)
        if gauge is None:
            gauge = self._in_flight[model] = self.in_flight_requests.labels(model)
        gauge.inc(change)

    def render(self) -> bytes:
        return generate_latest(self.registry)


class _ModelObserver(QueueObserver):
    def __init__(self, metrics: ServingMetrics, model: str) -> None:
        self._depth = metrics.queue_depth.labels(model)
        self._queued = metrics.queue_seconds.labels(model)
        self._engine = metrics.engine_seconds.labels(model)
        self._rows = metrics.batch_rows.labels(model)
        self._requests = metrics.batch_requests.labels(model)

    def queue_depth(self, depth: int) -> None:
        self._depth.set(depth)

    def queued(self, seconds: float) -> None:
        self._queued.observe(seconds)

    def engine_call(self, seconds: float, batch_rows: int, requests: int) -> None:
        self._engine.observe(seconds)
        self._rows.observe(batch_rows)
        self._requests.observe(requests)

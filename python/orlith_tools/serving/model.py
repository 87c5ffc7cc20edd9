"""The model layer that both bindings share: served models (their engines, stages and queue) and
the repository of them, which loads and unloads models while the others keep serving.

Each configured stage is served as one version of its model: version "0" is stage 0, "1" stage 1,
and a request that names no version runs stage 0.

A fastText model in label mode answers with an FP32 tensor of shape [texts, k, 2]: per text up to
k pairs (label index, probability), best first, padded with (-1, 0) where fewer pairs came back;
with k <= 0, k is the number of labels (every label comes back). The model's metadata lists its
labels under "parameters".
"""
from __future__ import annotations

import asyncio
import contextvars
import os
import threading
import time
from concurrent.futures import Future
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from orlith_tools.backends import platform_of, takes_texts

from .batching import Arrivals
from .configuration import ServingOptions, engine_config, serving_options, \
    spinning_off, thread_budget, with_threads
from .errors import RequestError, ServingError
from .metrics import ServingMetrics
from .rest_codec import parse_count
from .scheduler import Scheduler
from .tensors import Stage, TensorInfo, info_of, label_rows_to_array



def _library() -> Any:
    # Imported when the first engine is made, so that a command's own first line comes before
    # anything the library prints.
    import orlith
    return orlith


class ServedModel:
    """One model: `instances` engines made from one configuration, what the protocol says about
    its stages, and the queue of calls in front of the engines."""

    def __init__(self, name: str, config: Mapping[str, Any],
                 metrics: Optional[ServingMetrics] = None,
                 threads: Optional[int] = None) -> None:
        """threads: each engine's intra-op pool, for a configuration that names none."""
        self.name = name
        self.threads = threads
        self.config = dict(config)
        self.options: ServingOptions = serving_options(config, f"model {name}")
        self.metrics = metrics
        self.handles: List[int] = []
        self.scheduler: Optional[Scheduler] = None
        self._in_flight = 0
        # Requests in flight whose call has reached the scheduler: the others are on their way
        # (being read or decoded), company a batch may wait for.
        self._reached = 0
        self._idle = threading.Condition()
        orlith = _library()
        sdk_config = engine_config(config)
        if threads is not None:
            sdk_config = with_threads(sdk_config, threads)
        try:
            sdk_config = self._every_label(sdk_config)
            for _ in range(self.options.instances):
                try:
                    handle = orlith.sdk_new(sdk_config)
                except Exception as error:
                    raise ServingError(f"model {name}: {type(error).__name__}: {error}") from None
                if not handle:
                    raise ServingError(f"model {name}: the engine could not be created (its log "
                                       f"says why)")
                self.handles.append(handle)
            self.engine_kind = int(config.get("engine", 0))
            self.labels: List[str] = (orlith.sdk_labels(self.handles[0])
                                      if takes_texts(self.engine_kind) else [])
            self.label_k: Optional[int] = None
            fasttext = config.get("fasttext") or {}
            if takes_texts(self.engine_kind) and fasttext.get("predict_label", 0):
                k = int(fasttext.get("k", 1))
                self.label_k = k if k > 0 else max(1, len(self.labels))
            self.stages: List[Stage] = []
            for graph_stage in config["graph"]:
                outputs = [info_of(node) for node in graph_stage["output"]]
                if self.label_k is not None:
                    outputs = [TensorInfo(o.name, "FP32", [-1, self.label_k, 2]) for o in outputs]
                self.stages.append(Stage([info_of(node) for node in graph_stage["input"]],
                                         outputs))
            if self.options.batching:
                self._check_stackable()
            observer = metrics.observer(name) if metrics is not None else None
            self.scheduler = Scheduler(name, self.handles, self._engine_call, self.options,
                                       observer, self._on_their_way, self._calls_due)
        except ServingError:
            self._delete_engines()
            raise
        except Exception as error:
            self._delete_engines()
            raise ServingError(f"model {name}: {type(error).__name__}: {error}") from None

    def _every_label(self, sdk_config: Dict[str, Any]) -> Dict[str, Any]:
        """A fastText label configuration with k <= 0 asks for every label, which the plug-in's
        k-best prediction cannot take: k becomes the model's number of labels, read from a first
        engine."""
        fasttext = sdk_config.get("fasttext")
        if (not takes_texts(int(sdk_config.get("engine", 0))) or not isinstance(fasttext, dict)
                or not fasttext.get("predict_label", 0) or int(fasttext.get("k", 1)) > 0):
            return sdk_config
        orlith = _library()
        handle = orlith.sdk_new(sdk_config)
        if not handle:
            raise ServingError(f"model {self.name}: the engine could not be created (its log "
                               f"says why)")
        try:
            count = len(orlith.sdk_labels(handle))
        finally:
            orlith.sdk_delete(handle)
        return dict(sdk_config, fasttext=dict(fasttext, k=max(1, count)))

    @classmethod
    def create(cls, name: str, config: Mapping[str, Any]) -> "ServedModel":
        """A model without metrics (for Ray's batch scoring, say)."""
        return cls(name, config)

    @property
    def handle(self) -> int:
        """The first engine's handle."""
        return self.handles[0] if self.handles else 0

    def _check_stackable(self) -> None:
        # The batcher stacks inputs along their first dimension and cuts outputs along theirs:
        # every node of every stage must have a free first dimension.
        for number, stage in enumerate(self.stages):
            for role, infos in (("input", stage.inputs), ("output", stage.outputs)):
                for info in infos:
                    if not info.shape or info.shape[0] != -1:
                        raise ServingError(
                            f"model {self.name}: max_batch_size needs a free first dimension "
                            f"on every node, and stage {number} {role} {info.name} has shape "
                            f"{info.shape if info.shape is not None else 'any'}")

    def delete(self) -> None:
        """Runs what is queued, then deletes the engines."""
        if self.scheduler is not None:
            self.scheduler.close()
            self.scheduler = None
        self._delete_engines()

    def _delete_engines(self) -> None:
        if self.handles:
            orlith = _library()
            for handle in self.handles:
                orlith.sdk_delete(handle)
            self.handles = []

    # ---- requests ---------------------------------------------------------------------------

    def stage_of(self, version: Optional[str]) -> int:
        if version is None or version == "":
            return 0
        number = parse_count(version)
        if number is None:
            raise RequestError(f"version {version[:40]!r} of model {self.name} is not a stage "
                               f"number")
        if number >= len(self.stages):
            raise RequestError(f"model {self.name} has no version {version}", 404)
        return number

    def metadata(self, version: Optional[str] = None) -> Dict[str, Any]:
        stage = self.stages[self.stage_of(version)]
        versions = [str(i) for i in range(len(self.stages))]
        answer: Dict[str, Any] = {"name": self.name, "versions": versions,
                                  "platform": platform_of(self.engine_kind),
                                  "inputs": [s.metadata() for s in stage.inputs],
                                  "outputs": [s.metadata() for s in stage.outputs]}
        if self.labels:
            answer["parameters"] = {"labels": list(self.labels)}
        return answer

    def engine_inputs(self, stage: int, arrays: Sequence[Any]) -> List[Any]:
        """Inputs as the engine takes them: a fastText engine reads a list of texts."""
        if takes_texts(self.engine_kind):
            return [[str(t) for t in np.asarray(a).reshape(-1).tolist()] for a in arrays]
        return list(arrays)

    def _engine_call(self, handle: int, stage: int,
                     engine_inputs: Sequence[Any]) -> List[np.ndarray]:
        try:
            status, outputs = _library().sdk_process(handle, stage, *engine_inputs)
        except Exception as error:
            raise RequestError(f"inference failed: {type(error).__name__}: {error}") from None
        return self.results(status, outputs)

    def results(self, status: int, outputs: Any) -> List[np.ndarray]:
        """The outputs of a process call as arrays in configured order."""
        if status != 0:
            raise RequestError(f"inference failed with status {status} (the server's log says why)")
        if self.label_k is not None:
            return [label_rows_to_array(rows, self.label_k) for rows in outputs]
        return [np.asarray(output) for output in outputs]

    def submit(self, stage: int, engine_inputs: Sequence[Any]) -> "Future[List[np.ndarray]]":
        """Queues one call: a future of its outputs as arrays."""
        return self._loaded_scheduler().submit(stage, engine_inputs)

    def submit_async(self, stage: int,
                     engine_inputs: Sequence[Any]) -> "asyncio.Future[List[np.ndarray]]":
        """Queues one call from the running event loop: an asyncio future of its outputs."""
        scheduler = self._loaded_scheduler()
        scope = _CURRENT_REQUEST.get()
        if scope is not None and scope.model is self and not scope.reached:
            scope.reached = True
            self._reached += 1
        return scheduler.submit_async(stage, engine_inputs)

    def _on_their_way(self) -> int:
        return self._in_flight - self._reached + Arrivals.waiting + self._calls_due()

    def _calls_due(self) -> int:
        return Arrivals.calls_coming(self.options.max_queue_delay_us / 1e6)

    def _loaded_scheduler(self) -> Scheduler:
        if self.scheduler is None:
            raise RequestError(f"model {self.name} is not loaded", 503)
        return self.scheduler

    def run(self, stage: int, inputs: Sequence[Any]) -> List[np.ndarray]:
        """One call on decoded inputs, waited for; the outputs as arrays in configured order."""
        return self.submit(stage, self.engine_inputs(stage, inputs)).result()

    def request(self, stage: int) -> "_RequestScope":
        """A context around one request: counted in flight (unload waits for it) and measured."""
        return _RequestScope(self, stage)

    @property
    def in_flight(self) -> int:
        """Requests being answered."""
        return self._in_flight

    @property
    def queued(self) -> int:
        """Calls waiting for an engine."""
        return self.scheduler.depth if self.scheduler is not None else 0

    def wait_idle(self) -> None:
        with self._idle:
            while self._in_flight:
                self._idle.wait()


# The request being answered in this task: its call, once submitted, no longer counts as on
# its way.
_CURRENT_REQUEST: "contextvars.ContextVar[Optional[_RequestScope]]" = contextvars.ContextVar(
    "orlith_request", default=None)


class _RequestScope:
    __slots__ = ("model", "stage", "started", "reached", "token")

    def __init__(self, model: ServedModel, stage: int) -> None:
        self.model = model
        self.stage = stage
        self.started = 0.0
        self.reached = False
        self.token: Any = None

    def __enter__(self) -> "_RequestScope":
        model = self.model
        with model._idle:
            model._in_flight += 1
        self.started = time.perf_counter()
        self.token = _CURRENT_REQUEST.set(self)
        return self

    def __exit__(self, kind: Any, error: Any, trace: Any) -> None:
        model = self.model
        _CURRENT_REQUEST.reset(self.token)
        if model.metrics is not None:
            model.metrics.request_done(model.name, self.stage, time.perf_counter() - self.started,
                                       kind is None)
        with model._idle:
            model._in_flight -= 1
            if self.reached:
                model._reached -= 1
            if not model._in_flight:
                model._idle.notify_all()


class ModelRepository:
    """The served models by name: made from their configurations at start, and loaded, reloaded
    and unloaded on request while the others keep serving. Only models of the served
    configuration can be loaded."""

    def __init__(self, models: Mapping[str, Dict[str, Any]],
                 metrics: Optional[ServingMetrics] = None, deferred: bool = False,
                 model_control: bool = False, processes: int = 1) -> None:
        """deferred: the engines are made by load_all(), not here. model_control: load and
        unload requests are taken (else refused: any client that reaches the port could unload
        every model). processes: server processes sharing this machine's cores, each with such
        a repository."""
        self.configs: Dict[str, Dict[str, Any]] = dict(models)
        self.model_control = model_control
        self.cores = max(1, len(os.sched_getaffinity(0)) // max(1, processes))
        self.threads = thread_budget(self.configs, self.cores)
        self.metrics = metrics
        self.models: Dict[str, ServedModel] = {}
        self.reasons: Dict[str, str] = {}
        self._changing = threading.Lock()
        # Called with (name, the model now served or None) after a load or unload has swapped
        # the model, before the engines it replaced are deleted: a front end that calls the
        # engines itself (the native gRPC one) lets go of the old ones there.
        self.listeners: List[Callable[[str, Optional[ServedModel]], None]] = []
        if metrics is not None:
            metrics.gauges = lambda: [(name, model.queued, model.in_flight)
                                      for name, model in self.items()]
        if not deferred:
            self.load_all()

    def load_all(self) -> None:
        """Makes every model's engines; when one cannot be made, none are kept."""
        try:
            for name, config in self.configs.items():
                self.models[name] = ServedModel(name, config, self.metrics,
                                                self.threads.get(name))
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        models, self.models = self.models, {}
        for model in models.values():
            model.wait_idle()
            model.delete()

    def model(self, name: str) -> ServedModel:
        found = self.models.get(name)
        if found is None:
            if name in self.configs:
                raise RequestError(f"model {name} is not loaded", 503)
            raise RequestError(f"unknown model {name}", 404)
        return found

    def index(self, ready_only: bool = False) -> List[Dict[str, Any]]:
        """The repository index: every configured model with its state, or (ready_only) the
        models that serve."""
        entries = []
        for name in self.configs:
            model = self.models.get(name)
            if ready_only and model is None:
                continue
            # Every entry carries a reason, empty for a model that serves: the protocol's clients
            # (MLServer's types among them) read it as a required field.
            entry: Dict[str, Any] = {"name": name, "state": "READY" if model else "UNAVAILABLE",
                                     "reason": "" if model else self.reasons.get(name, "")}
            if model is not None:
                entry["version"] = str(len(model.stages) - 1)
            entries.append(entry)
        return entries

    def check_control(self) -> None:
        """Refuses a load or unload request unless the server was started with model control."""
        if not self.model_control:
            raise RequestError("model control is off: start the server with "
                               "--model-control explicit to load and unload models", 403)

    def load(self, name: str) -> None:
        """Makes the model's engines (again, when it is loaded: the old ones serve until the new
        ones are ready, then go once their calls are done)."""
        self.check_control()
        if name not in self.configs:
            raise RequestError(f"unknown model {name}", 404)
        with self._changing:
            try:
                fresh = ServedModel(name, self.configs[name], self.metrics,
                                    self.threads.get(name))
            except ServingError as error:
                self.reasons[name] = str(error)
                raise RequestError(f"cannot load model {name}: {error}") from None
            self.reasons.pop(name, None)
            old = self.models.get(name)
            self.models[name] = fresh
        self._changed(name, fresh)
        if old is not None:
            old.wait_idle()
            old.delete()

    def unload(self, name: str) -> None:
        """Drops the model's engines once the calls in flight on them are done."""
        self.check_control()
        if name not in self.configs:
            raise RequestError(f"unknown model {name}", 404)
        with self._changing:
            old = self.models.pop(name, None)
            self.reasons[name] = "unloaded"
        self._changed(name, None)
        if old is not None:
            old.wait_idle()
            old.delete()

    def _changed(self, name: str, model: Optional[ServedModel]) -> None:
        for listener in self.listeners:
            listener(name, model)

    def thread_lines(self) -> List[str]:
        """What the start-up prints of the engines' thread pools."""
        lines = []
        for name, model in self.items():
            if model.threads is not None:
                spinning = ", not spinning" if spinning_off(model.config, model.threads) else ""
                lines.append(f"model {name}: {model.options.instances} engine(s), "
                             f"{model.threads} intra-op thread(s) each{spinning} "
                             f"({self.cores} cores shared by every engine)")
        return lines

    def items(self) -> Iterator[Tuple[str, ServedModel]]:
        """The loaded models, in the order of the served configuration."""
        return iter([(name, self.models[name]) for name in self.configs if name in self.models])

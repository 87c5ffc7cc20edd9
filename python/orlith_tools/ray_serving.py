"""orlith on Ray: the `orlith serve` application as a Ray Serve deployment over the nodes of a
cluster (a fixed replica count or Serve's autoscaling, optionally batching concurrent requests),
and batch scoring of a Ray Data dataset with `map_batches`, one engine per actor.

Install with the extra: `pip install .[ray]`. Ray is imported only when these functions run.

Configurations travel to replicas and actors as arguments, so they hold no key: an encrypted
model's aes section is {"use": 1} or {"use": 1, "key_file": path} (a key file present on every
node). A section without a key file takes the key shipped through the object store (ship_key,
which no API, dashboard or log of the cluster shows), else the key of the workers' $ORLITH_KEY
(key_runtime_env, which Serve's and Ray's APIs do show). Model files travel through Ray's object
store still encrypted (see ray_models), or are read at their paths on every node's shared
storage; engines decrypt them in memory.
"""
import asyncio
import collections
import contextlib
import os
from dataclasses import dataclass
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from orlith_tools import keys, ray_models, serving
from orlith_tools.ray_models import ShippedKey, ship_key

__all__ = ["key_runtime_env", "ship_key", "serve_application", "score_dataset", "EngineScorer",
           "EngineCall", "run_batch", "batch_rows"]


def key_runtime_env(key_file: Optional[str] = None,
                    runtime_env: Optional[Mapping[str, Any]] = None) -> Dict[str, Any]:
    """runtime_env (a Ray runtime environment) extended so that workers find the key in
    $ORLITH_KEY: the key of key_file, else that of this process's $ORLITH_KEY. Give the result to
    ray.init, to serve_application or to score_dataset.

    Kept for existing callers: a runtime environment is part of what Serve's instance details,
    the dashboard and Ray's job, actor and task state show, so the key is readable there by
    anyone who reaches the dashboard. ship_key delivers it without that."""
    key, iv = keys.load_key(key_file)
    env = dict(runtime_env or {})
    env["env_vars"] = dict(env.get("env_vars") or {})
    env["env_vars"][keys.KEY_ENVIRONMENT_VARIABLE] = keys.format_key_file(key, iv).replace("\n", "")
    return env


def _one_key(key_file: Optional[str], key: Optional[ShippedKey]) -> None:
    if key_file is not None and key is not None:
        raise serving.ServingError("give key_file or key, not both")
    if key is not None and not isinstance(key, ShippedKey):
        raise serving.ServingError("key: expected what ship_key returns")


def _last_engine_error() -> str:
    """The library's last Error lines of this thread, which it keeps at every log level."""
    import orlith
    return str(orlith.sdk_last_error())


@contextlib.contextmanager
def _engine_causes() -> Iterator[None]:
    """A failure to make engines within the block names the library's reason. The replica's or
    actor's exception is what Serve's status message and Ray Data's error show, while the log,
    below the engines' log_level, may hold nothing."""
    before = _last_engine_error()
    try:
        yield
    except serving.ServingError as error:
        text, reason = str(error), _last_engine_error()
        # The line is kept until the next failure: one from before the block is no reason.
        if reason and reason not in text and (reason != before or "could not be created" in text):
            raise serving.ServingError(f"{text}; the engine's error: {reason}") from None
        raise


def _served_models(models: Union[str, "os.PathLike[str]", Mapping[str, Dict[str, Any]]]) -> Dict[str, Dict[str, Any]]:
    if isinstance(models, (str, os.PathLike)):
        return serving.read_served_models(os.fspath(models))
    return serving.check_served_models(dict(models), "models")


@dataclass
class EngineCall:
    """One request's engine call."""
    model: serving.ServedModel
    stage: int
    inputs: List[Any]


async def run_batch(calls: List[EngineCall]) -> List[Any]:
    """The outputs (or the error) of each call, submitted together: each model's batcher runs
    together the calls that can, by the rules of serving.batching."""
    async def answer(call: EngineCall) -> Any:
        try:
            return await call.model.submit_async(call.stage, call.inputs)
        except Exception as error:
            return error
    return list(await asyncio.gather(*(answer(call) for call in calls)))


# The most body bytes a replica receives before the request begins. Larger requests begin as
# their bodies come: their decoding goes to a worker thread anyway, and the request's memory
# budget, taken when it begins, is to bound what is held.
HELD_BODY_BYTES = 1 << 20


def whole_bodies(app: Any, limit: int = HELD_BODY_BYTES) -> Any:
    """The ASGI application app, handed each HTTP request with its body already received, when
    that body is at most limit bytes (else as it comes).

    In a replica, every receive() of a body waits on Serve's proxy, another process. The
    batcher counts a request that has begun but not reached its model as company on its way,
    worth waiting for while the engine is busy; a request still fetching its body from the
    proxy may take far longer than a batch may wait, so the wait would be lost. Received
    first, a request goes from its start to its engine call in one step of the loop."""
    async def received_first(scope: Dict[str, Any], receive: Any, send: Any) -> None:
        if scope.get("type") != "http" or _declared_length(scope) > limit:
            await app(scope, receive, send)
            return
        held: List[Dict[str, Any]] = []
        size = 0
        while size <= limit:
            message = await receive()
            held.append(message)
            if message.get("type") != "http.request" or not message.get("more_body", False):
                break
            size += len(message.get("body") or b"")
        if len(held) > 1 and held[-1].get("type") == "http.request" and \
                not held[-1].get("more_body", False):
            held = [{"type": "http.request", "more_body": False,
                     "body": b"".join(message.get("body") or b"" for message in held)}]
        pending = collections.deque(held)

        async def replayed() -> Dict[str, Any]:
            return pending.popleft() if pending else await receive()

        await app(scope, replayed, send)
    return received_first


def _declared_length(scope: Mapping[str, Any]) -> int:
    """The request's Content-Length, 0 when it has none (the application judges a bad one)."""
    for name, value in scope.get("headers") or ():
        if name.lower() == b"content-length":
            try:
                return int(value)
            except ValueError:
                return 0
    return 0


def _deployment_class(max_batch_size: int, batch_wait_timeout_s: float) -> Any:
    from ray import serve

    @serve.ingress()
    class OrlithDeployment:
        """One replica: its own engines, made from its node's copy of the models (or from the
        shared paths), behind the same FastAPI application as `orlith serve`."""

        def __init__(self, models: Dict[str, Dict[str, Any]],
                     shipped: Optional[Dict[str, ray_models.ShippedModel]],
                     key_file: Optional[str], max_request_bytes: int,
                     key: Optional[ShippedKey] = None) -> None:
            # The replica's requests are merged by the same batcher as `orlith serve`'s.
            delay_us = round(batch_wait_timeout_s * 1e6)
            with _engine_causes(), ray_models.unpacked(models, shipped) as placed:
                resolved = serving.resolve_model_keys(ray_models.keyed(placed, key), key_file)
                batched = {name: serving.with_batcher(config, max_batch_size, delay_us)
                           for name, config in resolved.items()}
                self.metrics = serving.ServingMetrics()
                self.repository = serving.ModelRepository(batched, self.metrics)
            self.max_request_bytes = max_request_bytes

        def __serve_build_asgi_app__(self) -> Any:
            return whole_bodies(serving.create_app(self.repository, self.max_request_bytes))

        def replica_report(self) -> Dict[str, Any]:
            """Which process on which node answers, its engine handles, and how many requests
            its batcher took in and in how many batches it ran them (for tests and operators)."""
            import ray
            merged = [histogram for (_, kind), histogram in
                      self.metrics.snapshot()["models"].items() if kind == "batch_requests"]
            return {"pid": os.getpid(), "node_id": ray.get_runtime_context().get_node_id(),
                    "handles": {name: m.handle for name, m in self.repository.models.items()},
                    "requests": int(sum(total for _, total in merged)),
                    "batches": sum(sum(counts) for counts, _ in merged)}

        def __del__(self) -> None:
            repository = getattr(self, "repository", None)
            if repository is not None:
                repository.close()

    return OrlithDeployment


def serve_application(models: Union[str, "os.PathLike[str]", Mapping[str, Dict[str, Any]]], *,
                      num_replicas: Optional[int] = None,
                      autoscaling_config: Optional[Mapping[str, Any]] = None,
                      max_replicas_per_node: Optional[int] = None,
                      max_batch_size: int = 1, batch_wait_timeout_s: float = 0.005,
                      max_ongoing_requests: Optional[int] = None,
                      shared_storage: bool = False, key_file: Optional[str] = None,
                      key: Optional[ShippedKey] = None,
                      runtime_env: Optional[Mapping[str, Any]] = None,
                      ray_actor_options: Optional[Mapping[str, Any]] = None,
                      max_request_bytes: int = serving.DEFAULT_MAX_REQUEST_BYTES,
                      name: str = "orlith") -> Any:
    """A Ray Serve application (for serve.run) of the models of a configuration file or mapping,
    each replica with one engine per model.

    Replicas: num_replicas of them (2 when neither is given), or as many as Serve's
    autoscaling_config asks ({"min_replicas", "max_replicas", "target_ongoing_requests", ...});
    max_replicas_per_node=1 puts each on a node of its own. max_batch_size > 1 turns on the
    batcher of `orlith serve` (serving.batching) for the models whose serving section leaves it
    off and whose nodes all have a free first dimension, batch_wait_timeout_s bounding how long
    a request waits for company: only for models whose output rows each depend on their input
    row alone.

    The model files are read here, once, into Ray's object store, and each replica writes them
    to a private folder of its node (must be called on a connected Ray driver); with
    shared_storage, the replicas read them at their paths instead, which must exist on every
    node. The key of encrypted models whose aes section names no key file: key (from ship_key),
    else key_file, which must exist at that path on every node, else $ORLITH_KEY of the
    replicas' environment; runtime_env reaches every replica."""
    from ray import serve

    if num_replicas is not None and autoscaling_config is not None:
        raise serving.ServingError("give num_replicas or autoscaling_config, not both")
    if not isinstance(max_batch_size, int) or max_batch_size < 1:
        raise serving.ServingError("max_batch_size must be a positive integer")
    _one_key(key_file, key)
    served = _served_models(models)
    options = dict(ray_actor_options or {})
    if runtime_env is not None:
        options["runtime_env"] = dict(runtime_env)
    settings: Dict[str, Any] = {"name": name}
    if autoscaling_config is not None:
        settings["autoscaling_config"] = dict(autoscaling_config)
    else:
        settings["num_replicas"] = 2 if num_replicas is None else num_replicas
    if max_replicas_per_node is not None:
        settings["max_replicas_per_node"] = max_replicas_per_node
    if max_ongoing_requests is None and max_batch_size > 1:
        # A replica only sees as many concurrent requests as it may hold: room for two batches,
        # one running and one gathering.
        max_ongoing_requests = 2 * max_batch_size
    if max_ongoing_requests is not None:
        settings["max_ongoing_requests"] = max_ongoing_requests
    if options:
        settings["ray_actor_options"] = options
    shipped = None if shared_storage else ray_models.ship_models(served)
    deployment = serve.deployment(_deployment_class(max_batch_size, batch_wait_timeout_s),
                                  **settings)
    return deployment.bind(served, shipped, key_file, max_request_bytes, key)


class EngineScorer:
    """For Dataset.map_batches: each actor makes one engine and runs one stage over batches of
    columns; the batch comes back with one column added per output of the stage."""

    def __init__(self, config: Dict[str, Any], input_columns: Sequence[str], stage: int = 0,
                 output_columns: Optional[Sequence[str]] = None,
                 key_file: Optional[str] = None,
                 shipped: Optional[ray_models.ShippedModel] = None,
                 key: Optional[ShippedKey] = None) -> None:
        checked = serving.check_served_models({"model": config}, "score_dataset")
        parcels = None if shipped is None else {"model": shipped}
        with _engine_causes(), ray_models.unpacked(checked, parcels) as placed:
            resolved = serving.resolve_model_keys(ray_models.keyed(placed, key),
                                                  key_file)["model"]
            self.model = serving.ServedModel.create("model", resolved)
        if not 0 <= stage < len(self.model.stages):
            raise ValueError(f"stage {stage} outside the model's {len(self.model.stages)} stages")
        self.stage = stage
        described = self.model.stages[stage]
        self.input_columns = list(input_columns)
        if len(self.input_columns) != len(described.inputs):
            raise ValueError(f"{len(self.input_columns)} input columns for the "
                             f"{len(described.inputs)} inputs of stage {stage}")
        self.input_types = [serving.numpy_type(info.datatype) for info in described.inputs]
        self.output_columns = list(output_columns or [info.name for info in described.outputs])
        if len(self.output_columns) != len(described.outputs):
            raise ValueError(f"{len(self.output_columns)} output columns for the "
                             f"{len(described.outputs)} outputs of stage {stage}")

    def __call__(self, batch: Dict[str, np.ndarray]) -> Dict[str, np.ndarray]:
        inputs: List[Any] = []
        for column, want in zip(self.input_columns, self.input_types):
            values = batch[column]
            if want is not None and values.dtype != want:
                if want.kind in "iu" and values.dtype.kind in "iu" and values.size:
                    # A narrowing cast wraps silently: refuse what does not fit, as HTTP does.
                    limits = np.iinfo(want)
                    if values.min() < limits.min or values.max() > limits.max:
                        raise ValueError(f"column {column}: a value is out of range for {want}")
                # Columns often come as float64 or int64; a narrowing of the same kind is what a
                # caller of the engine would do by hand, anything else stays an error.
                values = values.astype(want, casting="same_kind")
            inputs.append(values)
        try:
            outputs = self.model.run(self.stage, inputs)
        except serving.RequestError as error:
            raise RuntimeError(str(error)) from None
        scored = dict(batch)
        scored.update(zip(self.output_columns, outputs))
        return scored

    def __del__(self) -> None:
        model = getattr(self, "model", None)
        if model is not None:
            model.delete()


# Ray Data spends some milliseconds on every batch, whatever its size: scheduling it, moving it,
# turning it into arrays and back, and an actor runs its batches one after the other. Batches of
# about this many input bytes make that small beside a light model's work on them (measured on
# the 64-256-10 MLP: 4 MiB batches left three actors no faster than one over 600,000 rows, 16 MiB
# ones a little faster), and still give a job of a few million rows dozens of batches to spread
# over its actors.
BATCH_INPUT_BYTES = 16 << 20
BATCH_ROWS_BOUNDS = (64, 65536)
UNSIZED_BATCH_ROWS = 4096


def batch_rows(config: Mapping[str, Any], stage: int = 0) -> int:
    """The rows of a batch of BATCH_INPUT_BYTES for the stage's inputs as the configuration
    describes them; UNSIZED_BATCH_ROWS where a row's size is not known (texts, a free dimension
    after the first)."""
    try:
        row = 0
        for node in config["graph"][stage]["input"]:
            dims = list(node.get("shape") or [])[1:]
            if any(not isinstance(d, int) or d < 0 for d in dims):
                return UNSIZED_BATCH_ROWS
            row += np.dtype(node["dtype"]).itemsize * int(np.prod(dims, dtype=np.int64))
    except (KeyError, IndexError, TypeError, ValueError):
        return UNSIZED_BATCH_ROWS
    if row <= 0:
        return UNSIZED_BATCH_ROWS
    low, high = BATCH_ROWS_BOUNDS
    return int(min(high, max(low, BATCH_INPUT_BYTES // row)))


def score_dataset(dataset: Any, config: Dict[str, Any], input_columns: Sequence[str], *,
                  stage: int = 0,
                  output_columns: Optional[Sequence[str]] = None, key_file: Optional[str] = None,
                  key: Optional[ShippedKey] = None,
                  concurrency: Union[int, Tuple[int, int]] = 2,
                  batch_size: Optional[int] = None,
                  num_cpus: float = 1, runtime_env: Optional[Mapping[str, Any]] = None,
                  shared_storage: bool = False, max_restarts: int = 4,
                  max_task_retries: int = 4) -> Any:
    """dataset with the outputs of one stage added as columns (named after the stage's outputs, or
    output_columns), computed by actors that each hold one engine: `concurrency` of them, or a
    pool between (min, max) that follows the load.

    An actor that dies is replaced up to max_restarts times, and its unfinished batches run again
    up to max_task_retries times, so each row is scored once in the output; -1 means no limit.
    batch_size: the rows of one engine call; by default those of about 16 MiB of inputs
    (batch_rows), which suits light models; a heavy one (a transformer, say) wants what one
    engine call handles well, some tens or hundreds of rows.
    The model file is shipped to the actors' nodes as for serve_application (on a connected Ray
    driver), unless shared_storage says every node has it at its path; key and key_file as for
    serve_application."""
    from ray.data import ActorPoolStrategy

    if isinstance(concurrency, tuple):
        if len(concurrency) != 2 or not 1 <= concurrency[0] <= concurrency[1]:
            raise serving.ServingError("concurrency: expected (min, max) actors, 1 <= min <= max")
        pool = ActorPoolStrategy(min_size=concurrency[0], max_size=concurrency[1])
    else:
        pool = ActorPoolStrategy(size=concurrency)
    checked = serving.check_served_models({"model": config}, "score_dataset")
    _one_key(key_file, key)
    shipped = None if shared_storage else ray_models.ship_models(checked)["model"]
    # Ray Data restarts a pool's actors and retries their batches without limit unless told
    # otherwise, and takes these two only among its deprecated remote arguments: they are given
    # only when they differ from that.
    restarts = {name: value for name, value in (("max_restarts", max_restarts),
                                                ("max_task_retries", max_task_retries))
                if value != -1}
    return dataset.map_batches(
        EngineScorer, fn_constructor_kwargs={"config": config, "input_columns": list(input_columns),
                                             "stage": stage, "output_columns": output_columns,
                                             "key_file": key_file, "shipped": shipped,
                                             "key": key},
        batch_size=batch_rows(config, stage) if batch_size is None else batch_size,
        # One output row per input row: Ray Data may then push a limit before the scoring.
        udf_modifying_row_count=False, num_cpus=num_cpus,
        runtime_env=None if runtime_env is None else dict(runtime_env),
        batch_format="numpy", compute=pool, **restarts)

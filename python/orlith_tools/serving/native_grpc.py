"""The native gRPC front end of `orlith serve` (`--grpc-frontend native`): the protocol's gRPC
service in C++ (the `_grpc_front` module, built where grpc++ and protobuf were found), with the
Python binding's handlers behind it.

ModelInfer of a model whose tensors are all numeric is decoded, batched, run and encoded on the
native side, which calls the model's engines through the library's C interface and takes the
interpreter lock once per engine call. Every other call (metadata, configuration, statistics,
the index, load and unload, ModelInfer of a model with BYTES tensors or a fastText model) is
handed over as its serialized request to grpc_binding.InferenceService on the server's event
loop, and answered with what that returns: one implementation of those calls for both front
ends. The native side reports each failed call here (one log line, the failure metric) and keeps
its own statistics, which the metrics merge when asked."""
from __future__ import annotations

import asyncio
from typing import Any, Callable, Dict, Optional, Set, Tuple

import grpc
from tritonclient.grpc import service_pb2

from orlith_tools.backends import takes_texts
from orlith_tools.datatypes import WIRE_TYPES

from .dataplane import DataPlane, log_failure
from .errors import ServingError
from .grpc_binding import InferenceService
from .metrics import BATCH_BUCKETS, DURATION_BUCKETS, ServingMetrics
from .model import ServedModel

MISSING = ("--grpc-frontend native: this installation of orlith was built without the native "
           "gRPC front end (grpc++ and protobuf were not found when it was built; see "
           "docs/building.md)")
# The datatypes the native side decodes and encodes: every one with a fixed-width wire form.
NATIVE_DATATYPES = frozenset(WIRE_TYPES)
_INTERNAL = grpc.StatusCode.INTERNAL.value[0]


def front_module() -> Any:
    """The compiled front end; ServingError when this installation has none."""
    try:
        from . import _grpc_front  # type: ignore[attr-defined]
    except ImportError as error:
        raise ServingError(f"{MISSING}: {error}") from None
    return _grpc_front


def native_description(model: ServedModel) -> Optional[Dict[str, Any]]:
    """What the native side needs to serve the model's ModelInfer calls; None when it cannot
    (texts in or out), so that they go to the Python binding."""
    if takes_texts(model.engine_kind) or model.label_k is not None:
        return None
    stages = []
    for stage in model.stages:
        described = {}
        for role, infos in (("inputs", stage.inputs), ("outputs", stage.outputs)):
            if any(info.datatype not in NATIVE_DATATYPES for info in infos):
                return None
            described[role] = [(info.name, info.datatype, info.shape) for info in infos]
        stages.append(described)
    options = model.options
    return {"handles": list(model.handles), "stages": stages,
            "max_batch_size": options.max_batch_size,
            "max_queue_delay_us": options.max_queue_delay_us, "max_queue": options.max_queue}


class _Aborted(Exception):
    def __init__(self, code: Any, details: str) -> None:
        super().__init__(details)
        self.code = code
        self.details = details


class _ForwardedContext:
    """What the binding's handlers use of a grpc.aio context."""

    @staticmethod
    async def abort(code: Any, details: str) -> None:
        raise _Aborted(code, details)


_CONTEXT = _ForwardedContext()
_SERVICE = service_pb2.DESCRIPTOR.services_by_name["GRPCInferenceService"]
_REQUESTS = {method.name: getattr(service_pb2, method.input_type.name)
             for method in _SERVICE.methods}
Finish = Callable[[int, str, bytes], None]


class NativeGrpcServer:
    """The native server, listening once made (on the running loop, which answers the calls
    forwarded to it); stop() as a grpc.aio server's."""

    def __init__(self, plane: DataPlane, version: str, address: str, max_request_bytes: int,
                 max_concurrent_calls: int, memory_bytes: int, shared_port: bool,
                 tls: Optional[Tuple[bytes, bytes]], metrics: Optional[ServingMetrics]) -> None:
        import orlith
        module = front_module()
        self.loop = asyncio.get_running_loop()
        self.plane = plane
        self.service = InferenceService(plane, version)
        self._tasks: Set["asyncio.Task[None]"] = set()
        try:
            self.server = module.Server(
                library_path=orlith.__file__, address=address,
                max_request_bytes=max_request_bytes, max_concurrent_calls=max_concurrent_calls,
                memory_bytes=memory_bytes, shared_port=shared_port, tls=tls,
                duration_bounds=list(DURATION_BUCKETS),
                batch_bounds=[float(b) for b in BATCH_BUCKETS],
                forward=self._forward, failed=self._failed)
        except RuntimeError as error:
            raise OSError(str(error)) from None
        self.port = self.server.port
        if metrics is not None:
            metrics.companions.append(self.server.snapshot)
        plane.repository.listeners.append(self._model_changed)

    async def start(self) -> None:
        """Hands the loaded models to the native side (it has listened since it was made, and
        forwarded their calls meanwhile)."""
        for name, model in self.plane.repository.items():
            self._model_changed(name, model)

    async def stop(self, grace: float) -> None:
        await asyncio.to_thread(self.server.stop, grace)

    def stop_now(self) -> None:
        """Stops at once (nothing more once stopped): the forwarded calls still in hand are
        answered UNAVAILABLE."""
        self.server.stop(0.0)

    def _model_changed(self, name: str, model: Optional[ServedModel]) -> None:
        self.server.set_model(name, None if model is None else native_description(model))

    def _forward(self, method: str, data: bytes, finish: Finish) -> None:
        """On a gRPC thread: the call goes to the loop."""
        self.loop.call_soon_threadsafe(self._begin, method, data, finish)

    def _begin(self, method: str, data: bytes, finish: Finish) -> None:
        task = self.loop.create_task(self._answer(method, data, finish))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def _answer(self, method: str, data: bytes, finish: Finish) -> None:
        try:
            request = _REQUESTS[method].FromString(data)
            response = await getattr(self.service, method)(request, _CONTEXT)
        except _Aborted as aborted:
            finish(aborted.code.value[0], aborted.details, b"")
        except Exception as error:  # a message that does not parse, say
            message = f"internal error: {type(error).__name__}: {str(error)[:200]}"
            log_failure("gRPC", method, 500, message)
            finish(_INTERNAL, message, b"")
        else:
            finish(0, "", response.SerializeToString())

    def _failed(self, model: str, version: str, status: int, message: str) -> None:
        """A ModelInfer call the native side refused or could not answer: logged and counted as
        the Python binding does."""
        log_failure("gRPC", f"ModelInfer {model}".rstrip(), status, message)
        self.plane._count_refused(model, version or None)

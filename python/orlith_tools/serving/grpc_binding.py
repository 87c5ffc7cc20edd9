"""The gRPC binding of the Open Inference Protocol (grpc.aio, on the REST binding's event loop),
over the shared model layer. The protocol's messages and service are the generated ones that
tritonclient ships (`tritonclient.grpc.service_pb2`, `service_pb2_grpc`)."""
from __future__ import annotations

import asyncio
import math
from typing import Any, Dict, List, Optional, Tuple

import grpc
import numpy as np
from google.protobuf import json_format
from tritonclient.grpc import model_config_pb2, service_pb2, service_pb2_grpc

from orlith_tools.datatypes import wire_type

from .batching import Arrivals
from .dataplane import DataPlane, as_request_error, log_failure
from .errors import RequestError
from .extensions import EXTENSIONS, model_configuration, model_statistics
from .memory_budget import BINARY_COST, JSON_COST
from .model import ServedModel
from .rest_codec import new_request_id
from .tensors import Stage, TensorInfo, check_shape, element_count, from_raw, numbers_from_json, \
    output_datatype, output_raw, text_array

_STATUS_CODES = {400: grpc.StatusCode.INVALID_ARGUMENT, 403: grpc.StatusCode.PERMISSION_DENIED,
                 404: grpc.StatusCode.NOT_FOUND,
                 413: grpc.StatusCode.RESOURCE_EXHAUSTED, 503: grpc.StatusCode.UNAVAILABLE}
# The typed field of InferTensorContents that carries each datatype when no raw contents come.
_CONTENTS_FIELDS = {"BOOL": "bool_contents", "INT8": "int_contents", "INT16": "int_contents",
                    "INT32": "int_contents", "INT64": "int64_contents", "UINT8": "uint_contents",
                    "UINT16": "uint_contents", "UINT32": "uint_contents",
                    "UINT64": "uint64_contents", "FP32": "fp32_contents",
                    "FP64": "fp64_contents", "BYTES": "bytes_contents"}
# Requests holding more elements than this are decoded on a worker thread.
INLINE_ELEMENTS = 16 << 10


def _input_array(info: TensorInfo, tensor: Any, raw: Optional[bytes]) -> np.ndarray:
    shape = check_shape(info, list(tensor.shape))
    if raw is not None:
        return from_raw(info, memoryview(raw), shape)
    field = _CONTENTS_FIELDS.get(info.datatype)
    if field is None:
        raise RequestError(f"input {info.name}: {info.datatype} comes only as raw contents")
    values = getattr(tensor.contents, field)
    if info.datatype == "BYTES":
        element_count(info, shape, len(values))
        try:
            return text_array([bytes(v).decode("utf-8") for v in values], shape)
        except UnicodeDecodeError:
            raise RequestError(f"input {info.name}: a BYTES element is not UTF-8 text") from None
    if info.datatype in ("FP32", "FP64", "BOOL"):
        element_count(info, shape, len(values))
        return np.asarray(values, dtype=wire_type(info.datatype).newbyteorder("=")).reshape(shape)
    # Integers of a narrower type come in a wider field: range-checked as JSON numbers are.
    return numbers_from_json(info, list(values), shape)


def decode_inputs(stage: Stage, request: Any) -> List[np.ndarray]:
    expected = {info.name: info for info in stage.inputs}
    raw = list(request.raw_input_contents)
    if raw and len(raw) != len(request.inputs):
        raise RequestError(f"{len(raw)} raw input contents for {len(request.inputs)} inputs")
    by_name: Dict[str, np.ndarray] = {}
    for index, tensor in enumerate(request.inputs):
        info = expected.get(tensor.name)
        if info is None:
            raise RequestError(f"unknown input {tensor.name!r}; the inputs are {list(expected)}")
        if tensor.name in by_name:
            raise RequestError(f"input {tensor.name} given twice")
        if tensor.datatype != info.datatype:
            raise RequestError(f"input {tensor.name}: datatype {tensor.datatype!r}, expected "
                               f"{info.datatype}")
        by_name[tensor.name] = _input_array(info, tensor, raw[index] if raw else None)
    missing = [info.name for info in stage.inputs if info.name not in by_name]
    if missing:
        raise RequestError(f"missing inputs {missing}")
    return [by_name[info.name] for info in stage.inputs]


def wanted_outputs(stage: Stage, request: Any) -> List[Tuple[int, TensorInfo]]:
    """The outputs asked for, in the order asked (none named: every output)."""
    if not request.outputs:
        return list(enumerate(stage.outputs))
    index = {info.name: (i, info) for i, info in enumerate(stage.outputs)}
    wanted = []
    for output in request.outputs:
        found = index.get(output.name)
        if found is None:
            raise RequestError(f"unknown output {output.name!r}; the outputs are "
                               f"{sorted(index)}")
        wanted.append(found)
    return wanted


def encode_response(model: ServedModel, stage_number: int, request: Any, identity: str,
                    wanted: List[Tuple[int, TensorInfo]], outputs: List[np.ndarray]) -> Any:
    response = service_pb2.ModelInferResponse(model_name=model.name,
                                              model_version=str(stage_number), id=identity)
    for index, info in wanted:
        output = outputs[index]
        datatype = output_datatype(info.name, output)
        response.outputs.add(name=info.name, datatype=datatype, shape=list(output.shape))
        response.raw_output_contents.append(output_raw(datatype, output))
    return response


def grpc_request_cost(request: Any) -> int:
    """What decoding a received message costs at its peak, as the REST binding counts a body:
    raw contents once more as arrays, typed contents as numbers read one by one."""
    size = int(request.ByteSize())
    return size * (BINARY_COST if request.raw_input_contents else JSON_COST)


class InferenceService(service_pb2_grpc.GRPCInferenceServiceServicer):  # type: ignore[misc]
    """The protocol's calls; those it does not name answer UNIMPLEMENTED. Every failed call is
    logged on one line (inference through the data plane, which counts it too)."""

    def __init__(self, plane: DataPlane, version: str) -> None:
        self.plane = plane
        self.repository = plane.repository
        self.version = version

    @staticmethod
    async def _abort(context: Any, error: RequestError) -> None:
        await context.abort(_STATUS_CODES.get(error.status, grpc.StatusCode.INTERNAL), str(error))

    async def _fail(self, context: Any, call: str, name: str, error: BaseException) -> None:
        failure = as_request_error(error)
        log_failure("gRPC", f"{call} {name}", failure.status, str(failure))
        await self._abort(context, failure)

    async def ServerLive(self, request: Any, context: Any) -> Any:
        return service_pb2.ServerLiveResponse(live=True)

    async def ServerReady(self, request: Any, context: Any) -> Any:
        return service_pb2.ServerReadyResponse(ready=True)

    async def ModelReady(self, request: Any, context: Any) -> Any:
        try:
            self.plane.lookup(request.name, request.version)
        except RequestError:
            return service_pb2.ModelReadyResponse(ready=False)
        return service_pb2.ModelReadyResponse(ready=True)

    async def ServerMetadata(self, request: Any, context: Any) -> Any:
        return service_pb2.ServerMetadataResponse(name="orlith", version=self.version,
                                                  extensions=EXTENSIONS)

    async def ModelMetadata(self, request: Any, context: Any) -> Any:
        try:
            model, stage = self.plane.lookup(request.name, request.version)
            described = model.metadata(str(stage))
        except RequestError as error:
            await self._fail(context, "ModelMetadata", request.name, error)
        response = service_pb2.ModelMetadataResponse(
            name=described["name"], versions=described["versions"],
            platform=described["platform"])
        for role, tensors in (("inputs", response.inputs), ("outputs", response.outputs)):
            for tensor in described[role]:
                tensors.add(name=tensor["name"], datatype=tensor["datatype"],
                            shape=tensor["shape"])
        return response

    async def ModelInfer(self, request: Any, context: Any) -> Any:
        async def run(model: ServedModel, stage_number: int) -> Any:
            stage = model.stages[stage_number]
            identity = request.id or new_request_id()
            wanted = wanted_outputs(stage, request)
            if request.raw_input_contents or sum(
                    math.prod(t.shape) for t in request.inputs) <= INLINE_ELEMENTS:
                inputs = decode_inputs(stage, request)
            else:
                inputs = await asyncio.to_thread(decode_inputs, stage, request)
            outputs = await self.plane.submit(model, stage_number, inputs)
            return encode_response(model, stage_number, request, identity, wanted, outputs)

        try:
            return await self.plane.infer("gRPC", f"ModelInfer {request.model_name}",
                                          request.model_name, request.model_version,
                                          lambda: grpc_request_cost(request), run)
        except RequestError as error:  # logged and counted by the data plane
            await self._abort(context, error)

    async def ModelStatistics(self, request: Any, context: Any) -> Any:
        try:
            answer = await asyncio.to_thread(model_statistics, self.repository, request.name,
                                             request.version)
            return json_format.ParseDict(answer, service_pb2.ModelStatisticsResponse())
        except RequestError as error:
            await self._fail(context, "ModelStatistics", request.name, error)

    async def ModelConfig(self, request: Any, context: Any) -> Any:
        try:
            model, stage = self.plane.lookup(request.name, request.version)
            config = json_format.ParseDict(model_configuration(model, stage),
                                           model_config_pb2.ModelConfig())
        except RequestError as error:
            await self._fail(context, "ModelConfig", request.name, error)
        return service_pb2.ModelConfigResponse(config=config)

    async def RepositoryIndex(self, request: Any, context: Any) -> Any:
        response = service_pb2.RepositoryIndexResponse()
        for entry in self.repository.index(ready_only=request.ready):
            response.models.add(name=entry["name"], version=entry.get("version", ""),
                                state=entry["state"], reason=entry.get("reason", ""))
        return response

    async def RepositoryModelLoad(self, request: Any, context: Any) -> Any:
        try:
            await asyncio.to_thread(self.repository.load, request.model_name)
        except RequestError as error:
            await self._fail(context, "RepositoryModelLoad", request.model_name, error)
        return service_pb2.RepositoryModelLoadResponse()

    async def RepositoryModelUnload(self, request: Any, context: Any) -> Any:
        try:
            await asyncio.to_thread(self.repository.unload, request.model_name)
        except RequestError as error:
            await self._fail(context, "RepositoryModelUnload", request.model_name, error)
        return service_pb2.RepositoryModelUnloadResponse()


class _Registration:
    """Takes the generated code's method handlers, which _AnnouncingHandler then serves."""

    methods: Dict[str, Any] = {}

    def add_generic_rpc_handlers(self, handlers: Any) -> None:
        pass  # the same handlers come by name below

    def add_registered_method_handlers(self, service: str, methods: Dict[str, Any]) -> None:
        self.methods = {f"/{service}/{name}": handler for name, handler in methods.items()}


INFER_METHOD = "/inference.GRPCInferenceService/ModelInfer"


class _AnnouncingHandler(grpc.GenericRpcHandler):  # type: ignore[misc]
    """The protocol's method handlers, with every ModelInfer call counted on its way to its
    model (batching.Arrivals) as soon as it comes in, before its message is read: the batcher
    merges gRPC calls only if it knows they are coming, as it knows of HTTP requests whose head
    is read."""

    def __init__(self, methods: Dict[str, Any]) -> None:
        self._methods = methods
        self._infer = methods[INFER_METHOD]

    def service(self, details: Any) -> Any:
        if details.method != INFER_METHOD:
            return self._methods.get(details.method)
        mark = Arrivals.call_arrived()
        infer = self._infer.unary_unary

        async def counted(request: Any, context: Any) -> Any:
            Arrivals.call_begun(mark)
            return await infer(request, context)

        return self._infer._replace(unary_unary=counted)


def create_grpc_server(plane: DataPlane, version: str, address: str,
                       max_request_bytes: int, max_concurrent_calls: int,
                       shared_port: bool = False,
                       tls: Optional[Tuple[bytes, bytes]] = None) -> Tuple[Any, int]:
    """A grpc.aio server of the protocol bound to address ("host:port", port 0 picks one), not
    yet started; and the port it is bound to. shared_port: other processes listen on the same
    port (SO_REUSEPORT), and the kernel spreads connections among them. tls: (private key,
    certificate chain) in PEM, for a port that speaks TLS alone."""
    options = [("grpc.max_receive_message_length", max_request_bytes),
               ("grpc.max_send_message_length", -1),
               ("grpc.so_reuseport", 1 if shared_port else 0)]
    server = grpc.aio.server(options=options, maximum_concurrent_rpcs=max_concurrent_calls)
    registration = _Registration()
    service_pb2_grpc.add_GRPCInferenceServiceServicer_to_server(
        InferenceService(plane, version), registration)
    server.add_generic_rpc_handlers((_AnnouncingHandler(registration.methods),))
    if tls is None:
        port = server.add_insecure_port(address)
    else:
        port = server.add_secure_port(address, grpc.ssl_server_credentials([tls]))
    if port == 0:
        raise OSError(f"cannot listen on {address}")
    return server, port

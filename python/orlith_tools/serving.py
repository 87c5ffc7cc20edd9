"""Serves orlith engines over the Open Inference Protocol (the "v2" REST protocol of Triton, KServe
and MLServer), with FastAPI and uvicorn: `orlith serve CONFIG [--host H] [--port P]`.

CONFIG is a Python literal or JSON file holding a mapping from model name to a configuration
dictionary as `orlith.sdk_new` takes it. Keys never come from that file: an "aes" section names
its key file as "key_file", or the key comes from --key-file or the ORLITH_KEY variable.

Each configured stage is served as one version of its model: version "0" is stage 0, "1" stage 1,
and a request that names no version runs stage 0. Model names and stages map onto the protocol's
paths (`/v2/models/{name}/versions/{stage}/infer`) and onto `tritonclient`'s `model_version`.

A fastText model in label mode answers with an FP32 tensor of shape [texts, k, 2]: per text up to
k pairs (label index, probability), best first, padded with (-1, 0) where fewer pairs came back;
the model's metadata lists its labels under "parameters".
"""

import argparse
import asyncio
import json
import math
import os
import re
import socket
import sys
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

import orlith
from orlith_tools import keys
from orlith_tools.config_file import parse_config_text, read_config_text, resolve_keys
from orlith_tools.errors import ToolError

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000
DEFAULT_MAX_REQUEST_BYTES = 64 << 20
HEADER_LENGTH = "Inference-Header-Content-Length"
# Requests up to this size are decoded, and answers up to this many elements encoded, on the
# event loop (about a millisecond of work at most); larger ones on a worker thread.
INLINE_BYTES = 64 << 10
INLINE_ELEMENTS = 16 << 10

FASTTEXT_ENGINE = 3
PLATFORMS = {0: "orlith_tensorflow", 1: "orlith_onnxruntime", 2: "orlith_tensorrt",
             3: "orlith_fasttext"}

# Configuration type names (matched ignoring case) -> protocol datatype. Names outside the table
# are read as int64 by the library, so they are served as INT64 too.
_CONFIG_TYPES = {
    "int": "INT32", "int32": "INT32", "long": "INT32",
    "uint": "UINT32", "uint32": "UINT32", "ulong": "UINT32",
    "int64": "INT64", "longlong": "INT64", "uint64": "UINT64", "ulonglong": "UINT64",
    "float": "FP32", "float32": "FP32", "float64": "FP64", "double": "FP64", "str": "BYTES",
    "uint8": "UINT8", "int8": "INT8", "uint16": "UINT16", "int16": "INT16", "float16": "FP16",
    "bool": "BOOL",
}
# Protocol datatype -> NumPy type, little-endian as the binary extension carries them.
_NUMPY_TYPES = {
    "BOOL": np.dtype("?"), "UINT8": np.dtype("u1"), "INT8": np.dtype("i1"),
    "UINT16": np.dtype("<u2"), "INT16": np.dtype("<i2"), "UINT32": np.dtype("<u4"),
    "INT32": np.dtype("<i4"), "UINT64": np.dtype("<u8"), "INT64": np.dtype("<i8"),
    "FP16": np.dtype("<f2"), "FP32": np.dtype("<f4"), "FP64": np.dtype("<f8"),
}
_DATATYPE_OF_KIND = {(np.dtype(t).kind, np.dtype(t).itemsize): name
                     for name, t in _NUMPY_TYPES.items()}
# Model names are path segments of every URL and of log lines.
_MODEL_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}")


class ServingError(ToolError):
    """A configuration or engine that cannot be served; the text is one line for the operator."""


class RequestError(Exception):
    """A request the protocol answers with an error response: `status` and {"error": text}."""

    def __init__(self, message: str, status: int = 400) -> None:
        super().__init__(message)
        self.status = status


# ---- the served configuration file --------------------------------------------------------------

def read_served_models(path: str) -> Dict[str, Dict[str, Any]]:
    """The mapping model name -> configuration from a Python literal or JSON file, checked but
    with keys still unresolved (see resolve_model_keys)."""
    try:
        models = parse_config_text(read_config_text(path), path,
                                   expected="a mapping from model name to configuration")
        return check_served_models(models, path)
    except ServingError:
        raise
    except ToolError as error:
        raise ServingError(str(error)) from None


def check_served_models(models: Any, origin: str) -> Dict[str, Dict[str, Any]]:
    """models if it is a mapping from model name to configuration holding no key; origin names
    it in the error."""
    if not isinstance(models, dict) or not models:
        raise ServingError(f"{origin}: expected a mapping from model name to configuration")
    for name, config in models.items():
        if not isinstance(name, str) or not _MODEL_NAME.fullmatch(name):
            raise ServingError(f"{origin}: model name {name!r} is not letters, digits, "
                               f"'_', '.', '-'")
        if not isinstance(config, dict):
            raise ServingError(f"{origin}: model {name}: the configuration is not a mapping")
        aes = config.get("aes")
        if aes is not None and not isinstance(aes, dict):
            raise ServingError(f"{origin}: model {name}: the aes section is not a mapping")
        if aes and ("key" in aes or "iv" in aes):
            # Served configurations are read by operators, deploy tools and version control, and
            # travel to remote workers as arguments: no secrets in them.
            raise ServingError(f"{origin}: model {name}: the aes section holds a key; name a "
                               f"key_file or set ${keys.KEY_ENVIRONMENT_VARIABLE} instead")
    return models


def resolve_model_keys(models: Mapping[str, Dict[str, Any]],
                       key_file: Optional[str] = None) -> Dict[str, Dict[str, Any]]:
    """Copies of the configurations, each encrypted model's aes section given its key and IV: from
    the section's "key_file", else from key_file, else from $ORLITH_KEY."""
    resolved = {}
    for name, config in models.items():
        try:
            resolved[name] = resolve_keys(config, f"model {name}", default_key_file=key_file)
        except ToolError as error:
            raise ServingError(f"model {name}: {error}" if not str(error).startswith("model ")
                               else str(error)) from None
    return resolved


def load_served_models(path: str, key_file: Optional[str] = None) -> Dict[str, Dict[str, Any]]:
    """read_served_models and resolve_model_keys in one step."""
    return resolve_model_keys(read_served_models(path), key_file)


# ---- tensors ------------------------------------------------------------------------------------

@dataclass
class TensorInfo:
    """One input or output as the protocol describes it; shape None accepts any shape."""
    name: str
    datatype: str
    shape: Optional[List[int]]

    def metadata(self) -> Dict[str, Any]:
        return {"name": self.name, "datatype": self.datatype,
                "shape": list(self.shape) if self.shape is not None else [-1]}


def _info_of(node: Mapping[str, Any]) -> TensorInfo:
    type_name = str(node.get("dtype", node.get("data_type", "int64"))).lower()
    shape = node.get("shape")
    if shape is not None:
        shape = [-1 if d is None or int(d) < 0 else int(d) for d in shape]
    return TensorInfo(str(node["node"]), _CONFIG_TYPES.get(type_name, "INT64"), shape)


def numpy_type(datatype: str) -> Optional[np.dtype]:
    """The native NumPy type of a protocol datatype; None for BYTES."""
    found = _NUMPY_TYPES.get(datatype)
    return None if found is None else found.newbyteorder("=")


def _check_shape(info: TensorInfo, shape: Any) -> Tuple[int, ...]:
    if (not isinstance(shape, list)
            or not all(isinstance(d, int) and not isinstance(d, bool) and d >= 0 for d in shape)):
        raise RequestError(f"input {info.name}: shape must be a list of non-negative integers")
    if info.shape is not None and (len(shape) != len(info.shape) or any(
            want >= 0 and want != got for want, got in zip(info.shape, shape))):
        raise RequestError(f"input {info.name}: shape {shape} does not match {info.shape}")
    return tuple(shape)


def _numeric_from_json(info: TensorInfo, data: Any, shape: Tuple[int, ...]) -> np.ndarray:
    try:
        array = np.asarray(data)
    except (ValueError, TypeError):
        raise RequestError(f"input {info.name}: data is not a regular array of numbers") from None
    want = _NUMPY_TYPES[info.datatype]
    kind = array.dtype.kind
    # Only numbers of a kind that fits: JSON texts, nulls or floats never become integers silently.
    allowed = {"b": "b", "u": "biu", "i": "biu", "f": "biuf"}[want.kind]
    if array.size and kind not in allowed:
        raise RequestError(f"input {info.name}: data does not hold {info.datatype} values")
    if array.size != math.prod(shape):
        raise RequestError(f"input {info.name}: shape {list(shape)} holds {math.prod(shape)} "
                           f"elements, data has {array.size}")
    if want.kind in "iu" and array.size and kind in "iu":
        limits = np.iinfo(want.type)  # type: ignore[type-var]
        if array.min() < limits.min or array.max() > limits.max:
            raise RequestError(f"input {info.name}: a value is out of range for {info.datatype}")
    return np.ascontiguousarray(array.astype(want.newbyteorder("="), copy=False).reshape(shape))


def _texts_from_json(info: TensorInfo, data: Any, shape: Tuple[int, ...]) -> np.ndarray:
    flat = _flatten(data)
    if flat is None or not all(isinstance(item, str) for item in flat):
        raise RequestError(f"input {info.name}: BYTES data must be texts")
    if len(flat) != math.prod(shape):
        raise RequestError(f"input {info.name}: shape {list(shape)} holds {math.prod(shape)} "
                           f"elements, data has {len(flat)}")
    return _text_array(flat, shape)


def _text_array(texts: List[str], shape: Tuple[int, ...]) -> np.ndarray:
    array = np.empty(len(texts), dtype=object)
    array[:] = texts
    return array.reshape(shape)


def _flatten(data: Any) -> Optional[List[Any]]:
    if not isinstance(data, list):
        return None
    if not any(isinstance(item, list) for item in data):
        return data
    flat: List[Any] = []
    stack = [iter(data)]
    while stack:
        for item in stack[-1]:
            if isinstance(item, list):
                stack.append(iter(item))
                break
            flat.append(item)
        else:
            stack.pop()
    return flat


def _texts_from_binary(info: TensorInfo, raw: memoryview, shape: Tuple[int, ...]) -> np.ndarray:
    texts = []
    offset = 0
    while offset < len(raw):
        if offset + 4 > len(raw):
            raise RequestError(f"input {info.name}: truncated BYTES element")
        length = int.from_bytes(raw[offset:offset + 4], "little")
        offset += 4
        if offset + length > len(raw):
            raise RequestError(f"input {info.name}: truncated BYTES element")
        try:
            texts.append(str(raw[offset:offset + length], "utf-8"))
        except UnicodeDecodeError:
            raise RequestError(f"input {info.name}: a BYTES element is not UTF-8 text") from None
        offset += length
    if len(texts) != math.prod(shape):
        raise RequestError(f"input {info.name}: shape {list(shape)} holds {math.prod(shape)} "
                           f"elements, data has {len(texts)}")
    return _text_array(texts, shape)


def _serialize_texts(items: Sequence[Any]) -> bytes:
    parts = []
    for item in items:
        raw = item if isinstance(item, bytes) else str(item).encode("utf-8")
        parts.append(len(raw).to_bytes(4, "little"))
        parts.append(raw)
    return b"".join(parts)


def label_rows_to_array(rows: Sequence[Sequence[Sequence[float]]], k: int) -> np.ndarray:
    """fastText label pairs per text as float32 [texts, k, 2], padded with (-1, 0)."""
    array = np.zeros((len(rows), k, 2), np.float32)
    array[:, :, 0] = -1.0
    for i, row in enumerate(rows):
        for j, pair in enumerate(row[:k]):
            array[i, j] = pair
    return array


# ---- engines ------------------------------------------------------------------------------------

@dataclass
class Stage:
    inputs: List[TensorInfo]
    outputs: List[TensorInfo]


@dataclass
class ServedModel:
    """One engine and what the protocol says about it."""
    name: str
    handle: int
    engine_kind: int
    stages: List[Stage]
    label_k: Optional[int] = None
    labels: List[str] = field(default_factory=list)
    # The library runs one call per engine at a time; one thread of its own per engine queues
    # them, instead of many worker threads waking in turn on the engine's lock and the
    # interpreter lock (which costs more than a small model's run).
    _engine_thread: Optional[ThreadPoolExecutor] = field(default=None, repr=False)

    def __post_init__(self) -> None:
        # The thread itself starts with the first call.
        self._engine_thread = ThreadPoolExecutor(1, thread_name_prefix=f"orlith-{self.name}")

    def submit(self, stage: int, engine_inputs: Sequence[Any]) -> "Future[List[np.ndarray]]":
        """Runs the call on the engine's own thread: a future of the outputs."""
        if self._engine_thread is None:
            raise RequestError(f"model {self.name} is shutting down", 503)
        return self._engine_thread.submit(self.call, stage, engine_inputs)

    @classmethod
    def create(cls, name: str, config: Dict[str, Any]) -> "ServedModel":
        try:
            handle = orlith.sdk_new(config)
        except Exception as error:
            raise ServingError(f"model {name}: {type(error).__name__}: {error}") from None
        if not handle:
            raise ServingError(f"model {name}: the engine could not be created (its log says why)")
        try:
            engine_kind = int(config.get("engine", 0))
            label_k = None
            fasttext = config.get("fasttext") or {}
            if engine_kind == FASTTEXT_ENGINE and fasttext.get("predict_label", 0):
                label_k = max(1, int(fasttext.get("k", 1)))
            stages = []
            for graph_stage in config["graph"]:
                outputs = [_info_of(node) for node in graph_stage["output"]]
                if label_k is not None:
                    outputs = [TensorInfo(o.name, "FP32", [-1, label_k, 2]) for o in outputs]
                stages.append(Stage([_info_of(node) for node in graph_stage["input"]], outputs))
            labels = orlith.sdk_labels(handle) if engine_kind == FASTTEXT_ENGINE else []
        except Exception:
            orlith.sdk_delete(handle)
            raise
        return cls(name, handle, engine_kind, stages, label_k, labels)

    def delete(self) -> None:
        if self._engine_thread is not None:
            self._engine_thread.shutdown(wait=True)
            self._engine_thread = None
        if self.handle:
            orlith.sdk_delete(self.handle)
            self.handle = 0

    def stage_of(self, version: Optional[str]) -> int:
        if version is None or version == "":
            return 0
        if version.isdigit() and int(version) < len(self.stages):
            return int(version)
        raise RequestError(f"model {self.name} has no version {version}", 404)

    def metadata(self, version: Optional[str] = None) -> Dict[str, Any]:
        stage = self.stages[self.stage_of(version)]
        versions = [str(i) for i in range(len(self.stages))]
        answer: Dict[str, Any] = {"name": self.name, "versions": versions,
                                  "platform": PLATFORMS.get(self.engine_kind, "orlith"),
                                  "inputs": [s.metadata() for s in stage.inputs],
                                  "outputs": [s.metadata() for s in stage.outputs]}
        if self.labels:
            answer["parameters"] = {"labels": list(self.labels)}
        return answer

    def engine_inputs(self, stage: int, arrays: Sequence[Any]) -> List[Any]:
        """Inputs as the engine takes them: a fastText engine reads a list of texts."""
        if self.engine_kind == FASTTEXT_ENGINE:
            return [[str(t) for t in np.asarray(a).reshape(-1).tolist()] for a in arrays]
        return list(arrays)

    def process(self, stage: int, engine_inputs: Sequence[Any]) -> Tuple[int, Any]:
        """The process call alone: (status, outputs as the engine returns them)."""
        try:
            return orlith.sdk_process(self.handle, stage, *engine_inputs)
        except Exception as error:
            raise RequestError(f"inference failed: {type(error).__name__}: {error}") from None

    def results(self, status: int, outputs: Any) -> List[np.ndarray]:
        """The outputs of a process call as arrays in configured order."""
        if status != 0:
            raise RequestError(f"inference failed with status {status} (the server's log says why)")
        if self.label_k is not None:
            return [label_rows_to_array(rows, self.label_k) for rows in outputs]
        return [np.asarray(output) for output in outputs]

    def call(self, stage: int, engine_inputs: Sequence[Any]) -> List[np.ndarray]:
        """One process call on inputs as the engine takes them; the outputs as arrays."""
        return self.results(*self.process(stage, engine_inputs))

    def run(self, stage: int, inputs: Sequence[Any]) -> List[np.ndarray]:
        """One process call on decoded inputs; the outputs as arrays in configured order."""
        return self.call(stage, self.engine_inputs(stage, inputs))


class ModelRepository:
    """The served engines by name, and the protocol's requests on them. Thread-safe: the library
    serialises calls per engine, and calls on different engines run side by side."""

    def __init__(self, models: Mapping[str, Dict[str, Any]]) -> None:
        self.models: Dict[str, ServedModel] = {}
        try:
            for name, config in models.items():
                self.models[name] = ServedModel.create(name, config)
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        for model in self.models.values():
            model.delete()

    def model(self, name: str) -> ServedModel:
        found = self.models.get(name)
        if found is None:
            raise RequestError(f"unknown model {name}", 404)
        return found

    def decode(self, name: str, version: Optional[str], body: bytes,
               header_length: Optional[str]) -> "InferJob":
        """The engine inputs and the wanted outputs of an infer request."""
        model = self.model(name)
        stage_number = model.stage_of(version)
        stage = model.stages[stage_number]
        request, binary = _split_body(body, header_length)
        arrays = model.engine_inputs(stage_number, _read_inputs(stage, request, binary))
        return InferJob(model, stage_number, arrays, _requested_outputs(stage, request),
                        request.get("id"))

    @staticmethod
    def encode(job: "InferJob", outputs: Sequence[np.ndarray]) -> Tuple[bytes, Dict[str, str], str]:
        """The response to a job: (body, extra headers, media type)."""
        answer: Dict[str, Any] = {"model_name": job.model.name, "model_version": str(job.stage),
                        "outputs": []}
        if job.request_id is not None:
            answer["id"] = job.request_id
        blobs = []
        for info, output in zip(job.model.stages[job.stage].outputs, outputs):
            if info.name not in job.wanted:
                continue
            tensor, blob = _output_tensor(info.name, output, job.wanted[info.name])
            answer["outputs"].append(tensor)
            if blob is not None:
                blobs.append(blob)
        header = json.dumps(answer, separators=(",", ":")).encode()
        if not blobs:
            return header, {}, "application/json"
        return (header + b"".join(blobs), {HEADER_LENGTH: str(len(header))},
                "application/octet-stream")

    def infer(self, name: str, version: Optional[str], body: bytes,
              header_length: Optional[str]) -> Tuple[bytes, Dict[str, str], str]:
        """Answers an infer request: (body, extra headers, media type)."""
        job = self.decode(name, version, body, header_length)
        return self.encode(job, job.model.call(job.stage, job.inputs))


@dataclass
class InferJob:
    """A decoded infer request: the stage's inputs as the engine takes them."""
    model: ServedModel
    stage: int
    inputs: List[Any]
    wanted: Dict[str, bool]
    request_id: Any = None


def _split_body(body: bytes, header_length: Optional[str]) -> Tuple[Dict[str, Any], memoryview]:
    view = memoryview(body)
    if header_length is None:
        json_part, binary = view, view[len(view):]
    else:
        try:
            length = int(header_length)
        except ValueError:
            raise RequestError(f"{HEADER_LENGTH} is not a number") from None
        if not 0 <= length <= len(body):
            raise RequestError(f"{HEADER_LENGTH} {length} is outside the body of {len(body)} bytes")
        json_part, binary = view[:length], view[length:]
    try:
        request = json.loads(bytes(json_part))
    except (ValueError, RecursionError) as error:
        raise RequestError(f"malformed JSON: {error}") from None
    if not isinstance(request, dict):
        raise RequestError("the request is not a JSON object")
    return request, binary


def _read_inputs(stage: Stage, request: Dict[str, Any], binary: memoryview) -> List[Any]:
    tensors = request.get("inputs")
    if not isinstance(tensors, list) or not all(isinstance(t, dict) for t in tensors):
        raise RequestError("the request has no list of input tensors")
    by_name: Dict[str, Any] = {}
    offset = 0
    expected = {info.name: info for info in stage.inputs}
    for tensor in tensors:
        name = tensor.get("name")
        if name not in expected:
            raise RequestError(f"unknown input {name!r}; the inputs are {list(expected)}")
        if name in by_name:
            raise RequestError(f"input {name} given twice")
        info = expected[name]
        if tensor.get("datatype") != info.datatype:
            raise RequestError(f"input {name}: datatype {tensor.get('datatype')!r}, "
                               f"expected {info.datatype}")
        shape = _check_shape(info, tensor.get("shape"))
        parameters = tensor.get("parameters") or {}
        if not isinstance(parameters, dict):
            raise RequestError(f"input {name}: parameters are not a JSON object")
        size = parameters.get("binary_data_size")
        if size is not None:
            room = len(binary) - offset
            if not isinstance(size, int) or isinstance(size, bool) or not 0 <= size <= room:
                raise RequestError(f"input {name}: binary_data_size {size!r} is outside the body")
            raw = binary[offset:offset + size]
            offset += size
            by_name[name] = _from_binary(info, raw, shape)
        elif "data" in tensor:
            if info.datatype == "BYTES":
                by_name[name] = _texts_from_json(info, tensor["data"], shape)
            else:
                by_name[name] = _numeric_from_json(info, tensor["data"], shape)
        else:
            raise RequestError(f"input {name} has no data")
    if offset != len(binary):
        raise RequestError(f"{len(binary) - offset} bytes of binary data belong to no input")
    missing = [info.name for info in stage.inputs if info.name not in by_name]
    if missing:
        raise RequestError(f"missing inputs {missing}")
    return [by_name[info.name] for info in stage.inputs]


def _from_binary(info: TensorInfo, raw: memoryview, shape: Tuple[int, ...]) -> Any:
    count = math.prod(shape)
    if info.datatype == "BYTES":
        return _texts_from_binary(info, raw, shape)
    want = _NUMPY_TYPES[info.datatype]
    if len(raw) != count * want.itemsize:
        raise RequestError(f"input {info.name}: shape {list(shape)} of {info.datatype} needs "
                           f"{count * want.itemsize} bytes, binary data has {len(raw)}")
    array = np.frombuffer(raw, dtype=want).reshape(shape)
    return array if want.isnative else array.astype(want.newbyteorder("="))


def _requested_outputs(stage: Stage, request: Dict[str, Any]) -> Dict[str, bool]:
    """Output name -> whether it goes back as binary data."""
    parameters = request.get("parameters") or {}
    if not isinstance(parameters, dict):
        raise RequestError("the request's parameters are not a JSON object")
    binary_default = bool(parameters.get("binary_data_output", False))
    asked = request.get("outputs")
    if asked is None:
        return {info.name: binary_default for info in stage.outputs}
    if not isinstance(asked, list) or not all(isinstance(o, dict) for o in asked):
        raise RequestError("the request's outputs are not a list of objects")
    known = {info.name for info in stage.outputs}
    wanted = {}
    for output in asked:
        name = output.get("name")
        if name not in known:
            raise RequestError(f"unknown output {name!r}; the outputs are {sorted(known)}")
        output_parameters = output.get("parameters") or {}
        if not isinstance(output_parameters, dict):
            raise RequestError(f"output {name}: parameters are not a JSON object")
        wanted[name] = bool(output_parameters.get("binary_data", binary_default))
    return wanted


def _output_tensor(name: str, output: np.ndarray, binary: bool) -> Tuple[Dict[str, Any], Optional[bytes]]:
    found = ("BYTES" if output.dtype.kind in "OSU"
             else _DATATYPE_OF_KIND.get((output.dtype.kind, output.dtype.itemsize)))
    if found is None:
        raise RequestError(f"output {name}: the model returned {output.dtype}, which the "
                           f"protocol cannot carry")
    datatype: str = found
    tensor: Dict[str, Any] = {"name": name, "datatype": datatype, "shape": list(output.shape)}
    if datatype == "BYTES":
        items = output.reshape(-1).tolist()
        if binary:
            blob = _serialize_texts(items)
            tensor["parameters"] = {"binary_data_size": len(blob)}
            return tensor, blob
        tensor["data"] = [i.decode("utf-8", "replace") if isinstance(i, bytes) else str(i)
                          for i in items]
        return tensor, None
    if binary:
        blob = np.ascontiguousarray(output, dtype=output.dtype.newbyteorder("<")).tobytes()
        tensor["parameters"] = {"binary_data_size": len(blob)}
        return tensor, blob
    tensor["data"] = output.reshape(-1).tolist()
    return tensor, None


# ---- the web application ------------------------------------------------------------------------

def create_app(repository: ModelRepository, max_request_bytes: int = DEFAULT_MAX_REQUEST_BYTES,
               close_on_shutdown: bool = True) -> Any:
    """The FastAPI application of the protocol over the repository's engines."""
    from contextlib import asynccontextmanager

    from fastapi import FastAPI, Request
    from fastapi.exceptions import RequestValidationError
    from fastapi.responses import JSONResponse, Response
    from starlette.concurrency import run_in_threadpool
    from starlette.exceptions import HTTPException

    @asynccontextmanager
    async def lifespan(_app: Any) -> Any:
        yield
        if close_on_shutdown:
            repository.close()

    app = FastAPI(title="orlith", version=orlith.__version__, lifespan=lifespan,
                  docs_url=None, redoc_url=None, openapi_url=None)

    def error(status: int, message: str) -> JSONResponse:
        return JSONResponse({"error": message}, status_code=status)

    @app.exception_handler(RequestError)
    async def request_error(_request: Request, exc: RequestError) -> JSONResponse:
        return error(exc.status, str(exc))

    @app.exception_handler(HTTPException)
    async def http_error(_request: Request, exc: HTTPException) -> JSONResponse:
        return error(exc.status_code, str(exc.detail))

    @app.exception_handler(RequestValidationError)
    async def validation_error(_request: Request, exc: RequestValidationError) -> JSONResponse:
        return error(400, str(exc))

    @app.exception_handler(Exception)
    async def internal_error(_request: Request, exc: Exception) -> JSONResponse:
        print(f"orlith serve: internal error: {type(exc).__name__}: {exc}", file=sys.stderr)
        return error(500, f"internal error: {type(exc).__name__}")

    @app.get("/v2")
    async def server_metadata() -> Dict[str, Any]:
        return {"name": "orlith", "version": orlith.__version__,
                "extensions": ["binary_tensor_data"]}

    @app.get("/v2/health/live")
    async def live() -> Response:
        return Response(status_code=200)

    @app.get("/v2/health/ready")
    async def ready() -> Response:
        return Response(status_code=200)

    # Path parameters are read from the request itself: FastAPI's parameter validation would
    # cost more per request than the rest of the routing.
    def model_and_version(request: Request) -> Tuple[ServedModel, Optional[str]]:
        parameters = request.path_params
        return repository.model(parameters["name"]), parameters.get("version")

    @app.get("/v2/models/{name}")
    @app.get("/v2/models/{name}/versions/{version}")
    async def model_metadata(request: Request) -> JSONResponse:
        model, version = model_and_version(request)
        return JSONResponse(model.metadata(version))

    @app.get("/v2/models/{name}/ready")
    @app.get("/v2/models/{name}/versions/{version}/ready")
    async def model_ready(request: Request) -> Response:
        model, version = model_and_version(request)
        model.stage_of(version)
        return Response(status_code=200)

    @app.post("/v2/models/{name}/infer")
    @app.post("/v2/models/{name}/versions/{version}/infer")
    async def infer(request: Request) -> Response:
        model, version = model_and_version(request)
        name = model.name
        model.stage_of(version)
        body = await _read_body(request, max_request_bytes)
        header_length = request.headers.get(HEADER_LENGTH)
        # Small requests are decoded and answered on the event loop: on a worker thread, that
        # Python work would contend with the loop for the interpreter lock, which costs more
        # than the work. Large ones go to a worker, so that the loop never stalls for long.
        if len(body) > INLINE_BYTES:
            job = await run_in_threadpool(repository.decode, name, version, body, header_length)
        else:
            job = repository.decode(name, version, body, header_length)
        outputs = await asyncio.wrap_future(model.submit(job.stage, job.inputs))
        if sum(output.size for output in outputs) > INLINE_ELEMENTS:
            content, headers, media_type = await run_in_threadpool(repository.encode, job, outputs)
        else:
            content, headers, media_type = repository.encode(job, outputs)
        return Response(content, headers=headers, media_type=media_type)

    return app


async def _read_body(request: Any, limit: int) -> bytes:
    """The raw body (tritonclient posts JSON without a Content-Type), refused past limit bytes
    before more than limit bytes are held."""
    declared = request.headers.get("content-length")
    if declared is not None and declared.isdigit() and int(declared) > limit:
        raise RequestError(f"the request body of {declared} bytes exceeds {limit} bytes")
    if request.headers.get("content-encoding", "identity") != "identity":
        raise RequestError("compressed request bodies are not accepted")
    chunks = bytearray()
    async for chunk in request.stream():
        chunks += chunk
        if len(chunks) > limit:
            raise RequestError(f"the request body exceeds {limit} bytes")
    return bytes(chunks)


# ---- `orlith serve` -----------------------------------------------------------------------------

DESCRIPTION = ("Serves the models of CONFIG over the Open Inference Protocol's REST binding. "
               "Stage N of a model is its version N; a request without a version runs stage 0.")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("config", metavar="CONFIG",
                        help="Python literal or JSON file: a mapping from model name to "
                             "configuration")
    parser.add_argument("--host", default=DEFAULT_HOST,
                        help=f"address to listen on (default {DEFAULT_HOST}, this machine only)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help=f"port to listen on; 0 picks a free one (default {DEFAULT_PORT})")
    parser.add_argument("--key-file", metavar="F",
                        help=f"key file for encrypted models whose aes section names none "
                             f"(default: ${keys.KEY_ENVIRONMENT_VARIABLE})")
    parser.add_argument("--max-request-bytes", type=int, default=DEFAULT_MAX_REQUEST_BYTES,
                        metavar="N", help="largest request body accepted (default 64 MiB)")


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    """Adds the `serve` sub-command to the `orlith` command's sub-parsers."""
    parser: argparse.ArgumentParser = subparsers.add_parser(
        "serve", help="serve models over the Open Inference Protocol (v2 REST)",
        description=DESCRIPTION)
    add_arguments(parser)
    parser.set_defaults(func=serve_command)
    return parser


def _bind(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(2048)
        sock.set_inheritable(True)
    except BaseException:
        sock.close()
        raise
    return sock


def serve_command(args: argparse.Namespace, announce: Callable[[str], None] = print) -> int:
    """Runs the server until interrupted; returns the exit code."""
    import uvicorn

    def fail(message: str, code: int = 1) -> int:
        print(f"orlith serve: error: {message}", file=sys.stderr)
        return code

    if args.max_request_bytes <= 0:
        return fail("--max-request-bytes must be positive", 2)
    try:
        models = load_served_models(args.config, args.key_file)
    except ServingError as error:
        return fail(str(error))
    try:
        sock = _bind(args.host, args.port)
    except OSError as error:
        return fail(f"cannot listen on {args.host}:{args.port}: {error.strerror or error}")
    with sock:
        try:
            repository = ModelRepository(models)
        except ServingError as error:
            return fail(str(error))
        try:
            app = create_app(repository, args.max_request_bytes)
            host, port = sock.getsockname()[:2]
            shown = f"[{host}]" if ":" in host else host
            announce(f"orlith serve: {len(repository.models)} model(s) "
                     f"({', '.join(repository.models)}) on http://{shown}:{port}")
            sys.stdout.flush()
            server = uvicorn.Server(uvicorn.Config(app, log_level="warning", access_log=False,
                                                   lifespan="on"))
            server.run(sockets=[sock])
        except KeyboardInterrupt:
            # uvicorn hands Ctrl-C back once it has shut down: an ordinary end, not a traceback.
            return 130
        finally:
            repository.close()
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="orlith serve", description=DESCRIPTION)
    add_arguments(parser)
    return serve_command(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())

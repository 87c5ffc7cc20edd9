"""The REST binding's infer request and answer: a JSON object, optionally followed by the binary
tensor data of the protocol's binary extension (its JSON part's length in a header)."""
from __future__ import annotations

import json
import math
import random
import uuid
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
import orjson

from .errors import RequestError
from .tensors import MAX_DIMENSION, Stage, check_shape, from_json, from_raw, output_datatype, output_json, \
    output_raw

HEADER_LENGTH = "Inference-Header-Content-Length"
# Longer numbers in a header or a path are never lengths, stages or sizes we could hold.
MAX_NUMBER_DIGITS = 18


def parse_count(text: str) -> Optional[int]:
    """A non-negative decimal of ASCII digits (str.isdigit also takes "²"), else None."""
    if 0 < len(text) <= MAX_NUMBER_DIGITS and text.isascii() and text.isdigit():
        return int(text)
    return None


@dataclass
class RestRequest:
    """A decoded infer request: inputs in configured order and how each output goes back."""
    inputs: List[np.ndarray]
    wanted: Dict[str, bool]
    request_id: str


def split_body(body: Union[bytes, bytearray], header_length: Optional[str]) -> Tuple[Dict[str, Any], memoryview]:
    view = memoryview(body)
    if header_length is None:
        json_part, binary = body, view[len(view):]
    else:
        length = parse_count(header_length.strip())
        if length is None:
            raise RequestError(f"{HEADER_LENGTH} is not a number")
        if length > len(body):
            raise RequestError(f"{HEADER_LENGTH} {length} is outside the body of {len(body)} bytes")
        json_part, binary = bytes(view[:length]), view[length:]
    try:
        request = parse_json(json_part)
    except (ValueError, RecursionError) as error:
        raise RequestError(f"malformed JSON: {error}") from None
    if not isinstance(request, dict):
        raise RequestError("the request is not a JSON object")
    return request, binary


def parse_json(text: Union[bytes, bytearray]) -> Any:
    """A request's JSON text. orjson reads strict JSON (ten times faster than the standard
    parser, which dominates a large request's cost); what it refuses (NaN and Infinity, numbers
    beyond a double, deeper nesting, another encoding than UTF-8, malformed text) goes to the
    standard parser, which reads or refuses it as it always has."""
    try:
        return orjson.loads(text)
    except orjson.JSONDecodeError:
        return json.loads(text, parse_float=_finite_number)


def _finite_number(text: str) -> float:
    """A JSON number as a double; one beyond a double's range is refused, not read as an
    infinity (the Infinity and NaN tokens, which say what they mean, still are read)."""
    value = float(text)
    if math.isinf(value):
        shown = text if len(text) <= 40 else text[:40] + "..."
        raise ValueError(f"the number {shown} is beyond the range of FP64")
    return value


def dump_json(value: Any) -> bytes:
    """An answer's JSON text, compact: by orjson, or by the standard encoder for what orjson
    cannot write (a text with a lone surrogate, an integer beyond 64 bits)."""
    try:
        return orjson.dumps(value)
    except orjson.JSONEncodeError:
        return json.dumps(value, separators=(",", ":")).encode()


def new_request_id() -> str:
    """A random (version 4) UUID; from the process's generator rather than the system's, as an
    id needs to be unique, not secret, and a system call per request costs."""
    return str(uuid.UUID(int=random.getrandbits(128), version=4))


def request_id(request: Dict[str, Any]) -> str:
    """The request's own id, or a new one: every answer carries one."""
    given = request.get("id")
    if given is None:
        return new_request_id()
    if not isinstance(given, str):
        raise RequestError("the request id is not a string")
    return given


def decode_request(stage: Stage, body: Union[bytes, bytearray], header_length: Optional[str]) -> RestRequest:
    request, binary = split_body(body, header_length)
    identity = request_id(request)
    booleans = b"true" in body or b"false" in body
    return RestRequest(read_inputs(stage, request, binary, booleans),
                       requested_outputs(stage, request), identity)


def read_inputs(stage: Stage, request: Dict[str, Any], binary: memoryview,
                may_hold_booleans: bool = True) -> List[np.ndarray]:
    tensors = request.get("inputs")
    if not isinstance(tensors, list) or not all(isinstance(t, dict) for t in tensors):
        raise RequestError("the request has no list of input tensors")
    by_name: Dict[str, Any] = {}
    offset = 0
    expected = {info.name: info for info in stage.inputs}
    for tensor in tensors:
        name = tensor.get("name")
        if not isinstance(name, str) or name not in expected:
            raise RequestError(f"unknown input {name!r}; the inputs are {list(expected)}")
        if name in by_name:
            raise RequestError(f"input {name} given twice")
        info = expected[name]
        if tensor.get("datatype") != info.datatype:
            raise RequestError(f"input {name}: datatype {tensor.get('datatype')!r}, "
                               f"expected {info.datatype}")
        shape = check_shape(info, tensor.get("shape"))
        parameters = tensor.get("parameters") or {}
        if not isinstance(parameters, dict):
            raise RequestError(f"input {name}: parameters are not a JSON object")
        size = parameters.get("binary_data_size")
        if size is not None:
            room = len(binary) - offset
            if not isinstance(size, int) or isinstance(size, bool) or size < 0:
                raise RequestError(f"input {name}: binary_data_size is not a byte count")
            if size > room:
                shown = size if size <= MAX_DIMENSION else "of more than 2**63"
                raise RequestError(f"input {name}: binary_data_size {shown} is outside the body")
            by_name[name] = from_raw(info, binary[offset:offset + size], shape)
            offset += size
        elif "data" in tensor:
            by_name[name] = from_json(info, tensor["data"], shape, may_hold_booleans)
        else:
            raise RequestError(f"input {name} has no data")
    if offset != len(binary):
        raise RequestError(f"{len(binary) - offset} bytes of binary data belong to no input")
    missing = [info.name for info in stage.inputs if info.name not in by_name]
    if missing:
        raise RequestError(f"missing inputs {missing}")
    return [by_name[info.name] for info in stage.inputs]


def requested_outputs(stage: Stage, request: Dict[str, Any]) -> Dict[str, bool]:
    """Output name -> whether it goes back as binary data. No list, or an empty one, asks for
    every output."""
    parameters = request.get("parameters") or {}
    if not isinstance(parameters, dict):
        raise RequestError("the request's parameters are not a JSON object")
    binary_default = bool(parameters.get("binary_data_output", False))
    asked = request.get("outputs")
    if not asked:
        if asked is not None and not isinstance(asked, list):
            raise RequestError("the request's outputs are not a list of objects")
        return {info.name: binary_default for info in stage.outputs}
    if not isinstance(asked, list) or not all(isinstance(o, dict) for o in asked):
        raise RequestError("the request's outputs are not a list of objects")
    known = {info.name for info in stage.outputs}
    wanted = {}
    for output in asked:
        name = output.get("name")
        if not isinstance(name, str) or name not in known:
            raise RequestError(f"unknown output {name!r}; the outputs are {sorted(known)}")
        output_parameters = output.get("parameters") or {}
        if not isinstance(output_parameters, dict):
            raise RequestError(f"output {name}: parameters are not a JSON object")
        wanted[name] = bool(output_parameters.get("binary_data", binary_default))
    return wanted


def encode_answer(model_name: str, version: int, stage: Stage, request: RestRequest,
                  outputs: List[np.ndarray]) -> Tuple[bytes, Dict[str, str], str]:
    """The answer to a request: (body, extra headers, media type)."""
    tensors: List[Dict[str, Any]] = []
    answer: Dict[str, Any] = {"model_name": model_name, "model_version": str(version),
                              "id": request.request_id, "outputs": tensors}
    blobs = []
    for info, output in zip(stage.outputs, outputs):
        binary = request.wanted.get(info.name)
        if binary is None:
            continue
        datatype = output_datatype(info.name, output)
        tensor: Dict[str, Any] = {"name": info.name, "datatype": datatype,
                                  "shape": list(output.shape)}
        if binary:
            blob = output_raw(datatype, output)
            tensor["parameters"] = {"binary_data_size": len(blob)}
            blobs.append(blob)
        else:
            tensor["data"] = output_json(datatype, output)
        tensors.append(tensor)
    header = dump_json(answer)
    if not blobs:
        return header, {}, "application/json"
    return (header + b"".join(blobs), {HEADER_LENGTH: str(len(header))},
            "application/octet-stream")

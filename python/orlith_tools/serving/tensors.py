"""Tensors as the protocol describes and carries them, the same for both bindings: shapes checked
against a model's, numbers and texts read from JSON values or raw little-endian bytes, and
outputs turned back into either form."""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from orlith_tools.datatypes import datatype_of_array, datatype_of_config, wire_type

from .errors import RequestError

# The protocol's dimensions are 64-bit; a larger one can only be a mistake or an attack.
MAX_DIMENSION = (1 << 63) - 1


@dataclass
class TensorInfo:
    """One input or output as the protocol describes it; shape None accepts any shape."""
    name: str
    datatype: str
    shape: Optional[List[int]]

    def metadata(self) -> Dict[str, Any]:
        return {"name": self.name, "datatype": self.datatype,
                "shape": list(self.shape) if self.shape is not None else [-1]}


@dataclass
class Stage:
    """The inputs and outputs of one stage, in configured order."""
    inputs: List[TensorInfo]
    outputs: List[TensorInfo]


def info_of(node: Mapping[str, Any]) -> TensorInfo:
    """A configured graph node as the protocol describes it."""
    type_name = node.get("dtype", node.get("data_type", "int64"))
    shape = node.get("shape")
    if shape is not None:
        shape = [-1 if d is None or int(d) < 0 else int(d) for d in shape]
    return TensorInfo(str(node["node"]), datatype_of_config(type_name), shape)


def check_shape(info: TensorInfo, shape: Any) -> Tuple[int, ...]:
    """shape as a tuple if it is a list of dimensions that the configured shape accepts."""
    if (not isinstance(shape, (list, tuple)) or not all(
            isinstance(d, int) and not isinstance(d, bool) and 0 <= d <= MAX_DIMENSION
            for d in shape)):
        raise RequestError(f"input {info.name}: shape must be a list of non-negative 64-bit "
                           f"integers")
    if info.shape is not None and (len(shape) != len(info.shape) or any(
            want >= 0 and want != got for want, got in zip(info.shape, shape))):
        raise RequestError(f"input {info.name}: shape {shape_text(shape)} does not match "
                           f"{info.shape}")
    return tuple(shape)


def shape_text(shape: Sequence[int]) -> str:
    """A shape for a message: a long one cut short."""
    if len(shape) <= 8:
        return str(list(shape))
    return "[" + ", ".join(map(str, shape[:8])) + f", ... ({len(shape)} dimensions)]"


def element_count(info: TensorInfo, shape: Tuple[int, ...], found: int) -> None:
    """Refuses data of `found` elements for a tensor of this shape."""
    count = math.prod(shape)
    if count != found:
        # The count of a shape of many large dimensions has more digits than int() may print.
        shown = count if count <= MAX_DIMENSION else "more than 2**63"
        raise RequestError(f"input {info.name}: shape {shape_text(shape)} holds {shown} elements, "
                           f"data has {found}")


# Which kinds of JSON value (as NumPy reads them) each kind of datatype takes: texts, nulls or
# floats never become integers, and booleans are for BOOL alone.
_JSON_KINDS = {"b": "b", "u": "iu", "i": "iu", "f": "iuf"}


def numbers_from_json(info: TensorInfo, data: Any, shape: Tuple[int, ...],
                      may_hold_booleans: bool = True) -> np.ndarray:
    """may_hold_booleans False: the request's text has no true or false, so the data needs no
    look for booleans that NumPy would have turned into numbers."""
    try:
        array = np.asarray(data)
    except (ValueError, TypeError, OverflowError):
        raise RequestError(f"input {info.name}: data is not a regular array of numbers") from None
    want = wire_type(info.datatype)
    if array.size and (array.dtype.kind not in _JSON_KINDS[want.kind] or (
            may_hold_booleans and want.kind != "b" and _holds_booleans(data))):
        raise RequestError(f"input {info.name}: data does not hold {info.datatype} values")
    element_count(info, shape, array.size)
    if want.kind in "iu" and array.size:
        limits = np.iinfo(want.type)
        if array.min() < limits.min or array.max() > limits.max:
            raise RequestError(f"input {info.name}: a value is out of range for {info.datatype}")
    elif want.kind == "f" and array.dtype.kind == "f" and array.size and (
            want.itemsize < array.dtype.itemsize):
        # A finite number beyond the type's range would become an infinity without a word.
        magnitude = np.abs(array)
        if np.any((magnitude > np.finfo(want.type).max) & np.isfinite(magnitude)):
            raise RequestError(f"input {info.name}: a value is out of range for {info.datatype}")
    return np.ascontiguousarray(array.astype(want.newbyteorder("="), copy=False).reshape(shape))


def _holds_booleans(data: Any) -> bool:
    flat = flatten(data) if isinstance(data, list) else [data]
    return any(type(item) is bool for item in flat or ())


def texts_from_json(info: TensorInfo, data: Any, shape: Tuple[int, ...]) -> np.ndarray:
    flat = flatten(data)
    if flat is None or not all(isinstance(item, str) for item in flat):
        raise RequestError(f"input {info.name}: BYTES data must be texts")
    element_count(info, shape, len(flat))
    return text_array(flat, shape)


def from_json(info: TensorInfo, data: Any, shape: Tuple[int, ...],
              may_hold_booleans: bool = True) -> np.ndarray:
    if info.datatype == "BYTES":
        return texts_from_json(info, data, shape)
    return numbers_from_json(info, data, shape, may_hold_booleans)


def text_array(texts: Sequence[str], shape: Tuple[int, ...]) -> np.ndarray:
    array = np.empty(len(texts), dtype=object)
    array[:] = texts
    return array.reshape(shape)


def flatten(data: Any) -> Optional[List[Any]]:
    """The leaves of nested lists in order; None when data is not a list."""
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


def texts_from_raw(info: TensorInfo, raw: memoryview, shape: Tuple[int, ...]) -> np.ndarray:
    """BYTES elements as the binary forms carry them: a 4-byte little-endian length, the bytes."""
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
    element_count(info, shape, len(texts))
    return text_array(texts, shape)


def from_raw(info: TensorInfo, raw: memoryview, shape: Tuple[int, ...]) -> np.ndarray:
    if info.datatype == "BYTES":
        return texts_from_raw(info, raw, shape)
    want = wire_type(info.datatype)
    count = math.prod(shape)
    if count > MAX_DIMENSION or len(raw) != count * want.itemsize:
        shown = count * want.itemsize if count <= MAX_DIMENSION else "more than 2**63"
        raise RequestError(f"input {info.name}: shape {shape_text(shape)} of {info.datatype} needs "
                           f"{shown} bytes, binary data has {len(raw)}")
    array = np.frombuffer(raw, dtype=want).reshape(shape)
    return array if want.isnative else array.astype(want.newbyteorder("="))


def serialize_texts(items: Sequence[Any]) -> bytes:
    parts = []
    for item in items:
        raw = item if isinstance(item, bytes) else str(item).encode("utf-8")
        parts.append(len(raw).to_bytes(4, "little"))
        parts.append(raw)
    return b"".join(parts)


def output_datatype(name: str, output: np.ndarray) -> str:
    found = datatype_of_array(output.dtype)
    if found is None:
        raise RequestError(f"output {name}: the model returned {output.dtype}, which the "
                           f"protocol cannot carry", 500)
    return found


def output_raw(datatype: str, output: np.ndarray) -> bytes:
    """An output in the binary form: little-endian elements, or length-prefixed texts."""
    if datatype == "BYTES":
        return serialize_texts(output.reshape(-1).tolist())
    return np.ascontiguousarray(output, dtype=output.dtype.newbyteorder("<")).tobytes()


def output_json(datatype: str, output: np.ndarray) -> List[Any]:
    """An output as JSON values. Strict JSON has no text for NaN or an infinity: they become
    null, as the protocol's other servers write them (binary output carries them exactly)."""
    if datatype == "BYTES":
        return [i.decode("utf-8", "replace") if isinstance(i, bytes) else str(i)
                for i in output.reshape(-1).tolist()]
    flat = output.reshape(-1)
    values: List[Any] = flat.tolist()
    if output.dtype.kind == "f" and flat.size:
        for index in np.flatnonzero(~np.isfinite(flat)).tolist():
            values[index] = None
    return values


def label_rows_to_array(rows: Sequence[Sequence[Sequence[float]]], k: int) -> np.ndarray:
    """fastText label pairs per text as float32 [texts, k, 2], padded with (-1, 0)."""
    array = np.zeros((len(rows), k, 2), np.float32)
    array[:, :, 0] = -1.0
    for i, row in enumerate(rows):
        for j, pair in enumerate(row[:k]):
            array[i, j] = pair
    return array

"""Element types: the configuration's type names, the Open Inference Protocol's datatypes and the
NumPy types between them, in one table for every tool (serving, inspection, Ray scoring).

The library's own table knows the names in LIBRARY_TYPE_NAMES; a C or Java host refuses an engine
configured with any other name. A Python caller passes its arrays as they are, so the few further
names below (bool, the 8- and 16-bit integers, float16) run from Python and are served; a name
in neither set is read by the library as int64, and is served as INT64 too.
"""
from __future__ import annotations

from typing import Dict, Optional

import numpy as np

# Configuration type name (matched ignoring case) -> protocol datatype.
LIBRARY_TYPES: Dict[str, str] = {
    "int": "INT32", "int32": "INT32", "long": "INT32",
    "uint": "UINT32", "uint32": "UINT32", "ulong": "UINT32",
    "int64": "INT64", "longlong": "INT64", "uint64": "UINT64", "ulonglong": "UINT64",
    "float": "FP32", "float32": "FP32", "float64": "FP64", "double": "FP64", "str": "BYTES",
}
PYTHON_ONLY_TYPES: Dict[str, str] = {
    "bool": "BOOL", "uint8": "UINT8", "int8": "INT8", "uint16": "UINT16", "int16": "INT16",
    "float16": "FP16",
}
CONFIG_TYPES: Dict[str, str] = {**LIBRARY_TYPES, **PYTHON_ONLY_TYPES}
LIBRARY_TYPE_NAMES = frozenset(LIBRARY_TYPES)
FALLBACK_DATATYPE = "INT64"

# Protocol datatype -> NumPy type, little-endian as the binary forms of both bindings carry them.
WIRE_TYPES: Dict[str, np.dtype] = {
    "BOOL": np.dtype("?"), "UINT8": np.dtype("u1"), "INT8": np.dtype("i1"),
    "UINT16": np.dtype("<u2"), "INT16": np.dtype("<i2"), "UINT32": np.dtype("<u4"),
    "INT32": np.dtype("<i4"), "UINT64": np.dtype("<u8"), "INT64": np.dtype("<i8"),
    "FP16": np.dtype("<f2"), "FP32": np.dtype("<f4"), "FP64": np.dtype("<f8"),
}
DATATYPES = tuple(WIRE_TYPES) + ("BYTES",)
_BY_KIND = {(t.kind, t.itemsize): name for name, t in WIRE_TYPES.items()}


def datatype_of_config(type_name: object) -> str:
    """The protocol datatype of a configured type name."""
    return CONFIG_TYPES.get(str(type_name).lower(), FALLBACK_DATATYPE)


def numpy_type(datatype: str) -> Optional[np.dtype]:
    """The native NumPy type of a protocol datatype; None for BYTES (and unknown names)."""
    found = WIRE_TYPES.get(datatype)
    return None if found is None else found.newbyteorder("=")


def wire_type(datatype: str) -> np.dtype:
    """The little-endian NumPy type of a numeric protocol datatype."""
    return WIRE_TYPES[datatype]


def datatype_of_array(dtype: np.dtype) -> Optional[str]:
    """The protocol datatype that carries arrays of dtype; None when none does."""
    if dtype.kind in "OSU":
        return "BYTES"
    return _BY_KIND.get((dtype.kind, dtype.itemsize))

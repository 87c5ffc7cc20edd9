"""Element types: the configuration's type names, the Open Inference Protocol's datatypes and the
NumPy types between them, in one table for every tool (serving, inspection, Ray scoring).

The names, the widths and the hosts that accept each type are the library's own
(orlith.dtype_table()), so the tools can never tell another story than the engine. A name
outside the library's table is read by the library as int64, and is served as INT64 too; C and
Java hosts refuse such an engine.
"""
from __future__ import annotations

from typing import Dict, FrozenSet, Optional, Tuple

import numpy as np

import orlith

FALLBACK_DATATYPE = "INT64"
HOSTS = ("python", "c", "java")
HOST_NAMES = {"python": "Python", "c": "C", "java": "Java"}


def _protocol_datatype(canonical: str) -> str:
    """The protocol's name for a canonical type name: FP<bits> for floats, BYTES for texts."""
    if canonical == "str":
        return "BYTES"
    if canonical.startswith("float"):
        return "FP" + canonical[len("float"):]
    return canonical.upper()


# Rows without names (two legacy 32-bit codes) cannot be configured and carry nothing here.
_ROWS = [row for row in orlith.dtype_table() if row["names"]]

# Configuration type name (matched ignoring case) -> protocol datatype.
CONFIG_TYPES: Dict[str, str] = {name: _protocol_datatype(row["canonical"])
                                for row in _ROWS for name in row["names"]}
LIBRARY_TYPE_NAMES: FrozenSet[str] = frozenset(CONFIG_TYPES)
# Configuration type name -> the hosts that run an engine with nodes of that type.
TYPE_HOSTS: Dict[str, Tuple[str, ...]] = {name: tuple(row["hosts"])
                                          for row in _ROWS for name in row["names"]}

# Protocol datatype -> NumPy type, little-endian as the binary forms of both bindings carry them.
WIRE_TYPES: Dict[str, np.dtype] = {
    _protocol_datatype(row["canonical"]): np.dtype(row["format"]).newbyteorder("<")
    for row in _ROWS if row["canonical"] != "str"}
DATATYPES = tuple(WIRE_TYPES) + ("BYTES",)
_BY_KIND = {(t.kind, t.itemsize): name for name, t in WIRE_TYPES.items()}


def datatype_of_config(type_name: object) -> str:
    """The protocol datatype of a configured type name."""
    return CONFIG_TYPES.get(str(type_name).lower(), FALLBACK_DATATYPE)


def refusing_hosts(type_name: str) -> Tuple[str, ...]:
    """The hosts that cannot run nodes of a configured type name (every one but Python for a
    name outside the table)."""
    accepted = TYPE_HOSTS.get(type_name.lower(), ("python",))
    return tuple(host for host in HOSTS if host not in accepted)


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

"""The backends the library was built with, as it describes them itself (`orlith.sdk_backends`):
the tools look numbers, platform names and which backends take texts up here instead of spelling
them out."""
from __future__ import annotations

from functools import lru_cache
from typing import Any, Dict, NamedTuple, Tuple


class Backend(NamedTuple):
    engine: int
    name: str
    platform: str
    section: str
    takes_texts: bool


@lru_cache(maxsize=None)
def backends() -> Tuple[Backend, ...]:
    # Imported on first use, so that a command's own first line comes before anything the
    # library prints.
    import orlith
    return tuple(Backend(int(b["engine"]), str(b["name"]), str(b["platform"]), str(b["section"]),
                         bool(b["texts"])) for b in orlith.sdk_backends())


def _by_engine() -> Dict[int, Backend]:
    return {b.engine: b for b in backends()}


def engine_number(section: str) -> int:
    """The engine number of the backend whose configuration section is `section`."""
    for backend in backends():
        if backend.section == section:
            return backend.engine
    raise KeyError(f"no backend has the section {section!r}")


def platform_of(engine: Any) -> str:
    """The serving platform name of an engine number; "orlith" for a number no backend has."""
    backend = _by_engine().get(engine) if isinstance(engine, int) else None
    return backend.platform if backend is not None else "orlith"


def takes_texts(engine: Any) -> bool:
    """Whether the backend of an engine number reads texts rather than arrays."""
    backend = _by_engine().get(engine) if isinstance(engine, int) else None
    return backend is not None and backend.takes_texts

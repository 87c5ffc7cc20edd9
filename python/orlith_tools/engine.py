"""An engine as one object: made from a configuration, run with tensors by name, closed on leaving.

    with Engine("model.json") as engine:             # what `orlith inspect` writes, or a dict
        print(engine.inputs(0))                      # [Node(name='a', dtype='float32', ...)]
        outputs = engine.run({"a": a, "b": b})       # {"c": array}
        c, = engine.run([a, b])                      # the same by position

Every failure raises EngineError with the reason the library gives. The module functions it is
built on (orlith.sdk_new, sdk_process, sdk_delete) stay as they are and can be mixed with it:
Engine.handle is the handle they take.
"""
from __future__ import annotations

import os
from types import TracebackType
from typing import (Any, Dict, List, Mapping, NamedTuple, Optional, Protocol, Sequence, Tuple,
                    Type, Union, overload)

import orlith

from .config_file import load_config
from .errors import ToolError


class EngineError(Exception):
    """A refused engine or call. str() is the reason; status is the library's status of a failed
    run (None when the call was refused before the engine ran)."""

    def __init__(self, reason: str, status: Optional[int] = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.status = status


class Node(NamedTuple):
    """One tensor of a stage, as configured."""

    name: str
    #: The canonical type name: "float32", "int64", ... (numpy.dtype takes it), or "str".
    dtype: str
    #: The dimensions, None for a free one; None when the configuration gives no shape.
    shape: Optional[Tuple[Optional[int], ...]]


class Run(Protocol):
    """Engine.run: one stage on its inputs, by name or by position."""

    @overload
    def __call__(self, inputs: Mapping[str, Any], stage: int = 0) -> Dict[str, Any]: ...

    @overload
    def __call__(self, inputs: Sequence[Any], stage: int = 0) -> List[Any]: ...


ConfigSource = Union[Mapping[str, Any], str, "os.PathLike[str]"]


def _closed_run(inputs: Any, stage: int = 0) -> Any:
    raise EngineError("the engine is closed")


class Engine:
    """An engine of the library, deleted by close() or on leaving a with block.

    config: the configuration dictionary, or the path of a configuration file (JSON or a Python
    literal, its aes section may name a key_file), as `orlith inspect` writes it.

    run(inputs, stage=0): inputs a dict of node name to array, every input of the stage and no
    other name, gives a dict of output name to array; a list (or tuple) of arrays in the
    stage's order gives a list. Arrays go to the framework as they are (no copy); outputs are
    the framework's arrays. One engine serves one call at a time; calls from several threads
    wait for each other.
    """

    run: Run

    def __init__(self, config: ConfigSource) -> None:
        self._handle = 0
        self._stages: List[Tuple[Tuple[Node, ...], Tuple[Node, ...]]] = []
        self.run = _closed_run
        if isinstance(config, (str, os.PathLike)):
            try:
                config = load_config(os.fspath(config))
            except ToolError as error:
                raise EngineError(str(error)) from None
        if not isinstance(config, Mapping):
            raise TypeError(f"config must be a dict or the path of a configuration file, "
                            f"not {type(config).__name__}")
        try:
            handle = orlith.sdk_new(dict(config))
        except Exception as error:  # what reading the configuration raised, KeyError and the like
            raise EngineError(f"no engine: {type(error).__name__}: {error}") from error
        if handle <= 0:
            raise EngineError(orlith.sdk_last_error() or "no engine was made from the configuration")
        self._handle = handle
        try:
            self._stages = [(tuple(Node(*node) for node in inputs),
                             tuple(Node(*node) for node in outputs))
                            for inputs, outputs in orlith.sdk_stage_nodes(handle)]
            # The call itself is the library's: a dictionary goes to the framework with nothing
            # in between that Python would have to run.
            self.run = orlith.sdk_runner(handle, EngineError)
        except BaseException:
            self.close()
            raise

    @property
    def handle(self) -> int:
        """The handle of the module functions; 0 once closed."""
        return self._handle

    @property
    def stage_count(self) -> int:
        return len(self._stages)

    def inputs(self, stage: int = 0) -> List[Node]:
        """The stage's input nodes, in the order run takes them by position."""
        return list(self._stage(stage)[0])

    def outputs(self, stage: int = 0) -> List[Node]:
        """The stage's output nodes, in the order run gives them by position."""
        return list(self._stage(stage)[1])

    def close(self) -> None:
        """Deletes the engine; later calls raise EngineError. Closing twice does nothing."""
        handle, self._handle = self._handle, 0
        self.run = _closed_run
        if handle:
            orlith.sdk_delete(handle)

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", 0):
            try:
                self.close()
            except Exception:  # the interpreter's shutdown may have taken the module away
                pass

    def __repr__(self) -> str:
        state = f"handle {self._handle}" if self._handle else "closed"
        return f"<orlith_tools.Engine {state}, {len(getattr(self, '_stages', ()))} stages>"

    def _stage(self, stage: int) -> Tuple[Tuple[Node, ...], Tuple[Node, ...]]:
        if not self._handle:
            raise EngineError("the engine is closed")
        if not 0 <= stage < len(self._stages):
            raise EngineError(f"bad stage {stage} , the engine has {len(self._stages)} stages")
        return self._stages[stage]

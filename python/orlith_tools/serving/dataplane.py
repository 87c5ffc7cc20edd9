"""The steps every inference request takes, whatever carried it (REST, gRPC, a Ray replica):
the model and stage looked up, the memory budget reserved, the call submitted to the model's
engines, and a failure counted and logged once, with the status the bindings map it to. Only the
decoding and encoding of tensors differ between wire formats; every limit and error answer is
the same on all of them."""
from __future__ import annotations

import asyncio
import sys
from typing import Any, Awaitable, Callable, List, Optional, Sequence, Tuple, TypeVar

import numpy as np

from .errors import ClientGone, RequestError
from .memory_budget import MemoryBudget
from .model import ModelRepository, ServedModel
from .rest_codec import parse_count

Answer = TypeVar("Answer")
_CONTROL_CHARACTERS = {code: " " for code in range(32)}


def log_failure(method: str, path: str, status: int, message: str) -> None:
    """One line per failed request, never a traceback: a flood of bad requests must not become a
    flood of log text."""
    shown = path if len(path) <= 200 else path[:200] + "..."
    text = f"orlith serve: {method} {shown}: {status} {message}"
    if len(text) > 500:
        text = text[:500] + "..."
    print(text.translate(_CONTROL_CHARACTERS), file=sys.stderr)


def as_request_error(error: BaseException) -> RequestError:
    """What the protocol answers for an exception: a RequestError as it is, a value the decoding
    could not take as 400, anything else as 500 with its kind and the start of its text."""
    if isinstance(error, RequestError):
        return error
    if isinstance(error, (ValueError, TypeError, OverflowError)):
        return RequestError(f"{type(error).__name__}: {str(error)[:200]}")
    return RequestError(f"internal error: {type(error).__name__}: {str(error)[:200]}", 500)


class DataPlane:
    """The inference path over a repository, shared by the bindings."""

    def __init__(self, repository: ModelRepository, budget: MemoryBudget,
                 max_request_bytes: int) -> None:
        self.repository = repository
        self.budget = budget
        self.max_request_bytes = max_request_bytes

    def lookup(self, name: str, version: Optional[str]) -> Tuple[ServedModel, int]:
        """The model and the stage a request names; RequestError (404, 503, 400) otherwise."""
        model = self.repository.model(name)
        return model, model.stage_of(version or None)

    async def infer(self, method: str, path: str, name: str, version: Optional[str],
                    cost: Callable[[], int],
                    run: Callable[[ServedModel, int], Awaitable[Answer]]) -> Answer:
        """run(model, stage)'s answer, inside the model's request scope (counted in flight,
        measured, waited for by an unload) and with cost() bytes of the memory budget held.
        A failure, wherever it happens, is logged on one line as `method path`, counted in the
        failure metric (when it names a configured model and stage) and raised as RequestError."""
        scoped = False
        try:
            model, stage = self.lookup(name, version)
            reserved = await self.reserve(cost())
            try:
                scoped = True
                with model.request(stage):
                    return await run(model, stage)
            finally:
                self.budget.release(reserved)
        except (asyncio.CancelledError, ClientGone):
            raise
        except BaseException as error:
            failure = as_request_error(error)
            if not scoped:
                self._count_refused(name, version)
            log_failure(method, path, failure.status, str(failure))
            raise failure from None

    async def reserve(self, cost: int) -> int:
        """cost bytes of the memory budget (at most all of it): the amount to release. A request
        that waited too long for it gets 503."""
        try:
            return await self.budget.acquire(cost)
        except asyncio.TimeoutError:
            raise RequestError("the server is busy decoding other requests", 503,
                               {"Retry-After": "1"}) from None

    def _count_refused(self, name: str, version: Optional[str]) -> None:
        """Counts a request refused before its model took it (an unloaded model, a full budget);
        only for a configured model and stage, so that clients cannot make series at will."""
        metrics = self.repository.metrics
        config = self.repository.configs.get(name)
        if metrics is None or config is None:
            return
        stage = 0 if not version else parse_count(version)
        if stage is None or stage >= len(config.get("graph") or ()):
            return
        metrics.request_done(name, stage, 0.0, False)

    @staticmethod
    async def submit(model: ServedModel, stage: int,
                     inputs: Sequence[Any]) -> List[np.ndarray]:
        """The outputs of one call of a stage on decoded inputs."""
        return await model.submit_async(stage, model.engine_inputs(stage, inputs))

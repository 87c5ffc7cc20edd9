"""The two kinds of failure of the serving layer."""
from __future__ import annotations

from typing import Dict, Optional

from orlith_tools.errors import ToolError


class ServingError(ToolError):
    """A configuration or engine that cannot be served; the text is one line for the operator."""


class RequestError(Exception):
    """A request the protocol answers with an error: an HTTP `status`, {"error": text}, and
    headers such as Retry-After."""

    def __init__(self, message: str, status: int = 400,
                 headers: Optional[Dict[str, str]] = None) -> None:
        super().__init__(message)
        self.status = status
        self.headers = headers or {}


class ClientGone(Exception):
    """The client closed its connection before its request was read: nobody waits for an
    answer, and nothing is logged."""

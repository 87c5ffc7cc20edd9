"""uvicorn's HTTP protocol (httptools) and server with the limits that a server open to any client
needs: request heads of bounded size and count (431 beyond them), a deadline for a request head
and a bound on the pause between body parts, a cap on open connections (the oldest idle one
makes room for a new one), and a shutdown that drops what is left once its timeout has passed (a
second signal ends it at once)."""
from __future__ import annotations

import asyncio
import logging
import math
import resource
import signal
import sys
import time
from collections import OrderedDict
from dataclasses import dataclass
from types import FrameType
from typing import Any, Callable, Optional, cast

import uvicorn
from uvicorn import Server
from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

from .batching import Arrivals
from .errors import ServingError

# Descriptors kept for the engines' files, the gRPC port and the process's own needs.
RESERVED_DESCRIPTORS = 64
# A request head is parsed in pieces of this size: one that grows beyond its limit is refused
# within a piece of it.
HEAD_PIECE = 32 << 10


# The limits below live in a subclass of uvicorn's own HTTP protocol and server and read their
# internals, which uvicorn may change in any release: the releases they were written and tested
# against (the serve extra pins them), and the members they override or call.
TESTED_UVICORN = "0.58."
PROTOCOL_MEMBERS = ("connection_made", "connection_lost", "data_received", "on_message_begin",
                    "on_url", "on_header", "on_headers_complete", "on_message_complete",
                    "on_response_complete", "send_400_response")
SERVER_MEMBERS = ("startup", "shutdown", "handle_exit")


def check_uvicorn(protocol: type = HttpToolsProtocol, server: type = Server,
                  version: Optional[str] = None) -> Optional[str]:
    """Raises ServingError when uvicorn lacks a member the limits build on (they would silently
    stop holding); returns a warning when its release is not one they were tested with."""
    version = uvicorn.__version__ if version is None else version
    missing = [f"{protocol.__name__}.{name}" for name in PROTOCOL_MEMBERS
               if not callable(getattr(protocol, name, None))]
    missing += [f"{server.__name__}.{name}" for name in SERVER_MEMBERS
                if not callable(getattr(server, name, None))]
    if missing:
        raise ServingError(f"uvicorn {version} lacks {', '.join(missing)}, on which the server's "
                           f"HTTP limits are built; install uvicorn {TESTED_UVICORN}x "
                           f"(pip install 'uvicorn=={TESTED_UVICORN}*')")
    if not version.startswith(TESTED_UVICORN):
        return (f"uvicorn {version} is not a release the server's HTTP limits were tested with "
                f"({TESTED_UVICORN}x); they may not hold")
    return None


@dataclass(frozen=True)
class HttpLimits:
    max_header_bytes: int = 64 << 10
    max_headers: int = 100
    header_timeout: float = 10.0
    body_timeout: float = 30.0
    max_connections: int = 1000
    shutdown_timeout: float = 10.0


def raise_descriptor_limit() -> int:
    """Raises this process's descriptor limit to its hard limit; the soft limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        wanted = 1 << 20 if hard == resource.RLIM_INFINITY else hard
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            soft = wanted
        except (ValueError, OSError):
            pass
    return soft


def connection_cap(limits: HttpLimits) -> int:
    return max(1, min(limits.max_connections, raise_descriptor_limit() - RESERVED_DESCRIPTORS))


_HEAD_TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-type: application/json"
                   b"\r\nconnection: close\r\ncontent-length: %d\r\n\r\n%s")


def limited_protocol(limits: HttpLimits) -> type:
    """An HttpToolsProtocol class holding to limits, with one table of its connections."""
    cap = connection_cap(limits)
    # Oldest first; a connection is idle while it has no request being answered.
    open_connections: "OrderedDict[LimitedProtocol, None]" = OrderedDict()

    # Deadlines are checked by one sweep over the connections a few times a second, instead of
    # a timer made and cancelled at every step of every request.
    sweep_every = min(1.0, max(0.05, min(limits.header_timeout, limits.body_timeout) / 4))
    sweeping = [False]

    def sweep() -> None:
        now = time.monotonic()
        for connection in list(open_connections):
            if now > connection._deadline:
                connection._expired(now)
        if open_connections:
            asyncio.get_running_loop().call_later(sweep_every, sweep)
        else:
            sweeping[0] = False

    class LimitedProtocol(HttpToolsProtocol):
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            self._head_bytes = 0
            self._head_count = 0
            # httptools hands a header over only once it is whole, holding it until then: the
            # pieces parsed while one head is open are counted, so a huge header is refused
            # before it is held whole.
            self._in_head = False
            self._heads_begun = 0
            self._messages_done = 0
            self._head_chunks = 0
            self._in_body = False
            # Only a connection with a whole request head in hand is worth keeping at the cap.
            self._answering = False
            self._deadline = math.inf

        # ---- connections ------------------------------------------------------------------

        def connection_made(self, transport: Any) -> None:
            if len(open_connections) >= cap and not self._evict_idle():
                transport.abort()
                return
            super().connection_made(transport)
            open_connections[self] = None
            self._deadline = time.monotonic() + limits.header_timeout
            if not sweeping[0]:
                sweeping[0] = True
                self.loop.call_later(sweep_every, sweep)

        def connection_lost(self, exc: Optional[Exception]) -> None:
            open_connections.pop(self, None)
            scope = getattr(self, "scope", None)
            if scope is not None:
                Arrivals.begun(scope)
            if self.transport is not None:
                super().connection_lost(exc)

        @staticmethod
        def _evict_idle() -> bool:
            for connection in open_connections:
                if not connection._answering:
                    open_connections.pop(connection)
                    connection.transport.abort()
                    return True
            return False

        def _expired(self, now: float) -> None:
            if self._in_body and self.flow is not None and self.flow.read_paused:
                # The application is not reading (a large body waits for its turn): the client
                # is not the one that is slow.
                self._deadline = now + limits.body_timeout
                return
            self._deadline = math.inf
            if self.transport is not None and not self.transport.is_closing():
                self.transport.abort()

        # ---- the request ------------------------------------------------------------------

        def data_received(self, data: bytes) -> None:
            if self.transport.is_closing():
                return  # refused: nothing more is parsed
            if self._in_body:
                self._deadline = time.monotonic() + limits.body_timeout
                super().data_received(data)
                return
            # Outside a body the chunk (up to 256 KiB) may carry a head: it is parsed a piece at
            # a time until the head is whole, so an oversized one is refused early.
            view = memoryview(data)
            for start in range(0, len(data), HEAD_PIECE):
                if self._in_body:
                    super().data_received(_as_bytes(view[start:]))
                    return
                self._parse_head_piece(view[start:start + HEAD_PIECE])
                if self.transport.is_closing() or self.transport.get_protocol() is not self:
                    return  # refused, or upgraded (uvicorn drops what follows an upgrade too)

        def _parse_head_piece(self, piece: memoryview) -> None:
            open_head = self._heads_begun if self._in_head else None
            done = self._messages_done
            super().data_received(_as_bytes(piece))
            if not self._in_head or self._messages_done != done:
                return  # no head open, or one that began behind a request in this piece
            if open_head is None or open_head == self._heads_begun:
                # The piece belongs to the open head (bar the blank lines before a request).
                self._head_chunks += len(piece)
                if (self._head_chunks > limits.max_header_bytes
                        and not self.transport.is_closing()):
                    self._refuse_head()

        def on_message_begin(self) -> None:
            super().on_message_begin()
            self._in_head = True
            self._heads_begun += 1
            self._head_chunks = 0
            self._head_bytes = self._head_count = 0
            if self._deadline == math.inf:
                self._deadline = time.monotonic() + limits.header_timeout

        def on_url(self, url: bytes) -> None:
            self._count_head(len(url), 0)
            super().on_url(url)

        def on_header(self, name: bytes, value: bytes) -> None:
            self._count_head(len(name) + len(value), 1)
            super().on_header(name, value)

        def _count_head(self, size: int, count: int) -> None:
            self._head_bytes += size
            self._head_count += count
            if self._head_bytes > limits.max_header_bytes or self._head_count > limits.max_headers:
                self._refuse_head()
                # httptools stops parsing on an exception from a callback, which uvicorn would
                # log once more as an invalid request.
                self.logger = _SILENT
                raise _HeadTooLarge()

        def _refuse_head(self) -> None:
            message = (b'{"error":"the request head exceeds %d bytes or %d fields"}'
                       % (limits.max_header_bytes, limits.max_headers))
            self.transport.write(_HEAD_TOO_LARGE % (len(message), message))
            self.transport.close()
            print(f"orlith serve: a request head beyond {limits.max_header_bytes} bytes or "
                  f"{limits.max_headers} fields: 431", file=sys.stderr)

        def on_headers_complete(self) -> None:
            self._in_head = False
            self._in_body = self._answering = True
            self._deadline = time.monotonic() + limits.body_timeout
            super().on_headers_complete()
            # Counted once the request is whole in its head: its handling begins at the loop's
            # next turn at the earliest.
            if self.scope.get("method") == "POST":
                Arrivals.arrived(self.scope)

        def on_message_complete(self) -> None:
            self._messages_done += 1
            self._in_body = False
            self._deadline = math.inf
            super().on_message_complete()

        def on_response_complete(self) -> None:
            self._answering = False
            super().on_response_complete()

        def send_400_response(self, msg: str) -> None:
            if not self.transport.is_closing():
                super().send_400_response(msg)

    return LimitedProtocol


def _as_bytes(piece: memoryview) -> bytes:
    """A piece of what was read, for uvicorn's data_received: its parser takes any buffer, so
    the piece is passed on as it is, not copied."""
    return cast(bytes, piece)


class _HeadTooLarge(Exception):
    pass


_SILENT = logging.getLogger("orlith.serve.refused")
_SILENT.disabled = True


class _OneLine(logging.Filter):
    """uvicorn's errors as one line each, without the traceback (a request cut off by the
    shutdown's timeout would otherwise log a page of it)."""

    def filter(self, record: logging.LogRecord) -> bool:
        if record.exc_info:
            error = record.exc_info[1]
            if isinstance(error, asyncio.CancelledError):
                record.msg = "a request was cut off by the shutdown"
            else:
                record.msg = (f"{record.getMessage().strip()}: {type(error).__name__}: "
                              f"{str(error)[:200]}")
            record.args = ()
            record.exc_info = None
            record.exc_text = None
        return True


def log_errors_on_one_line() -> None:
    logging.getLogger("uvicorn.error").addFilter(_OneLine())


class LimitedServer(Server):
    """uvicorn's server whose shutdown drops the connections still open after its timeout, and
    for which a second SIGTERM or SIGINT ends the shutdown at once; on_started() is called once
    it accepts connections."""

    def __init__(self, config: Any, on_started: Optional[Callable[[], None]] = None) -> None:
        super().__init__(config)
        self.on_started = on_started

    async def startup(self, sockets: Any = None) -> None:
        await super().startup(sockets)
        if self.started and self.on_started is not None:
            self.on_started()

    def handle_exit(self, sig: int, frame: Optional[FrameType]) -> None:
        if self.should_exit and sig in (signal.SIGINT, signal.SIGTERM):
            self.force_exit = True
        super().handle_exit(sig, frame)

    async def shutdown(self, sockets: Any = None) -> None:
        await super().shutdown(sockets)
        for connection in list(self.server_state.connections):
            transport = getattr(connection, "transport", None)
            if transport is not None:
                transport.abort()

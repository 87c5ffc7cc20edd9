"""A bound on the memory that requests being read and decoded hold at once, whatever the clients
send: each request reserves what its body will cost before the body is read, and waits (first
come, first served) while others hold the budget."""
from __future__ import annotations

import asyncio
import ctypes
import ctypes.util
import threading
from collections import deque
from typing import Any, Callable, Deque, Optional, Tuple

# What decoding costs per byte of body, measured with NumPy and the json module: JSON numbers
# become Python objects, then an array (16 bytes held at the peak for a byte of text); binary
# tensor data is held once as the body and once as arrays handed to the engine.
JSON_COST = 16
BINARY_COST = 3


# After a request that held this much of the budget, the process hands its freed heap back to
# the system: the C allocator keeps what a large request freed for reuse, and that memory,
# which the budget no longer counts, would stay resident beside the next requests' reservations
# (four 57 MB JSON bodies twice left about a gigabyte resident).
TRIM_AFTER_BYTES = 16 << 20

# Blocks of this size and more are mapped on their own and unmapped when freed. glibc starts
# lower, but raises its threshold to 32 MiB as large blocks are freed; then the blocks of large
# requests come from the heaps, where whatever still lives beside them keeps their pages from
# being trimmed, and what stays resident grows round after round (after six 57 MB gRPC calls and
# a trim: 220, 274, 303 MiB over the base in three rounds; with this fixed threshold 174-178).
MAP_ALONE_BYTES = 1 << 20
_M_MMAP_THRESHOLD = -3  # mallopt's parameter number in glibc's malloc.h


def _libc() -> Optional[ctypes.CDLL]:
    name = ctypes.util.find_library("c")
    try:
        return ctypes.CDLL(name) if name else None
    except OSError:
        return None


def _heap_trimmer() -> Optional[Callable[[], Any]]:
    """glibc's malloc_trim(0), or None where the C library has none."""
    trim = getattr(_LIBC, "malloc_trim", None)
    if trim is None:
        return None
    trim.argtypes, trim.restype = [ctypes.c_size_t], ctypes.c_int
    return lambda: trim(0)


def map_large_blocks_alone() -> bool:
    """Sets the allocator's fixed mapping threshold (MAP_ALONE_BYTES) for this process; False
    where the C library has no such setting."""
    mallopt = getattr(_LIBC, "mallopt", None)
    if mallopt is None:
        return False
    mallopt.argtypes, mallopt.restype = [ctypes.c_int, ctypes.c_int], ctypes.c_int
    return bool(mallopt(_M_MMAP_THRESHOLD, MAP_ALONE_BYTES))


_LIBC = _libc()
_TRIM = _heap_trimmer()


def request_cost(body_bytes: int, json_bytes: Optional[int]) -> int:
    """The memory a request of body_bytes costs at its peak; json_bytes is the length of its
    JSON part when it carries binary tensor data (None: all JSON)."""
    if json_bytes is None or not 0 <= json_bytes <= body_bytes:
        return body_bytes * JSON_COST
    return json_bytes * JSON_COST + (body_bytes - json_bytes) * BINARY_COST


class MemoryBudget:
    """limit bytes shared by the requests being decoded. A request that costs more than the whole
    budget runs once it holds all of it."""

    def __init__(self, limit: int, wait_seconds: float = 30.0) -> None:
        self.limit = limit
        self.used = 0
        # A release while a trim runs asks for another pass: what it freed may come after the
        # running pass went by.
        self._trims_asked = 0
        self._trim_lock = threading.Lock()
        map_large_blocks_alone()
        self.wait_seconds = wait_seconds
        self._waiting: Deque[Tuple[int, "asyncio.Future[None]"]] = deque()

    async def acquire(self, cost: int) -> int:
        """Reserves cost bytes (at most the whole budget); the amount to release. Raises
        TimeoutError when the budget stayed taken for wait_seconds."""
        amount = min(cost, self.limit)
        if not self._waiting and self.used + amount <= self.limit:
            self.used += amount
            return amount
        granted: "asyncio.Future[None]" = asyncio.get_running_loop().create_future()
        entry = (amount, granted)
        self._waiting.append(entry)
        try:
            await asyncio.wait_for(asyncio.shield(granted), self.wait_seconds)
        except BaseException:
            if granted.done() and not granted.cancelled():
                self.release(amount)
            else:
                granted.cancel()
                self._waiting.remove(entry)
                self._grant()
            raise
        return amount

    def release(self, amount: int) -> None:
        self.used -= amount
        if amount >= TRIM_AFTER_BYTES and _TRIM is not None:
            with self._trim_lock:
                self._trims_asked += 1
                start = self._trims_asked == 1
            if start:
                # On a thread of its own: trimming a large heap takes milliseconds, and the
                # allocator's lock, not the interpreter's, is what it needs.
                threading.Thread(target=self._trim, name="orlith-trim", daemon=True).start()
        self._grant()

    def _trim(self) -> None:
        """Passes until no release asked for one while the last pass ran."""
        done = 0
        try:
            while True:
                with self._trim_lock:
                    self._trims_asked -= done
                    done = self._trims_asked
                    if not done:
                        return
                _TRIM()  # type: ignore[misc]
        except BaseException:
            with self._trim_lock:
                self._trims_asked = 0
            raise

    def _grant(self) -> None:
        while self._waiting and self.used + self._waiting[0][0] <= self.limit:
            amount, granted = self._waiting.popleft()
            self.used += amount
            granted.set_result(None)

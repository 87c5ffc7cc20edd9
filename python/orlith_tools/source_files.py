"""Opening the files the tools read models from: regular files only, opened without waiting.

A FIFO opened for reading waits for a writer, a device such as /dev/zero never ends; encryption,
decryption, rekeying and inspection all refuse such paths at once, with the same line, as the
library refuses them as model files.
"""
from __future__ import annotations

import errno
import os
import stat
from typing import BinaryIO

from .errors import ToolError


def open_source_file(path: str, follow_links: bool = True) -> BinaryIO:
    """path opened for reading without waiting (a FIFO would) and only if it is a regular file.
    follow_links False refuses a link even if it appeared after the folder was walked."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    if not follow_links:
        flags |= os.O_NOFOLLOW
    try:
        fd = os.open(path, flags)
    except OSError as error:
        if error.errno == errno.ELOOP and not follow_links:
            raise ToolError(f"{path}: a link to a file; give the file itself") from None
        raise
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ToolError(f"{path}: not a regular file")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise

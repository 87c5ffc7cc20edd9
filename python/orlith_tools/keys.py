"""Key files: the AES-128 key and IV that protect a model, kept apart from the model and its
configuration.

A key file is text: the key as 32 hex digits on the first line, the IV as 32 hex digits on the
second. Lines starting with "#" and blank lines are ignored. The same two values may come from an
environment variable instead (ORLITH_KEY by default), holding the 64 hex digits of the key then the
IV, with any white space between them. A key is never taken from a command line: every user of the
machine can read another's arguments.

A key file is read only when it is a regular file that neither its group nor others may read, as
ssh treats private keys; opening it never waits (a FIFO without a writer would block for ever).
"""
import errno
import os
import secrets
import stat
from typing import Optional, Tuple, Union

PathLike = Union[str, "os.PathLike[str]"]
KeyPair = Tuple[bytes, bytes]

KEY_ENVIRONMENT_VARIABLE = "ORLITH_KEY"
KEY_SIZE = 16


class KeyFileError(ValueError):
    """A key file or variable that does not hold a key and an IV."""


def new_key() -> KeyPair:
    """A fresh random (key, iv) pair from the operating system's generator."""
    return secrets.token_bytes(KEY_SIZE), secrets.token_bytes(KEY_SIZE)


def parse_key_text(text: str, origin: str) -> KeyPair:
    """(key, iv) from the text of a key file or variable; origin names it in the error."""
    digits = "".join("".join(line.split()) for line in text.splitlines()
                     if line.strip() and not line.lstrip().startswith("#"))
    if len(digits) != 4 * KEY_SIZE:
        raise KeyFileError(f"{origin}: expected a key and an IV of 32 hex digits each, "
                        f"found {len(digits)} digits")
    try:
        raw = bytes.fromhex(digits)
    except ValueError:
        raise KeyFileError(f"{origin}: not hex digits") from None
    return raw[:KEY_SIZE], raw[KEY_SIZE:]


KEY_FILE_LIMIT = 4096


def read_key_file_bytes(path: PathLike, limit: int = KEY_FILE_LIMIT) -> bytes:
    """The first limit bytes of a key file, once it proved to be a regular file readable by its
    owner alone. Raises KeyFileError for anything else, OSError (naming the file) when it cannot
    be opened or read."""
    # O_NONBLOCK: opening a FIFO or a device must not wait for a writer or a carrier.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise KeyFileError(f"{path}: not a regular file; a key file must be one")
        mode = stat.S_IMODE(info.st_mode)
        if mode & (stat.S_IRGRP | stat.S_IROTH):
            raise KeyFileError(f"permissions {mode:04o} for '{path}' are too open: a key file must "
                               f"not be readable by group or others (chmod 600 '{path}')")
        chunks = []
        left = limit
        while left > 0:
            try:
                chunk = os.read(fd, left)
            except OSError as error:
                raise OSError(error.errno, error.strerror, str(path)) from None
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def read_key_file(path: PathLike) -> KeyPair:
    """(key, iv) from a key file."""
    try:
        text = read_key_file_bytes(path).decode("ascii")
    except UnicodeDecodeError:
        raise KeyFileError(f"{path}: not a key file") from None
    return parse_key_text(text, str(path))


def key_from_environment(name: str = KEY_ENVIRONMENT_VARIABLE) -> Optional[KeyPair]:
    """(key, iv) from the environment variable, or None when it is not set."""
    text = os.environ.get(name)
    if text is None:
        return None
    return parse_key_text(text, f"${name}")


def load_key(key_file: Optional[PathLike] = None,
             variable: str = KEY_ENVIRONMENT_VARIABLE) -> KeyPair:
    """(key, iv) from key_file if given, else from the environment variable; raises KeyFileError
    when neither holds one."""
    if key_file is not None:
        return read_key_file(key_file)
    found = key_from_environment(variable)
    if found is None:
        raise KeyFileError(f"no key: give a key file or set ${variable}")
    return found


def format_key_file(key: bytes, iv: bytes) -> str:
    """The text of a key file holding key and iv."""
    return f"{key.hex()}\n{iv.hex()}\n"


def write_key_file(path: PathLike, key: bytes, iv: bytes) -> None:
    """Writes a new key file readable by its owner alone; an existing file is not replaced. A
    write that fails (a full disk) removes the file and raises OSError naming it."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        data = format_key_file(key, iv).encode("ascii")
        while data:
            data = data[os.write(fd, data):]
        os.fsync(fd)
    except OSError as error:
        os.close(fd)
        os.unlink(path)
        raise OSError(error.errno or errno.EIO, error.strerror, str(path)) from None
    os.close(fd)

"""Streaming encryption and decryption of model files and folders in the library's own format.

The format is AES-128-CBC over the whole file with the library's padding: the last block is
padded with 16 - r bytes of value 16 - r, or, when the length is a whole number of blocks, a
whole block of zeros follows. Files are processed chunk by chunk through the module's own
`sdk_aes_encode_decode`, so the result is byte for byte what it gives for the whole file, while
memory stays a few chunks whatever the file size:

- CBC chains through the last ciphertext block, so each chunk is encrypted with the previous
  chunk's last ciphertext block as its IV. The module always pads; for every chunk but the last,
  the padding block it appends is dropped.
- Decrypting a chunk that is not the last, the module would read its last byte as a padding mark.
  A closing block E(K, c) after a chunk ending in ciphertext block c deciphers to a block of
  zeros, the mark of a whole padding block, so the module returns exactly the chunk's plaintext.
  E(K, c) is the module's encryption of no data with c as the IV.

With --sealed, files are written in the sealed format instead: authenticated in chunks, so that a
wrong key or any change of the file is refused (see seal_stream). Decryption and inspection tell
the formats apart by the sealed header; rekey gives a file a new key without writing its plain
form anywhere.

A folder (a saved model) becomes a folder of the same tree and names with each file encrypted
whole; a checkpoint prefix stands for every file in its folder whose name begins with the
prefix's base name. Links inside a folder (and among a checkpoint's files) are refused: a link to
a file outside the model would carry that file's content into the output. Outputs are written
under temporary names beside their destination and renamed only when complete, so an
interrupted run leaves no partial output; every output, folder and file, is its owner's alone
(0700 and 0600), plain models and encrypted ones alike. A failed write names the file.
"""
from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import stat
import sys
import tempfile
from typing import Any, BinaryIO, Callable, Iterator, List, Optional, Protocol, Tuple

import orlith

from . import keys
from .errors import ToolError
from .source_files import open_source_file

BLOCK = 16
DEFAULT_CHUNK_SIZE = 4 << 20
# Input, read-ahead, the module's copy and its output are each one chunk at most.
MAX_CHUNK_SIZE = 8 << 20
TEMPORARY_SUFFIX = ".orlith-part"

Progress = Callable[[int], None]


class Sink(Protocol):
    """Where a stream's output goes: a binary file, or a NamedWriter."""

    def write(self, __data: Any) -> Any: ...


def _cipher(mode: int, data: bytes, key: bytes, iv: bytes) -> Optional[bytes]:
    status, out = orlith.sdk_aes_encode_decode({"mode": mode, "data": data, "key": key, "iv": iv})
    return out if status == 0 else None


def _check_key(key: bytes, iv: bytes) -> None:
    # Refused once, here, rather than as a failed status of the first piece; like the module's
    # own refusals, it never shows the values.
    if len(key) != BLOCK or len(iv) != BLOCK:
        raise ValueError("key and iv must be 16 bytes each")


class Encryptor:
    """Encrypts a stream piece by piece: update() with whole blocks, then final() with the rest."""

    def __init__(self, key: bytes, iv: bytes) -> None:
        _check_key(key, iv)
        self._key = key
        self._chain = iv

    def update(self, chunk: bytes) -> memoryview:
        """The ciphertext of chunk, a whole number of blocks that more data follows."""
        if len(chunk) % BLOCK:
            raise ValueError("only the final piece may be shorter than a whole block")
        out = _cipher(0, chunk, self._key, self._chain)
        assert out is not None
        n = len(chunk)
        if n:
            self._chain = out[n - BLOCK:n]
        return memoryview(out)[:n]  # the padding block dropped without copying the rest

    def final(self, tail: bytes) -> bytes:
        """The ciphertext of the last piece (any length, empty too) with the padding."""
        out = _cipher(0, tail, self._key, self._chain)
        assert out is not None
        return out


class Decryptor:
    """Decrypts a stream piece by piece: update() with whole blocks, final() with the last ones."""

    def __init__(self, key: bytes, iv: bytes) -> None:
        _check_key(key, iv)
        self._key = key
        self._chain = iv

    def update(self, chunk: bytes) -> bytes:
        """The plaintext of chunk, whole blocks that more ciphertext follows."""
        if not chunk or len(chunk) % BLOCK:
            raise ValueError("pieces must be whole blocks")
        last = chunk[-BLOCK:]
        closing = _cipher(0, b"", self._key, last)
        assert closing is not None
        plain = _cipher(1, chunk + closing, self._key, self._chain)
        assert plain is not None and len(plain) == len(chunk)
        self._chain = last
        return plain

    def final(self, chunk: bytes) -> Optional[bytes]:
        """The plaintext of the last piece, or None when its padding mark is not valid."""
        return _cipher(1, chunk, self._key, self._chain)


def encrypt_stream(source: BinaryIO, target: Sink, key: bytes, iv: bytes,
                   chunk_size: int = DEFAULT_CHUNK_SIZE,
                   progress: Progress = lambda n: None) -> None:
    """Writes the encrypted form of everything source holds to target."""
    encryptor = Encryptor(key, iv)
    while True:
        chunk = source.read(chunk_size)
        progress(len(chunk))
        if len(chunk) < chunk_size:
            target.write(encryptor.final(chunk))
            return
        target.write(encryptor.update(chunk))


def decrypt_stream(source: BinaryIO, target: Sink, key: bytes, iv: bytes, origin: str,
                   chunk_size: int = DEFAULT_CHUNK_SIZE,
                   progress: Progress = lambda n: None) -> None:
    """Writes the plaintext of the encrypted source to target; origin names it in errors."""
    for plain, _ in _old_format_pieces(source, key, iv, origin, chunk_size, progress):
        target.write(plain)


# ---- the sealed format -----------------------------------------------------------------------

def is_sealed_file(reader: BinaryIO) -> bool:
    """Whether an open file begins with the sealed header; the position is left at the start."""
    head = reader.read(16)
    reader.seek(0)
    return orlith.is_sealed(head)


def seal_stream(source: BinaryIO, target: Sink, key: bytes, iv: bytes,
                chunk_size: int = DEFAULT_CHUNK_SIZE,
                progress: Progress = lambda n: None) -> None:
    """Writes the sealed form of everything source holds to target, through the module's
    SealedEncoder (AES-128-GCM chunks of its default size); chunk_size is the reading step."""
    encoder = orlith.SealedEncoder(key, iv)
    target.write(encoder.header())
    while True:
        piece = source.read(chunk_size)
        if not piece:
            target.write(encoder.finish())
            return
        progress(len(piece))
        target.write(encoder.update(piece))


def _sealed_pieces(source: BinaryIO, key: bytes, iv: bytes, origin: str, chunk_size: int,
                   progress: Progress) -> Iterator[bytes]:
    """The plain bytes of a sealed source, authenticated chunk by chunk as they come."""
    decoder = orlith.SealedDecoder(key, iv, origin)
    try:
        while True:
            piece = source.read(chunk_size)
            if not piece:
                yield decoder.finish()
                return
            progress(len(piece))
            yield decoder.update(piece)
    except ValueError as error:
        raise ToolError(str(error)) from None


def open_sealed_stream(source: BinaryIO, target: Sink, key: bytes, iv: bytes, origin: str,
                       chunk_size: int = DEFAULT_CHUNK_SIZE,
                       progress: Progress = lambda n: None) -> None:
    """Writes the plaintext of the sealed source to target; only authenticated chunks are
    written, and a source that fails anywhere raises ToolError naming origin and the chunk (the
    caller then removes the partial output)."""
    for plain in _sealed_pieces(source, key, iv, origin, chunk_size, progress):
        target.write(plain)


def _old_format_pieces(source: BinaryIO, key: bytes, iv: bytes, origin: str, chunk_size: int,
                       progress: Progress) -> Iterator[Tuple[bytes, bool]]:
    """(plain piece, is the last) of a source in the old format, chunk by chunk."""
    decryptor = Decryptor(key, iv)
    chunk = source.read(chunk_size)
    while True:
        following = source.read(chunk_size)
        if not chunk or len(chunk) % BLOCK or len(following) % BLOCK:
            raise ToolError(f"{origin}: not an encrypted model: its length is not a positive "
                            f"whole number of {BLOCK}-byte blocks")
        progress(len(chunk))
        if not following:
            plain = decryptor.final(chunk)
            if plain is None:
                raise ToolError(f"{origin}: cannot be decrypted with this key "
                                "(the padding is not valid)")
            yield plain, True
            return
        yield decryptor.update(chunk), False
        chunk = following


def rekey_stream(source: BinaryIO, target: Sink, old: Tuple[bytes, bytes],
                 new: Tuple[bytes, bytes], origin: str, to_sealed: bool = False,
                 chunk_size: int = DEFAULT_CHUNK_SIZE,
                 progress: Progress = lambda n: None) -> None:
    """Re-encrypts source from the old key to the new one, piece by piece in memory: a sealed
    file stays sealed, an old-format file stays in its format unless to_sealed."""
    if is_sealed_file(source):
        encoder = orlith.SealedEncoder(*new)
        target.write(encoder.header())
        for plain in _sealed_pieces(source, old[0], old[1], origin, chunk_size, progress):
            target.write(encoder.update(plain))
        target.write(encoder.finish())
        return
    pieces = _old_format_pieces(source, old[0], old[1], origin, chunk_size, progress)
    if to_sealed:
        encoder = orlith.SealedEncoder(*new)
        target.write(encoder.header())
        for plain, _ in pieces:
            target.write(encoder.update(plain))
        target.write(encoder.finish())
        return
    encryptor = Encryptor(*new)
    for plain, last in pieces:
        target.write(encryptor.final(plain) if last else encryptor.update(plain))


def _convert_file(path: str, reader: BinaryIO, writer: Sink, key: bytes, iv: bytes,
                  decrypt: bool, sealed: bool, new_key: Optional[Tuple[bytes, bytes]],
                  chunk_size: int, progress: Progress) -> bool:
    """Handles the sealed format and rekeying for transform; False leaves the old format's
    encryption or decryption to it."""
    if new_key is not None:
        rekey_stream(reader, writer, (key, iv), new_key, path, sealed, chunk_size, progress)
        return True
    if decrypt and is_sealed_file(reader):
        open_sealed_stream(reader, writer, key, iv, path, chunk_size, progress)
        return True
    if sealed and not decrypt:
        seal_stream(reader, writer, key, iv, chunk_size, progress)
        return True
    return False


# ---- what a path stands for ------------------------------------------------------------------

def _regular_file(path: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def checkpoint_members(prefix: str) -> List[str]:
    """The files of a checkpoint prefix: those of its folder whose names begin with its base."""
    folder, base = os.path.split(prefix)
    if not base:
        return []
    try:
        names = sorted(os.listdir(folder or "."))
    except OSError:
        return []
    return [name for name in names if name.startswith(base)
            and _regular_file(os.path.join(folder or ".", name))]


def plan(source: str, target: str) -> Tuple[str, List[Tuple[str, str]]]:
    """(kind, [(source file, target file), ...]) for a file, a folder or a checkpoint prefix.

    For a folder the target files are relative to the target folder; otherwise they are paths.
    """
    if os.path.isdir(source):
        pairs = []
        for root, folders, files in os.walk(source):
            folders.sort()
            for folder in folders:
                if os.path.islink(os.path.join(root, folder)):
                    raise ToolError(f"{os.path.join(root, folder)}: a link to a folder; "
                                    "give the folder itself")
            for name in sorted(files):
                path = os.path.join(root, name)
                if os.path.islink(path):
                    raise ToolError(f"{path}: a link to a file; give the file itself")
                if not _regular_file(path):
                    raise ToolError(f"{path}: not a regular file")
                pairs.append((path, os.path.relpath(path, source)))
            if not files and not folders and root != source:
                pairs.append((root, os.path.relpath(root, source) + os.sep))
        return "folder", pairs
    if os.path.exists(source):
        if not _regular_file(source):
            raise ToolError(f"{source}: not a regular file")
        if target.endswith(os.sep):
            raise ToolError(f"{target}: names a folder; give the output file's name")
        return "file", [(source, target)]
    members = checkpoint_members(source)
    if not members:
        raise ToolError(f"{source}: no such file, folder or checkpoint prefix")
    folder, base = os.path.split(source)
    for name in members:
        if os.path.islink(os.path.join(folder, name)):
            raise ToolError(f"{os.path.join(folder, name)}: a link to a file; give the file itself")
    target_folder, target_base = os.path.split(target)
    if not target_base:
        raise ToolError(f"{target}: a checkpoint prefix needs a prefix as its output, not a folder")
    return "checkpoint", [(os.path.join(folder, name),
                           os.path.join(target_folder, target_base + name[len(base):]))
                          for name in members]


# ---- outputs that appear whole or not at all -------------------------------------------------

PRIVATE_FOLDER_MODE = 0o700
PRIVATE_FILE_MODE = 0o600


class NamedWriter:
    """A private output file whose write errors (a full disk) name the file as the user knows it,
    not the temporary name it is written under."""

    def __init__(self, path: str, shown_as: str, create: bool) -> None:
        flags = os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC
        flags |= os.O_CREAT | os.O_EXCL if create else os.O_TRUNC
        self.shown_as = shown_as
        self._fd = os.open(path, flags, PRIVATE_FILE_MODE)
        try:
            os.fchmod(self._fd, PRIVATE_FILE_MODE)  # whatever the umask made of it
        except BaseException:
            self.close()
            raise

    def write(self, data: Any) -> int:
        view = memoryview(data).cast("B")
        done = 0
        while done < len(view):
            try:
                done += os.write(self._fd, view[done:])
            except InterruptedError:
                continue
            except OSError as error:
                raise ToolError(f"{self.shown_as}: {error.strerror}") from None
        return done

    def close(self) -> None:
        if self._fd < 0:
            return
        fd, self._fd = self._fd, -1
        try:
            os.close(fd)
        except OSError as error:  # a network file system reports some write errors only here
            raise ToolError(f"{self.shown_as}: {error.strerror}") from None

    def __enter__(self) -> "NamedWriter":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def make_private_folders(root: str, relative: str) -> None:
    """Creates the folders of relative under root that do not exist yet, each 0700."""
    path = root
    for part in [p for p in relative.split(os.sep) if p]:
        path = os.path.join(path, part)
        if os.path.isdir(path) and not os.path.islink(path):
            continue
        os.mkdir(path, PRIVATE_FOLDER_MODE)
        os.chmod(path, PRIVATE_FOLDER_MODE)  # whatever the umask made of it


def _temporary_beside(path: str, folder: bool) -> str:
    directory, name = os.path.split(os.path.abspath(path))
    if folder:
        return tempfile.mkdtemp(prefix=f".{name}.", suffix=TEMPORARY_SUFFIX, dir=directory)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=TEMPORARY_SUFFIX, dir=directory)
    os.close(fd)
    return temporary


def _publish(temporary: str, path: str, replace: bool) -> None:
    if replace:
        os.replace(temporary, path)
        return
    # A hard link fails when the name exists, so a file that appeared meanwhile is not replaced.
    try:
        os.link(temporary, path)
    except FileExistsError:
        raise ToolError(f"{path}: exists (--force replaces it)") from None
    os.unlink(temporary)


@contextlib.contextmanager
def _removed_on_failure(paths: List[str]) -> Iterator[None]:
    try:
        yield
    except BaseException:
        for path in paths:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                with contextlib.suppress(OSError):
                    os.unlink(path)
        raise


def transform(source: str, target: str, key: bytes, iv: bytes, decrypt: bool,
              chunk_size: int = DEFAULT_CHUNK_SIZE, replace: bool = False,
              progress_bar: Optional[bool] = None, sealed: bool = False,
              new_key: Optional[Tuple[bytes, bytes]] = None) -> List[str]:
    """Encrypts (or decrypts) a file, a folder or a checkpoint prefix; returns the paths written.

    progress_bar: None shows one when standard error is a terminal. sealed: encrypt in the sealed
    format (decryption reads either format by itself). new_key: re-encrypt under it instead (a
    rekey; with sealed, old-format input becomes sealed).
    """
    if chunk_size < BLOCK or chunk_size % BLOCK or chunk_size > MAX_CHUNK_SIZE:
        raise ToolError(f"chunk size {chunk_size}: must be a multiple of {BLOCK} "
                        f"from {BLOCK} to {MAX_CHUNK_SIZE}")
    kind, pairs = plan(source, target)
    if kind == "folder":
        if os.path.lexists(target):
            raise ToolError(f"{target}: exists; a folder is written only where none is")
    elif not replace:
        for _, destination in pairs:
            if os.path.lexists(destination):
                raise ToolError(f"{destination}: exists (--force replaces it)")
    destinations = [target] if kind == "folder" else [destination for _, destination in pairs]
    for folder in sorted({os.path.dirname(os.path.abspath(path)) for path in destinations}):
        if not os.path.isdir(folder):
            raise ToolError(f"{folder}: no such folder for the output")
    if kind == "file" and os.path.abspath(source) == os.path.abspath(target):
        raise ToolError(f"{source}: input and output are the same file")
    total = sum(os.path.getsize(path) for path, relative in pairs if not relative.endswith(os.sep))

    def one(path: str, destination: str, shown_as: str, progress: Progress) -> None:
        # Only the top source may be a link: files found inside a folder never are.
        with open_source_file(path, follow_links=kind == "file") as reader, \
                NamedWriter(destination, shown_as, create=kind == "folder") as writer:
            if _convert_file(path, reader, writer, key, iv, decrypt, sealed, new_key, chunk_size,
                             progress):
                return
            size = os.fstat(reader.fileno()).st_size
            if decrypt and (size == 0 or size % BLOCK):
                raise ToolError(f"{path}: not an encrypted model: its length ({size} bytes) is not "
                                f"a positive whole number of {BLOCK}-byte blocks")
            if decrypt:
                decrypt_stream(reader, writer, key, iv, path, chunk_size, progress)
            else:
                encrypt_stream(reader, writer, key, iv, chunk_size, progress)

    with _progress(total, os.path.basename(os.path.normpath(source)), progress_bar) as progress:
        if kind == "folder":
            temporary = _temporary_beside(target, folder=True)
            with _removed_on_failure([temporary]):
                for path, relative in pairs:
                    empty_folder = relative.endswith(os.sep)
                    make_private_folders(temporary,
                                         relative if empty_folder else os.path.dirname(relative))
                    if empty_folder:
                        continue
                    one(path, os.path.join(temporary, relative), os.path.join(target, relative),
                        progress)
                os.chmod(temporary, PRIVATE_FOLDER_MODE)
                os.rename(temporary, target)
            return [target]
        temporaries: List[str] = []
        with _removed_on_failure(temporaries):
            for path, destination in pairs:
                temporaries.append(_temporary_beside(destination, folder=False))
                one(path, temporaries[-1], destination, progress)
            for temporary, (_, destination) in zip(temporaries, pairs):
                _publish(temporary, destination, replace)
        return [destination for _, destination in pairs]


@contextlib.contextmanager
def _progress(total: int, label: str, shown: Optional[bool]) -> Iterator[Progress]:
    if shown is None:
        shown = sys.stderr.isatty()
    if not shown:
        yield lambda n: None
        return
    from tqdm import tqdm
    with tqdm(total=total, desc=label, unit="B", unit_scale=True, unit_divisor=1024,
              file=sys.stderr, dynamic_ncols=True) as bar:
        yield bar.update


# ---- the sub-commands ------------------------------------------------------------------------

def _keygen(args: argparse.Namespace) -> int:
    key, iv = keys.new_key()
    try:
        keys.write_key_file(args.out, key, iv)
    except FileExistsError:
        raise ToolError(f"{args.out}: exists; a key file is never replaced") from None
    print(f"wrote a new key and IV to {args.out} (readable by you alone)")
    return 0


def _transform_command(args: argparse.Namespace) -> int:
    key, iv = keys.load_key(args.key_file)
    written = transform(args.input, args.output, key, iv, decrypt=args.command == "decrypt",
                        chunk_size=args.chunk_size, replace=args.force,
                        sealed=getattr(args, "sealed", False))
    for path in written:
        print(path)
    return 0


def _byte_count(text: str) -> int:
    units = {"k": 1 << 10, "m": 1 << 20}
    factor = units.get(text[-1:].lower(), 1)
    digits = text[:-1] if factor > 1 else text
    try:
        return int(digits) * factor
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a byte count: {text!r}") from None


def add_parsers(subparsers: "argparse._SubParsersAction[Any]") -> None:
    """Registers keygen, encrypt, decrypt and rekey."""
    keygen = subparsers.add_parser(
        "keygen", help="write a new random key and IV to a key file",
        description="Writes a new random AES-128 key and IV to OUT (mode 0600); an existing file "
                    "is never replaced. The file holds the key and the IV as 32 hex digits "
                    "each, one a line.")
    keygen.add_argument("out", metavar="OUT", help="the key file to create")
    keygen.set_defaults(func=_keygen)
    for command, verb in (("encrypt", "Encrypts"), ("decrypt", "Decrypts")):
        sub = subparsers.add_parser(
            command, help=f"{command} a model file, a saved-model folder or a checkpoint",
            description=f"{verb} IN into OUT in the library's encrypted model format (with "
                        "--sealed, encrypt writes the sealed format; decrypt reads either, "
                        "telling them apart by the sealed header), streamed chunk by chunk. "
                        "Only sealed files are authenticated. IN may be a file, a folder "
                        "(every file, same tree and names) or a checkpoint prefix (every file "
                        "of its folder whose name begins with it; OUT is then the output "
                        "prefix). OUT appears only when complete. The key comes from "
                        "--key-file, else from $ORLITH_KEY (64 hex digits, key then IV); never "
                        "from the command line.")
        _add_in_and_out(sub)
        sub.add_argument("--key-file", metavar="F", help="the key file (see orlith keygen)")
        _add_force_and_chunk_size(sub)
        if command == "encrypt":
            sub.add_argument("--sealed", action="store_true",
                             help="write the sealed format: authenticated in chunks, so that a "
                                  "wrong key or any change of the file is refused")
        sub.set_defaults(func=_transform_command)
    add_rekey_parser(subparsers)


def _rekey_command(args: argparse.Namespace) -> int:
    old = keys.load_key(args.key_file)
    new = keys.read_key_file(args.new_key_file)
    written = transform(args.input, args.output, old[0], old[1], decrypt=False,
                        chunk_size=args.chunk_size, replace=args.force, sealed=args.sealed,
                        new_key=new)
    for path in written:
        print(path)
    return 0


def _add_in_and_out(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("input", metavar="IN", help="file, folder or checkpoint prefix")
    sub.add_argument("output", metavar="OUT", help="where the result goes")


def _add_force_and_chunk_size(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("--force", action="store_true", help="replace existing output files")
    sub.add_argument("--chunk-size", metavar="BYTES", type=_byte_count,
                     default=DEFAULT_CHUNK_SIZE,
                     help=f"bytes per step, a multiple of {BLOCK}; suffix k or m "
                          f"(default {DEFAULT_CHUNK_SIZE >> 20}m)")


def add_rekey_parser(subparsers: "argparse._SubParsersAction[Any]") -> None:
    """Registers rekey."""
    sub = subparsers.add_parser(
        "rekey", help="re-encrypt a model file, folder or checkpoint under a new key",
        description="Decrypts IN with the old key and encrypts it under the new one into OUT, "
                    "streamed piece by piece: the plain model is never written anywhere. A "
                    "sealed file stays sealed (and is authenticated on the way); an old-format "
                    "file stays in its format unless --sealed. IN and OUT as for encrypt. The "
                    "old key comes from --key-file, else from $ORLITH_KEY.")
    _add_in_and_out(sub)
    sub.add_argument("--key-file", metavar="OLD", help="the key file IN is encrypted with")
    sub.add_argument("--new-key-file", metavar="NEW", required=True,
                     help="the key file OUT is to be encrypted with (see orlith keygen)")
    sub.add_argument("--sealed", action="store_true",
                     help="write old-format input in the sealed format")
    _add_force_and_chunk_size(sub)
    sub.set_defaults(func=_rekey_command)

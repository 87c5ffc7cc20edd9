"""Model files that travel to Ray nodes through the object store.

The driver reads each model's file, saved-model folder or checkpoint files once, as they are on
its disk (encrypted or sealed files stay so: nothing is decrypted here), into one object of Ray's
object store. A replica or actor on any node fetches that object, writes the files into a private
folder of its own (0700, files 0600) and creates its engines from there; the folder is removed as
soon as the engines exist, which have read everything they need by then, so a process that is
killed later leaves no copy behind.

The object is owned by the driver that shipped it: it stays in the store while that driver is
connected, and a replica that Serve starts later (after a crash, or when scaling up) fetches it
then. A deployment that must outlive its driver reads its models from shared storage instead.

A model's key can travel the same way (ship_key): read on the driver from its key file or
$ORLITH_KEY, it waits in the object store and only a reference to it is ever an argument. Serve
and Ray show the arguments' references, runtime environments and options in their state APIs,
dashboard and logs, never an object's contents.
"""
import contextlib
import os
import shutil
import stat
import tempfile
from dataclasses import dataclass
from typing import Any, Dict, Iterator, List, Mapping, Optional, Tuple

import numpy as np

from orlith_tools import keys
from orlith_tools.config_file import aes_switched_on
from orlith_tools.crypt import checkpoint_members
from orlith_tools.serving import ServingError

# A parcel: files as (path relative to the unpacked folder, contents), and model_dir relative
# to the same folder.
Files = List[Tuple[str, np.ndarray]]


@dataclass(frozen=True)
class ShippedModel:
    """Where a model's files wait in the object store. The reference sits inside this record so
    that Ray hands it over as a reference, never resolving it into an argument of its own."""
    files: Any
    model_dir: str


def _read(path: str) -> np.ndarray:
    # Arrays, unlike bytes, are read back from the object store without a copy.
    # Opened without blocking, so that a FIFO among the files is refused, not waited on.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ServingError(f"{path}: not a regular file")
        return np.frombuffer(f.read(), np.uint8)


def _collect(model_dir: str, origin: str) -> Tuple[Files, str]:
    """The files of a model path, and model_dir as it will be below the unpacked folder."""
    try:
        info = os.stat(model_dir)
    except FileNotFoundError:
        info = None
    except OSError as error:
        raise ServingError(f"{origin}: {model_dir}: {error.strerror}") from None
    try:
        if info is not None and stat.S_ISDIR(info.st_mode):
            name = os.path.basename(os.path.normpath(model_dir)) or "model"
            files: Files = []
            for folder, folders, names in os.walk(model_dir):
                folders.sort()
                for file_name in sorted(names):
                    path = os.path.join(folder, file_name)
                    relative = os.path.relpath(path, model_dir)
                    files.append((os.path.join(name, relative), _read(path)))
            return files, name
        if info is not None:
            name = os.path.basename(model_dir)
            return [(name, _read(model_dir))], name
        # A checkpoint prefix names no file itself: its files begin with its base name.
        folder = os.path.dirname(model_dir) or "."
        members = checkpoint_members(model_dir)
        if not members:
            raise ServingError(f"{origin}: {model_dir}: no such file, folder or checkpoint")
        return ([(member, _read(os.path.join(folder, member))) for member in members],
                os.path.basename(model_dir))
    except OSError as error:
        raise ServingError(f"{origin}: {error.filename}: {error.strerror}") from None


def ship_models(models: Mapping[str, Dict[str, Any]]) -> Dict[str, ShippedModel]:
    """Each model's files put once into the object store; needs a connected Ray driver."""
    import ray

    shipped = {}
    for name, config in models.items():
        if "model_dir" not in config:
            raise ServingError(f"model {name}: the configuration has no model_dir")
        files, model_dir = _collect(str(config["model_dir"]), f"model {name}")
        shipped[name] = ShippedModel(ray.put(files), model_dir)
    return shipped


@dataclass(frozen=True)
class ShippedKey:
    """Where a key and IV wait in the object store; as with ShippedModel, the reference inside
    the record is all that an argument carries."""
    parcel: Any


def ship_key(key_file: Optional[str] = None) -> ShippedKey:
    """The key and IV of key_file, else of $ORLITH_KEY, both read here, put into the object
    store; needs a connected Ray driver."""
    import ray

    try:
        key, iv = keys.load_key(key_file)
    except OSError as error:
        raise ServingError(f"{key_file}: {error.strerror}") from None
    except keys.KeyFileError as error:
        raise ServingError(str(error)) from None
    return ShippedKey(ray.put(np.frombuffer(key + iv, np.uint8)))


def keyed(models: Mapping[str, Dict[str, Any]],
          key: Optional[ShippedKey]) -> Dict[str, Dict[str, Any]]:
    """The configurations with the shipped key in every switched-on aes section that names no
    key file of its own (such a section keeps its file)."""
    if key is None:
        return dict(models)
    import ray

    pair = bytes(ray.get(key.parcel))
    key_bytes, iv = pair[:keys.KEY_SIZE], pair[keys.KEY_SIZE:]
    given = {}
    for name, config in models.items():
        section = config.get("aes")
        if isinstance(section, dict) and aes_switched_on(section) and "key_file" not in section:
            config = dict(config, aes=dict(section, key=key_bytes, iv=iv))
        given[name] = config
    return given


def _write(folder: str, files: Files) -> None:
    for relative, contents in files:
        target = os.path.normpath(os.path.join(folder, relative))
        # The paths were made by ship_models, but the parcel crossed the network.
        if os.path.commonpath([folder, target]) != folder or target == folder:
            raise ServingError(f"shipped model: {relative!r} lies outside its folder")
        os.makedirs(os.path.dirname(target), mode=0o700, exist_ok=True)
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(contents.data)


@contextlib.contextmanager
def unpacked(models: Mapping[str, Dict[str, Any]],
             shipped: Optional[Mapping[str, ShippedModel]]) -> Iterator[Dict[str, Dict[str, Any]]]:
    """Within the block, the configurations with model_dir pointing at this node's private copy
    of each shipped model; the copies are removed when the block ends. Without shipped models,
    the configurations as given (their paths exist on every node)."""
    if not shipped:
        yield dict(models)
        return
    import ray

    folder = os.path.realpath(tempfile.mkdtemp(prefix="orlith-models-"))
    try:
        placed = {}
        for name, config in models.items():
            parcel = shipped[name]
            own = os.path.join(folder, name)
            os.mkdir(own, 0o700)
            _write(own, ray.get(parcel.files))
            placed[name] = dict(config, model_dir=os.path.join(own, parcel.model_dir))
        yield placed
    finally:
        shutil.rmtree(folder, ignore_errors=True)

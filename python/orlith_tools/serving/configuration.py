"""The served configuration file: a mapping from model name to the configuration dictionary that
`orlith.sdk_new` takes, plus an optional "serving" section per model that only the server reads.

Keys never come from that file: an "aes" section names its key file as "key_file", or the key
comes from --key-file or the ORLITH_KEY variable.
"""
from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any, Dict, Mapping, Optional

from orlith_tools import keys
from orlith_tools.backends import engine_number, takes_texts
from orlith_tools.config_file import parse_config_text, read_config_text, resolve_keys
from orlith_tools.errors import ToolError

from .errors import ServingError

# Model names are path segments of every URL and of log lines.
MODEL_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}")
SERVING_SECTION = "serving"
DEFAULT_MAX_QUEUE = 1024
DEFAULT_QUEUE_DELAY_US = 500
# Engines per model unless its serving section says otherwise. On the CPU a second engine lets one
# call run while the event loop holds the interpreter lock for the next request; a GPU model keeps
# one, as each engine holds its own copy of the model in device memory.
CPU_INSTANCES = 2
GPU_INSTANCES = 1


@dataclass(frozen=True)
class ServingOptions:
    """How the server runs one model: engines made, the batcher and the queue in front of them."""
    instances: int = 1
    max_batch_size: int = 1
    max_queue_delay_us: int = DEFAULT_QUEUE_DELAY_US
    max_queue: int = DEFAULT_MAX_QUEUE

    @property
    def batching(self) -> bool:
        return self.max_batch_size > 1


_LIMITS = {"instances": (1, 256), "max_batch_size": (1, 1 << 20),
           "max_queue_delay_us": (0, 10_000_000), "max_queue": (1, 1 << 20)}


def default_instances(config: Mapping[str, Any]) -> int:
    """Engines made for a model whose serving section names no "instances"."""
    return CPU_INSTANCES if on_cpu(config) else GPU_INSTANCES


def serving_options(config: Mapping[str, Any], origin: str) -> ServingOptions:
    """The model's "serving" section, checked; defaults where it says nothing."""
    section = config.get(SERVING_SECTION)
    if section is None:
        return ServingOptions(instances=default_instances(config))
    if not isinstance(section, dict):
        raise ServingError(f"{origin}: the serving section is not a mapping")
    unknown = sorted(set(map(str, section)) - set(_LIMITS))
    if unknown:
        raise ServingError(f"{origin}: the serving section has unknown keys {unknown}; it takes "
                           f"{sorted(_LIMITS)}")
    values = {}
    for key, value in section.items():
        low, high = _LIMITS[key]
        if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high:
            raise ServingError(f"{origin}: serving {key} must be an integer from {low} to {high}")
        values[key] = value
    values.setdefault("instances", default_instances(config))
    return ServingOptions(**values)


def with_batcher(config: Mapping[str, Any], max_batch_size: int,
                 max_queue_delay_us: int) -> Dict[str, Any]:
    """config with the batcher on at these settings where its serving section leaves it to the
    caller and every node of every stage has a free first dimension (the batcher stacks and
    cuts along it); any other model is served unbatched."""
    section = dict(config.get(SERVING_SECTION) or {})
    if max_batch_size <= 1 or "max_batch_size" in section:
        return dict(config)
    for stage in config.get("graph") or ():
        for node in list(stage.get("input") or ()) + list(stage.get("output") or ()):
            shape = node.get("shape")
            if not shape or not (shape[0] is None or (isinstance(shape[0], int)
                                                     and shape[0] < 0)):
                return dict(config)
    section["max_batch_size"] = max_batch_size
    section.setdefault("max_queue_delay_us", max_queue_delay_us)
    return dict(config, **{SERVING_SECTION: section})


def on_cpu(config: Mapping[str, Any]) -> bool:
    return takes_texts(config.get("engine")) or (
        isinstance(config.get("device_id"), int) and config["device_id"] < 0)


def sets_own_threads(config: Mapping[str, Any]) -> bool:
    """Whether the configuration names its session's intra-op threads itself. Only ONNX
    Runtime's pool is sized by the server: TensorFlow's session options differ between its
    model kinds, and fastText and TensorRT have no such pool."""
    if config.get("engine") != engine_number("onnx"):
        return True
    options = (config.get("onnx") or {}).get("session_options") or {}
    return "intra_op_num_threads" in options


def thread_budget(configs: Mapping[str, Mapping[str, Any]], cores: int) -> Dict[str, int]:
    """Intra-op threads per engine for each CPU model whose configuration leaves them to the
    framework: the process's cores shared among every engine it makes, so that engines never
    fight with a pool of every core each (two such engines of one small model served half as
    fast as one thread each)."""
    engines = sum(serving_options(config, name).instances
                  for name, config in configs.items() if on_cpu(config))
    share = max(1, cores // max(1, engines))
    return {name: share for name, config in configs.items()
            if on_cpu(config) and not sets_own_threads(config)}


# onnxruntime's pool threads spin between calls: a pool of several threads for a small model's
# short calls burns cores for nothing (the 64-256-10 network, 64 rows a call: 2.0 ms of CPU with 7
# spinning threads, 70 us with 7 that sleep, 36-46 us with one).
NO_SPINNING = ("session.intra_op.allow_spinning", "0")


def spinning_off(config: Mapping[str, Any], threads: int) -> bool:
    """Whether with_threads switches the pool's spinning off: for more than one thread, unless
    the configuration names the entry itself (or holds config_entries that are no mapping, left
    as written for the library to refuse by name)."""
    options = (config.get("onnx") or {}).get("session_options") or {}
    entries = options.get("config_entries")
    return threads > 1 and (entries is None or (isinstance(entries, Mapping)
                                                and NO_SPINNING[0] not in entries))


def with_threads(config: Dict[str, Any], threads: int) -> Dict[str, Any]:
    """An ONNX configuration (as sdk_new takes it) with its session's intra-op pool of this many
    threads, and, for more than one, a pool that does not spin unless the configuration says
    otherwise."""
    onnx = dict(config.get("onnx") or {})
    options = dict(onnx.get("session_options") or {})
    options["intra_op_num_threads"] = threads
    if spinning_off(config, threads):
        key, value = NO_SPINNING
        options["config_entries"] = {key: value, **(options.get("config_entries") or {})}
    onnx["session_options"] = options
    return dict(config, onnx=onnx)


def engine_config(config: Mapping[str, Any]) -> Dict[str, Any]:
    """The configuration as sdk_new takes it: without the server's own section."""
    return {key: value for key, value in config.items() if key != SERVING_SECTION}


def read_served_models(path: str) -> Dict[str, Dict[str, Any]]:
    """The mapping model name -> configuration from a Python literal or JSON file, checked but
    with keys still unresolved (see resolve_model_keys)."""
    try:
        models = parse_config_text(read_config_text(path), path,
                                   expected="a mapping from model name to configuration")
        return check_served_models(models, path)
    except ServingError:
        raise
    except ToolError as error:
        raise ServingError(str(error)) from None


def check_served_models(models: Any, origin: str) -> Dict[str, Dict[str, Any]]:
    """models if it is a mapping from model name to configuration holding no key; origin names
    it in the error."""
    if not isinstance(models, dict) or not models:
        raise ServingError(f"{origin}: expected a mapping from model name to configuration")
    for name, config in models.items():
        if not isinstance(name, str) or not MODEL_NAME.fullmatch(name):
            raise ServingError(f"{origin}: model name {name!r} is not letters, digits, "
                               f"'_', '.', '-'")
        if not isinstance(config, dict):
            raise ServingError(f"{origin}: model {name}: the configuration is not a mapping")
        aes = config.get("aes")
        if aes is not None and not isinstance(aes, dict):
            raise ServingError(f"{origin}: model {name}: the aes section is not a mapping")
        if aes and ("key" in aes or "iv" in aes):
            # Served configurations are read by operators, deploy tools and version control, and
            # travel to remote workers as arguments: no secrets in them.
            raise ServingError(f"{origin}: model {name}: the aes section holds a key; name a "
                               f"key_file or set ${keys.KEY_ENVIRONMENT_VARIABLE} instead")
        serving_options(config, f"{origin}: model {name}")
    return models


def resolve_model_keys(models: Mapping[str, Dict[str, Any]],
                       key_file: Optional[str] = None) -> Dict[str, Dict[str, Any]]:
    """Copies of the configurations, each encrypted model's aes section given its key and IV: from
    the section's "key_file", else from key_file, else from $ORLITH_KEY."""
    resolved = {}
    for name, config in models.items():
        try:
            resolved[name] = resolve_keys(config, f"model {name}", default_key_file=key_file)
        except ToolError as error:
            raise ServingError(f"model {name}: {error}" if not str(error).startswith("model ")
                               else str(error)) from None
    return resolved


def load_served_models(path: str, key_file: Optional[str] = None) -> Dict[str, Dict[str, Any]]:
    """read_served_models and resolve_model_keys in one step."""
    return resolve_model_keys(read_served_models(path), key_file)

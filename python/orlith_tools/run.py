"""Running one stage of a configured engine from the command line, with timing."""
from __future__ import annotations

import argparse
import contextlib
import ctypes
import json
import os
import re
import time
from typing import Any, Dict, Iterator, List, Optional, Sequence

import numpy as np

import orlith

from .config_file import load_config
from .errors import ToolError

DEFAULT_LOG_LEVEL = 4


def flush_library_output() -> None:
    """The library logs through C stdio, buffered apart from sys.stdout: flushed before we print,
    its lines stay in order with ours."""
    ctypes.CDLL(None).fflush(None)


def load_input(path: str) -> Any:
    """An input from a file: an array from .npy, a list of texts (one a line) from .txt."""
    try:
        if path.endswith(".txt"):
            with open(path, "r", encoding="utf-8") as f:
                return f.read().splitlines()
        return np.load(path, allow_pickle=False)
    except OSError as error:
        raise ToolError(f"{path}: {error.strerror or error}") from None
    except (ValueError, UnicodeDecodeError) as error:
        raise ToolError(f"{path}: not a .npy array or a text file ({error})") from None


def as_array(value: Any) -> Any:
    """An output as NumPy sees it: arrays as they are, tensors through .numpy(); label lists of
    different lengths per row stay lists."""
    if hasattr(value, "numpy"):
        value = value.numpy()
    if isinstance(value, np.ndarray):
        return value
    try:
        return np.asarray(value)
    except ValueError:
        return value


def preview(value: Any) -> str:
    """One line: shape, element type and the first few elements."""
    value = as_array(value)
    if isinstance(value, np.ndarray):
        text = np.array2string(value.reshape(-1)[:8], separator=", ", max_line_width=10_000,
                               threshold=8, formatter={"float_kind": lambda x: f"{x:.6g}"})
        more = " ..." if value.size > 8 else ""
        return f"shape {tuple(value.shape)}  {value.dtype}  {text}{more}"
    text = json.dumps(value)
    return f"list of {len(value)} (rows of different lengths)  {text[:120]}" + (
        " ..." if len(text) > 120 else "")


def output_names(config: Dict[str, Any], stage: int) -> List[str]:
    """The configured output node names of a stage ([] when the graph section does not say)."""
    try:
        return [str(node["node"]) for node in list(config["graph"])[stage]["output"]]
    except (KeyError, IndexError, TypeError):
        return []


def input_count(config: Dict[str, Any], stage: int) -> Optional[int]:
    """The configured number of inputs of a stage, or None when the graph section does not say."""
    try:
        return len(list(list(config["graph"])[stage]["input"]))
    except (KeyError, IndexError, TypeError):
        return None


def save_outputs(folder: str, names: Sequence[str], values: Sequence[Any]) -> List[str]:
    """Writes each output as <name>.npy (.json for rows of different lengths); returns the paths."""
    os.makedirs(folder, exist_ok=True)
    written = []
    for index, value in enumerate(values):
        name = names[index] if index < len(names) else f"output{index}"
        base = os.path.join(folder, re.sub(r"[^A-Za-z0-9_.-]", "_", name) or f"output{index}")
        value = as_array(value)
        if isinstance(value, np.ndarray) and value.dtype != object:
            np.save(base + ".npy", value, allow_pickle=False)
            written.append(base + ".npy")
        else:
            with open(base + ".json", "w", encoding="utf-8") as f:
                json.dump(value.tolist() if isinstance(value, np.ndarray) else value, f)
            written.append(base + ".json")
    return written


def percentile(sorted_values: Sequence[float], fraction: float) -> float:
    """The nearest-rank percentile of values already sorted."""
    rank = max(1, int(np.ceil(fraction * len(sorted_values))))
    return sorted_values[rank - 1]


@contextlib.contextmanager
def engine(config: Dict[str, Any], origin: str) -> Iterator[int]:
    """An engine made from config, deleted on leaving."""
    try:
        handle = orlith.sdk_new(config)
    except Exception as error:  # the module raises what the configuration's parsing raised
        raise ToolError(f"{origin}: no engine: {type(error).__name__}: {error}") from None
    finally:
        flush_library_output()
    if not handle:
        raise ToolError(f"{origin}: no engine was created (the library's lines above say why)")
    try:
        yield handle
    finally:
        orlith.sdk_delete(handle)


def _run(args: argparse.Namespace) -> int:
    config = load_config(args.config)
    if args.log_level is not None:
        config["log_level"] = args.log_level
    else:
        config.setdefault("log_level", DEFAULT_LOG_LEVEL)
    inputs = [load_input(path) for path in args.input]
    expected = input_count(config, args.stage)
    if expected is not None and expected != len(inputs):
        raise ToolError(f"stage {args.stage} takes {expected} inputs, {len(inputs)} given")
    with engine(config, args.config) as handle:
        status, result = orlith.sdk_process(handle, args.stage, *inputs)
        flush_library_output()
        if status != 0:
            raise ToolError(f"stage {args.stage} failed with status {status}")
        values = list(result) if isinstance(result, (list, tuple)) else [result]
        names = output_names(config, args.stage)
        for index, value in enumerate(values):
            name = names[index] if index < len(names) else f"output {index}"
            print(f"{name}: {preview(value)}")
        if args.save:
            for path in save_outputs(args.save, names, values):
                print(f"saved {path}")
        if args.repeat:
            times = []
            for _ in range(args.repeat):
                start = time.perf_counter()
                status, _ = orlith.sdk_process(handle, args.stage, *inputs)
                times.append(time.perf_counter() - start)
                if status != 0:
                    raise ToolError(f"stage {args.stage} failed with status {status} on repeat")
            times.sort()
            print(f"latency over {len(times)} calls: p50 {percentile(times, 0.5) * 1e3:.3f} ms, "
                  f"p99 {percentile(times, 0.99) * 1e3:.3f} ms")
    return 0


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive count: {text!r}")
    return value


def add_parser(subparsers: "argparse._SubParsersAction[Any]") -> None:
    """Registers run."""
    sub = subparsers.add_parser(
        "run", help="create an engine from a configuration file and run one stage",
        description="Creates the engine that CONFIG describes (a JSON or Python-literal file "
                    "holding the configuration dictionary; its aes section may name a key_file), "
                    "runs one stage on the inputs and prints each output's shape, type and "
                    "first values.")
    sub.add_argument("config", metavar="CONFIG", help="the configuration file")
    sub.add_argument("--stage", type=int, default=0, metavar="N", help="the stage (default 0)")
    sub.add_argument("--input", action="append", default=[], metavar="FILE",
                     help="one input in stage order, .npy (an array) or .txt (texts, one a "
                          "line); repeat for each input")
    sub.add_argument("--repeat", type=_positive, metavar="R",
                     help="run the stage R more times and print p50/p99 latency")
    sub.add_argument("--save", metavar="DIR", help="save the outputs as .npy files in DIR")
    sub.add_argument("--log-level", type=int, metavar="L",
                     help=f"library log level (default: the configuration's, else "
                          f"{DEFAULT_LOG_LEVEL}, warnings and errors)")
    sub.set_defaults(func=_run)

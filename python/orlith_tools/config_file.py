"""Configuration files: the configuration dictionary of an engine, kept in a file.

A file holds one dictionary, as JSON or as a Python literal (read with ast.literal_eval, so it is
data and never runs). Its "aes" section may name a key file as "key_file" in place of "key" and
"iv"; the key file format is that of orlith_tools.keys. A switched-on "aes" section with neither
takes the key from $ORLITH_KEY. Paths are taken as given, relative to the working directory.
"""
from __future__ import annotations

import ast
import json
import os
import stat
from typing import Any, Dict, Optional

from . import keys
from .errors import ToolError

MAX_CONFIG_SIZE = 16 << 20


def parse_config_text(text: str, origin: str,
                      expected: str = "a configuration dictionary") -> Dict[str, Any]:
    """The dictionary a JSON or Python-literal text holds; origin names it in errors, expected
    says what it should hold."""
    try:
        value = json.loads(text)
    except ValueError:
        try:
            value = ast.literal_eval(text)
        except (SyntaxError, ValueError, TypeError, MemoryError, RecursionError) as error:
            detail = (error.msg if isinstance(error, SyntaxError)
                      else "it holds more than literal values" if isinstance(error, ValueError)
                      else type(error).__name__)
            raise ToolError(f"{origin}: neither JSON nor a Python literal ({detail})") from None
    if not isinstance(value, dict):
        raise ToolError(f"{origin}: holds a {type(value).__name__}, not {expected}")
    return value


def aes_switched_on(section: Dict[str, Any]) -> bool:
    # As the library reads it: "enable", when present, wins over "use".
    flag = section.get("enable", section.get("use", 0))
    try:
        return int(flag) != 0
    except (TypeError, ValueError):
        return False


def resolve_keys(config: Dict[str, Any], origin: str = "configuration",
                 default_key_file: Optional[str] = None) -> Dict[str, Any]:
    """The configuration with its "aes" key file replaced by the key and IV; a switched-on section
    with no key takes default_key_file, else $ORLITH_KEY.

    The given dictionary is not changed.
    """
    section = config.get("aes")
    if not isinstance(section, dict):
        return config
    resolved = dict(section)
    if "key_file" not in resolved and default_key_file is not None and aes_switched_on(resolved) \
            and "key" not in resolved and "iv" not in resolved:
        resolved["key_file"] = default_key_file
    if "key_file" in resolved:
        if "key" in resolved or "iv" in resolved:
            raise ToolError(f"{origin}: the aes section gives both key_file and key/iv")
        key_file = resolved.pop("key_file")
        if not isinstance(key_file, str):
            raise ToolError(f"{origin}: aes key_file must be a path")
        try:
            resolved["key"], resolved["iv"] = keys.read_key_file(key_file)
        except OSError as error:
            raise ToolError(f"{key_file}: {error.strerror}") from None
        except keys.KeyFileError as error:
            raise ToolError(str(error)) from None
    elif aes_switched_on(resolved) and "key" not in resolved and "iv" not in resolved:
        found = keys.key_from_environment()
        if found is None:
            raise ToolError(f"{origin}: the aes section is on but has no key: give key_file, "
                            f"or set ${keys.KEY_ENVIRONMENT_VARIABLE}")
        resolved["key"], resolved["iv"] = found
    return dict(config, aes=resolved)


def read_config_text(path: str) -> str:
    """The text of a configuration file, refused when it is no text or too large. A regular file
    or a pipe (`orlith run <(...)`) is read, at most one byte past the size limit, so a device
    such as /dev/zero is refused rather than read without end."""
    try:
        with open(path, "rb") as f:
            mode = os.fstat(f.fileno()).st_mode
            if not (stat.S_ISREG(mode) or stat.S_ISFIFO(mode)):
                raise ToolError(f"{path}: not a regular file")
            data = f.read(MAX_CONFIG_SIZE + 1)
    except OSError as error:
        raise ToolError(f"{path}: {error.strerror}") from None
    if len(data) > MAX_CONFIG_SIZE:
        raise ToolError(f"{path}: too large for a configuration file")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise ToolError(f"{path}: not a text file") from None


def load_config(path: str) -> Dict[str, Any]:
    """The configuration dictionary in the file at path, its key file resolved."""
    return resolve_keys(parse_config_text(read_config_text(path), path), path)

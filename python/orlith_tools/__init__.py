"""Tools around the orlith runtime: the `orlith` command, model inspection and serving.

Everything here uses only the public functions of the `orlith` extension module. Engine is the
engine as one object: made from a configuration dictionary or file, run with tensors by name.
"""
from .engine import Engine, EngineError, Node

__all__ = ["Engine", "EngineError", "Node"]

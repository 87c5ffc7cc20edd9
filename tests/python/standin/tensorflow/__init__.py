"""A stand-in `tensorflow` package for version branches that no installable release reaches.

It is put in front of sys.path in a subprocess only. STANDIN_TF_VERSION is the version text it
reports. With STANDIN_TF_LAZY=1 the 1.x API is reachable only through module attribute access
(a module __getattr__), not through the module's namespace dictionary, as on releases that build
their namespace lazily. Every call of interest is appended to `events`, which the test prints.

The "graph" it runs is tiny: a frozen-graph file holds b"scale=<k>", and the graph maps the
tensor "x:0" to "y:0" = x * k.
"""
import ctypes
import os
import sys
import types

import numpy as np

__version__ = os.environ.get("STANDIN_TF_VERSION", "1.14.0")
events = []
# What the GPU runtime would see when it starts with the package (os.putenv bypasses os.environ).
_getenv = ctypes.CDLL(None).getenv
_getenv.restype = ctypes.c_char_p
visible_devices_at_import = _getenv(b"CUDA_VISIBLE_DEVICES")


class _Tensor:
    def __init__(self, graph, name):
        self.graph, self.name = graph, name


def _make_api(origin):
    """The 1.x session API, each piece recording that it came from `origin`."""
    api = {}
    default_graphs = []

    class Graph:
        def __init__(self):
            self.scale = None
            events.append(f"{origin}:Graph")

        def get_tensor_by_name(self, name):
            if self.scale is None or name not in ("x:0", "y:0"):
                raise KeyError(f"The name '{name}' refers to a tensor which does not exist.")
            return _Tensor(self, name)

        def as_default(self):
            graph = self

            class _Scope:
                def __enter__(self):
                    default_graphs.append(graph)
                    events.append(f"{origin}:enter")
                    return graph

                def __exit__(self, *exc):
                    default_graphs.pop()
                    events.append(f"{origin}:exit")
                    return False

            return _Scope()

    global_graph = Graph()

    def get_default_graph():
        return default_graphs[-1] if default_graphs else global_graph

    class ConfigProto:
        def __init__(self, **options):
            self.options = options

    class Session:
        def __init__(self, config=None):
            self.graph = get_default_graph()
            events.append(f"{origin}:Session")

        def run(self, fetches, feeds):
            values = {tensor.name: value for tensor, value in feeds.items()}
            x = np.asarray(values["x:0"])
            return tuple(x * self.graph.scale if t.name == "y:0" else x for t in fetches)

        def close(self):
            events.append(f"{origin}:close")

    class GraphDef:
        def ParseFromString(self, data):
            key, _, value = data.partition(b"=")
            if key != b"scale":
                raise ValueError("not a stand-in graph")
            self.scale = float(value)

    def import_graph_def(graph_def, name=None):
        get_default_graph().scale = graph_def.scale

    def reset_default_graph():
        events.append(f"{origin}:reset")

    api.update(Graph=Graph, ConfigProto=ConfigProto, Session=Session, GraphDef=GraphDef,
               import_graph_def=import_graph_def, get_default_graph=get_default_graph,
               reset_default_graph=reset_default_graph)
    return api


_top_api = _make_api("top")

if os.environ.get("STANDIN_TF_LAZY") == "1":
    def __getattr__(name):
        try:
            return _top_api[name]
        except KeyError:
            raise AttributeError(name) from None
else:
    globals().update(_top_api)

compat = types.ModuleType("tensorflow.compat")
compat.v1 = types.ModuleType("tensorflow.compat.v1")
compat.v1.__dict__.update(_make_api("compat.v1"))


# The 2.x pieces that the signature engine uses: constants and a saved model whose one signature
# returns a bare array instead of a dict.
def constant(value, dtype=None):
    events.append(f"constant:{dtype}")
    return np.asarray(value, dtype=dtype)


int32, int64, float32 = "int32", "int64", "float32"


class _SavedModel:
    def __init__(self):
        self.signatures = {"serving_default": lambda **feeds: feeds["x"] * 2}


saved_model = types.ModuleType("tensorflow.saved_model")
saved_model.load = lambda export_dir, tags=None: _SavedModel()
sys.modules["tensorflow.saved_model"] = saved_model
events.clear()  # what the import itself built is not of interest

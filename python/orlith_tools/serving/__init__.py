"""Serves orlith engines over the Open Inference Protocol (the "v2" protocol of Triton, KServe and
MLServer): its REST binding with FastAPI and uvicorn, its gRPC binding with grpcio, both over one
model layer: `orlith serve CONFIG [--host H] [--port P] [--grpc-port P]`.

CONFIG is a Python literal or JSON file holding a mapping from model name to a configuration
dictionary as `orlith.sdk_new` takes it, with an optional "serving" section per model (engine
instances, the batcher, the queue). Model names and stages map onto the protocol's paths
(`/v2/models/{name}/versions/{stage}/infer`) and onto `tritonclient`'s `model_version`.

The modules: configuration (the served file), tensors and rest_codec (the protocol's tensors and
REST messages), scheduler and model (engines, queue, batcher, repository), dataplane (the steps
every inference request takes, whatever its binding), metrics, extensions (statistics and
configuration), rest, grpc_binding, http_limits and memory_budget (what holds under hostile
load), command.
"""
from orlith_tools.datatypes import numpy_type

from .command import DEFAULT_HOST, DEFAULT_PORT, add_arguments, add_parser, main, serve_command
from .configuration import ServingOptions, check_served_models, load_served_models, \
    read_served_models, resolve_model_keys, serving_options, with_batcher
from .errors import RequestError, ServingError
from .metrics import ServingMetrics
from .model import ModelRepository, ServedModel
from .rest import DEFAULT_MAX_MEMORY_BYTES, DEFAULT_MAX_REQUEST_BYTES, create_app
from .rest_codec import HEADER_LENGTH

__all__ = ["DEFAULT_HOST", "DEFAULT_MAX_MEMORY_BYTES", "DEFAULT_MAX_REQUEST_BYTES",
           "DEFAULT_PORT", "HEADER_LENGTH", "ModelRepository", "RequestError", "ServedModel",
           "ServingError", "ServingMetrics", "ServingOptions", "add_arguments", "add_parser",
           "check_served_models", "create_app", "load_served_models", "main", "numpy_type",
           "read_served_models", "resolve_model_keys", "serve_command", "serving_options",
           "with_batcher"]

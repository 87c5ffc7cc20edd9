"""The statistics and configuration extensions of the protocol, in the shapes Triton gives them
(its performance tools and clients read them): per model and version the requests that succeeded
and failed, time queued and in engine calls, calls per batch size; and a model's configuration
as Triton's ModelConfig describes one."""
from __future__ import annotations

from typing import Any, Dict, Optional

from .configuration import default_instances
from .errors import RequestError
from .model import ModelRepository, ServedModel
from .tensors import TensorInfo

# The protocol's extensions this server speaks, on both bindings.
EXTENSIONS = ["binary_tensor_data", "model_repository", "metrics", "statistics",
              "model_configuration"]


def model_statistics(repository: ModelRepository, name: str = "",
                     version: str = "") -> Dict[str, Any]:
    """{"model_stats": [...]}: of every loaded model (name empty) or of one, of every version
    (version empty) or of one."""
    metrics = repository.metrics
    if metrics is None:
        raise RequestError("this server keeps no statistics", 404)
    stage: Optional[int] = None
    if name:
        model = repository.model(name)
        if version:
            stage = model.stage_of(version)
    elif version:
        raise RequestError("a version needs a model name")
    served = [(model_name, number) for model_name, model in repository.items()
              for number in range(len(model.stages))
              if (not name or model_name == name) and (stage is None or number == stage)]

    def wanted(model_name: str, number: int) -> bool:
        return ((not name or model_name == name) and (stage is None or number == stage)
                and model_name in repository.models)

    return {"model_stats": metrics.statistics(wanted, served)}


def _tensor_config(info: TensorInfo, batched: bool) -> Dict[str, Any]:
    dims = list(info.shape) if info.shape is not None else [-1]
    if batched:
        dims = dims[1:]  # Triton leaves the batch dimension out when batching is on
    data_type = "TYPE_STRING" if info.datatype == "BYTES" else f"TYPE_{info.datatype}"
    return {"name": info.name, "data_type": data_type, "dims": dims}


def model_configuration(model: ServedModel, stage: int) -> Dict[str, Any]:
    """The model's configuration for one stage (its version) as Triton writes a ModelConfig."""
    options = model.options
    batched = options.batching
    on_cpu = default_instances(model.config) > 1
    described = model.stages[stage]
    config: Dict[str, Any] = {
        "name": model.name, "platform": model.metadata(str(stage))["platform"],
        "backend": "orlith", "max_batch_size": options.max_batch_size if batched else 0,
        "version_policy": {"specific": {"versions": [stage]}},
        "input": [_tensor_config(info, batched) for info in described.inputs],
        "output": [_tensor_config(info, batched) for info in described.outputs],
        "instance_group": [{"name": f"{model.name}_0", "count": options.instances,
                            "kind": "KIND_CPU" if on_cpu else "KIND_GPU"}],
    }
    if batched:
        config["dynamic_batching"] = {
            "max_queue_delay_microseconds": options.max_queue_delay_us,
            "default_queue_policy": {"max_queue_size": options.max_queue}}
    return config

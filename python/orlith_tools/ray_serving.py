"""orlith on Ray: the `orlith serve` application as a Ray Serve deployment with a replica count, and
batch scoring of a Ray Data dataset with `map_batches`, one engine per actor.

Install with the extra: `pip install .[ray]`. Ray is imported only when these functions run.

Configurations travel to replicas and actors as arguments, so they hold no key: an encrypted
model's aes section is {"use": 1} (the key then comes from $ORLITH_KEY in the workers'
environment, see key_runtime_env) or {"use": 1, "key_file": path} (a key file present on every
node). Model files are read by each replica or actor from its node's file system, still encrypted,
and decrypted in memory by the engine.
"""
import os
from typing import Any, Dict, List, Mapping, Optional, Sequence, Union

import numpy as np

from orlith_tools import keys, serving


def key_runtime_env(key_file: Optional[str] = None,
                    runtime_env: Optional[Mapping[str, Any]] = None) -> Dict[str, Any]:
    """runtime_env (a Ray runtime environment) extended so that workers find the key in
    $ORLITH_KEY: the key of key_file, else that of this process's $ORLITH_KEY. Give the result to
    ray.init, to serve_application or to score_dataset."""
    key, iv = keys.load_key(key_file)
    env = dict(runtime_env or {})
    env["env_vars"] = dict(env.get("env_vars") or {})
    env["env_vars"][keys.KEY_ENVIRONMENT_VARIABLE] = keys.format_key_file(key, iv).replace("\n", "")
    return env


def _served_models(models: Union[str, "os.PathLike[str]", Mapping[str, Dict[str, Any]]]) -> Dict[str, Dict[str, Any]]:
    if isinstance(models, (str, os.PathLike)):
        return serving.read_served_models(os.fspath(models))
    return serving.check_served_models(dict(models), "models")


def _deployment_class() -> Any:
    from ray import serve

    @serve.ingress()
    class OrlithDeployment:
        """One replica: its own engines, made from files it reads once, behind the same FastAPI
        application as `orlith serve`."""

        def __init__(self, models: Dict[str, Dict[str, Any]], key_file: Optional[str],
                     max_request_bytes: int) -> None:
            self.repository = serving.ModelRepository(serving.resolve_model_keys(models, key_file))
            self.max_request_bytes = max_request_bytes

        def __serve_build_asgi_app__(self) -> Any:
            return serving.create_app(self.repository, self.max_request_bytes)

        def replica_report(self) -> Dict[str, Any]:
            """Which process answers, and its engine handles (for tests and operators)."""
            return {"pid": os.getpid(),
                    "handles": {name: m.handle for name, m in self.repository.models.items()}}

        def __del__(self) -> None:
            self.repository.close()

    return OrlithDeployment


def serve_application(models: Union[str, "os.PathLike[str]", Mapping[str, Dict[str, Any]]], *,
                      num_replicas: int = 2, key_file: Optional[str] = None,
                      runtime_env: Optional[Mapping[str, Any]] = None,
                      ray_actor_options: Optional[Mapping[str, Any]] = None,
                      max_request_bytes: int = serving.DEFAULT_MAX_REQUEST_BYTES,
                      name: str = "orlith") -> Any:
    """A Ray Serve application (for serve.run) of the models of a configuration file or mapping,
    with num_replicas replicas, each with one engine per model. key_file, when given, must exist at
    that path on every node; runtime_env (for example key_runtime_env()) reaches every replica."""
    from ray import serve

    options = dict(ray_actor_options or {})
    if runtime_env is not None:
        options["runtime_env"] = dict(runtime_env)
    settings: Dict[str, Any] = {"name": name, "num_replicas": num_replicas}
    if options:
        settings["ray_actor_options"] = options
    deployment = serve.deployment(_deployment_class(), **settings)
    return deployment.bind(_served_models(models), key_file, max_request_bytes)


class EngineScorer:
    """For Dataset.map_batches: each actor makes one engine and runs one stage over batches of
    columns; the batch comes back with one column added per output of the stage."""

    def __init__(self, config: Dict[str, Any], input_columns: Sequence[str], stage: int = 0,
                 output_columns: Optional[Sequence[str]] = None,
                 key_file: Optional[str] = None) -> None:
        checked = serving.check_served_models({"model": config}, "score_dataset")
        resolved = serving.resolve_model_keys(checked, key_file)["model"]
        self.model = serving.ServedModel.create("model", resolved)
        if not 0 <= stage < len(self.model.stages):
            raise ValueError(f"stage {stage} outside the model's {len(self.model.stages)} stages")
        self.stage = stage
        described = self.model.stages[stage]
        self.input_columns = list(input_columns)
        if len(self.input_columns) != len(described.inputs):
            raise ValueError(f"{len(self.input_columns)} input columns for the "
                             f"{len(described.inputs)} inputs of stage {stage}")
        self.input_types = [serving.numpy_type(info.datatype) for info in described.inputs]
        self.output_columns = list(output_columns or [info.name for info in described.outputs])
        if len(self.output_columns) != len(described.outputs):
            raise ValueError(f"{len(self.output_columns)} output columns for the "
                             f"{len(described.outputs)} outputs of stage {stage}")

    def __call__(self, batch: Dict[str, np.ndarray]) -> Dict[str, np.ndarray]:
        inputs: List[Any] = []
        for column, want in zip(self.input_columns, self.input_types):
            values = batch[column]
            if want is not None and values.dtype != want:
                if want.kind in "iu" and values.dtype.kind in "iu" and values.size:
                    # A narrowing cast wraps silently: refuse what does not fit, as HTTP does.
                    limits = np.iinfo(want)
                    if values.min() < limits.min or values.max() > limits.max:
                        raise ValueError(f"column {column}: a value is out of range for {want}")
                # Columns often come as float64 or int64; a narrowing of the same kind is what a
                # caller of the engine would do by hand, anything else stays an error.
                values = values.astype(want, casting="same_kind")
            inputs.append(values)
        try:
            outputs = self.model.run(self.stage, inputs)
        except serving.RequestError as error:
            raise RuntimeError(str(error)) from None
        scored = dict(batch)
        scored.update(zip(self.output_columns, outputs))
        return scored

    def __del__(self) -> None:
        model = getattr(self, "model", None)
        if model is not None:
            model.delete()


def score_dataset(dataset: Any, config: Dict[str, Any], input_columns: Sequence[str], *, stage: int = 0,
                  output_columns: Optional[Sequence[str]] = None, key_file: Optional[str] = None,
                  concurrency: int = 2, batch_size: int = 4096, num_cpus: float = 1,
                  runtime_env: Optional[Mapping[str, Any]] = None) -> Any:
    """dataset with the outputs of one stage added as columns (named after the stage's outputs, or
    output_columns), computed by `concurrency` actors that each hold one engine."""
    serving.check_served_models({"model": config}, "score_dataset")
    remote_args: Dict[str, Any] = {"num_cpus": num_cpus}
    if runtime_env is not None:
        remote_args["runtime_env"] = dict(runtime_env)
    return dataset.map_batches(
        EngineScorer, fn_constructor_kwargs={"config": config, "input_columns": list(input_columns),
                                             "stage": stage, "output_columns": output_columns,
                                             "key_file": key_file},
        batch_size=batch_size, batch_format="numpy", concurrency=concurrency, **remote_args)

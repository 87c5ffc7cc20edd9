"""A benchmark model on NVIDIA Triton Inference Server, through PyTriton (its Python binding,
which ships the server): onnxruntime called from the bound inference function, with Triton's
dynamic batcher set as orlith's batcher is (max batch size, queue delay) or off, one or more model
instances, REST and gRPC on 127.0.0.1.

    python triton_server.py MODEL.onnx NAME HTTP_PORT GRPC_PORT METRICS_PORT THREADS MAX_BATCH
                            DELAY_US [INSTANCES]

NAME is the model's name on the server. THREADS is onnxruntime's intra-op thread count, 0 for its
default. DELAY_US "off" leaves the dynamic batcher out: every request is then run alone, up to
MAX_BATCH rows. INSTANCES (default 1) is Triton's instance count, one onnxruntime session per
instance, each with a bound function of its own. The inputs and outputs are the model's own, the
first dimension of each the batch. The server process that PyTriton starts needs this
interpreter's library folder on LD_LIBRARY_PATH (the benchmark sets it).
"""
import sys

import numpy as np
import onnxruntime as ort
from pytriton.decorators import batch
from pytriton.model_config import DynamicBatcher, ModelConfig, Tensor
from pytriton.triton import Triton, TritonConfig

DTYPES = {"tensor(float)": np.float32, "tensor(int64)": np.int64, "tensor(int32)": np.int32}


def tensors(nodes):
    """Triton's view of the model's inputs or outputs: the batch dimension left out, every other
    free one -1."""
    return [Tensor(name=node.name, dtype=DTYPES[node.type],
                   shape=tuple(d if isinstance(d, int) else -1 for d in node.shape[1:]))
            for node in nodes]


def inference_function(path, threads):
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    names = [output.name for output in session.get_outputs()]

    @batch
    def infer(**inputs):
        return dict(zip(names, session.run(None, inputs)))

    return session, infer


def main():
    path, name, http_port, grpc_port, metrics_port, threads, max_batch, delay_us = sys.argv[1:9]
    instances = int(sys.argv[9]) if len(sys.argv) > 9 else 1
    made = [inference_function(path, int(threads)) for _ in range(instances)]
    session = made[0][0]
    config = TritonConfig(http_address="127.0.0.1", http_port=int(http_port),
                          grpc_address="127.0.0.1", grpc_port=int(grpc_port),
                          metrics_address="127.0.0.1", metrics_port=int(metrics_port),
                          log_verbose=0)
    batcher = None if delay_us == "off" else DynamicBatcher(
        max_queue_delay_microseconds=int(delay_us))
    model_config = ModelConfig(max_batch_size=int(max_batch), batcher=batcher)
    with Triton(config=config) as triton:
        triton.bind(model_name=name, infer_func=[infer for _, infer in made],
                    inputs=tensors(session.get_inputs()), outputs=tensors(session.get_outputs()),
                    config=model_config, strict=False)
        triton.serve()


if __name__ == "__main__":
    main()

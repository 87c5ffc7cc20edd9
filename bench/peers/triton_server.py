"""The benchmark's model on NVIDIA Triton Inference Server, through PyTriton (its Python
binding, which ships the server): onnxruntime called from the bound inference function, with
Triton's dynamic batcher set as orlith's batcher is (max batch size, queue delay), one model
instance, REST and gRPC on 127.0.0.1.

    python triton_server.py MODEL.onnx HTTP_PORT GRPC_PORT METRICS_PORT THREADS MAX_BATCH DELAY_US

THREADS is onnxruntime's intra-op thread count, 0 for its default. The server process that
PyTriton starts needs this interpreter's library folder on LD_LIBRARY_PATH (the benchmark sets
it).
"""
import sys

import numpy as np
import onnxruntime as ort
from pytriton.decorators import batch
from pytriton.model_config import DynamicBatcher, ModelConfig, Tensor
from pytriton.triton import Triton, TritonConfig


def main():
    path, http_port, grpc_port, metrics_port, threads, max_batch, delay_us = sys.argv[1:8]
    options = ort.SessionOptions()
    options.intra_op_num_threads = int(threads)
    session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    width = session.get_inputs()[0].shape[1]
    classes = session.get_outputs()[0].shape[1]

    @batch
    def infer(x):
        return {"y": session.run(None, {"x": x})[0]}

    config = TritonConfig(http_address="127.0.0.1", http_port=int(http_port),
                          grpc_address="127.0.0.1", grpc_port=int(grpc_port),
                          metrics_address="127.0.0.1", metrics_port=int(metrics_port),
                          log_verbose=0)
    model_config = ModelConfig(max_batch_size=int(max_batch), batcher=DynamicBatcher(
        max_queue_delay_microseconds=int(delay_us)))
    with Triton(config=config) as triton:
        triton.bind(model_name="mlp", infer_func=infer,
                    inputs=[Tensor(name="x", dtype=np.float32, shape=(width,))],
                    outputs=[Tensor(name="y", dtype=np.float32, shape=(classes,))],
                    config=model_config, strict=False)
        triton.serve()


if __name__ == "__main__":
    main()

"""The benchmark's model on KServe's model server, as a KServe user writes a custom predictor:
onnxruntime called from `Model.predict`, REST and gRPC, the request log off.

KServe's servers bind every interface (0.0.0.0, [::]) with no option to choose; this launcher
narrows both to the loopback address, as every load run here must stay on the machine.

    python kserve_server.py MODEL.onnx HTTP_PORT GRPC_PORT THREADS [WORKERS]

THREADS is onnxruntime's intra-op thread count, 0 for its default; WORKERS is KServe's own
`workers` setting (server processes, default 1).
"""
import logging
import sys

import grpc.aio
import onnxruntime as ort
import uvicorn
from kserve import InferOutput, InferRequest, InferResponse, Model, ModelServer
from kserve import logging as kserve_logging
from kserve.utils.utils import generate_uuid


class OnnxModel(Model):
    def __init__(self, name, path, threads):
        super().__init__(name)
        self.path, self.threads = path, threads
        self._open()

    def _open(self):
        options = ort.SessionOptions()
        options.intra_op_num_threads = self.threads
        self.session = ort.InferenceSession(self.path, options,
                                            providers=["CPUExecutionProvider"])
        self.input_names = [i.name for i in self.session.get_inputs()]
        self.output_names = [o.name for o in self.session.get_outputs()]
        self.ready = True

    # With several workers KServe sends the model to each worker process: the session is made
    # again there, as a session cannot be pickled.
    def __getstate__(self):
        return {key: value for key, value in self.__dict__.items() if key != "session"}

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._open()

    def predict(self, payload: InferRequest, headers=None, response_headers=None):
        feeds = {tensor.name: tensor.as_numpy() for tensor in payload.inputs}
        results = self.session.run(None, feeds)
        outputs = []
        for name, value in zip(self.output_names, results):
            output = InferOutput(name=name, shape=list(value.shape), datatype="FP32")
            output.set_data_from_numpy(value, binary_data=False)
            outputs.append(output)
        # Binary answers as the request asks for them: KServe re-encodes at to_rest().
        return InferResponse(response_id=payload.id or generate_uuid(), model_name=self.name,
                             infer_outputs=outputs, use_binary_outputs=payload.use_binary_outputs,
                             requested_outputs=payload.request_outputs)


def quiet_request_logs():
    for name in ("uvicorn.access", "kserve.trace"):
        logging.getLogger(name).disabled = True


def quiet_workers():
    """KServe's REST workers configure logging afresh when they start: the request logs are
    turned off after that, as in the one-process server. This module is imported in every
    spawned worker, so the hook is in place there."""
    configure = kserve_logging.configure_logging

    def configure_quietly(*arguments, **options):
        configure(*arguments, **options)
        quiet_request_logs()

    kserve_logging.configure_logging = configure_quietly


quiet_workers()


def listen_on_loopback():
    config_init = uvicorn.Config.__init__

    def loopback_config(self, app, **options):
        config_init(self, app, **{**options, "host": "127.0.0.1"})

    uvicorn.Config.__init__ = loopback_config
    server_class = type(grpc.aio.server())
    add_port = server_class.add_insecure_port

    def loopback_port(self, address):
        return add_port(self, "127.0.0.1:" + address.rsplit(":", 1)[1])

    server_class.add_insecure_port = loopback_port


if __name__ == "__main__":
    listen_on_loopback()
    path, http_port, grpc_port, threads = sys.argv[1], *map(int, sys.argv[2:5])
    workers = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    model = OnnxModel("mlp", path, threads)
    server = ModelServer(http_port=http_port, grpc_port=grpc_port, enable_grpc=True,
                         enable_latency_logging=False, workers=workers)
    quiet_request_logs()
    server.start([model])

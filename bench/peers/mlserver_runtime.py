"""The benchmark's model on MLServer, which has no ONNX runtime of its own: a custom runtime
calling onnxruntime, as MLServer's documentation has users write one. The model settings give
the model file as "uri" and onnxruntime's intra-op threads as "extra" "intra_op_num_threads"
(0: its default); MLServer's adaptive batching, where it is switched on, merges requests
before they reach `predict`."""
import onnxruntime as ort
from mlserver import MLModel
from mlserver.codecs import NumpyCodec
from mlserver.types import InferenceRequest, InferenceResponse


class OnnxRuntime(MLModel):
    async def load(self) -> bool:
        options = ort.SessionOptions()
        options.intra_op_num_threads = self.settings.parameters.extra.get("intra_op_num_threads", 0)
        self.session = ort.InferenceSession(self.settings.parameters.uri, options,
                                            providers=["CPUExecutionProvider"])
        self.output_names = [o.name for o in self.session.get_outputs()]
        return True

    async def predict(self, payload: InferenceRequest) -> InferenceResponse:
        feeds = {tensor.name: NumpyCodec.decode_input(tensor) for tensor in payload.inputs}
        results = self.session.run(None, feeds)
        return InferenceResponse(
            model_name=self.name, id=payload.id,
            outputs=[NumpyCodec.encode_output(name, value)
                     for name, value in zip(self.output_names, results)])

"""Runs in MLServer's own environment: MLServer's protocol types (`mlserver.types`), its codecs
and its gRPC messages and converters against a running `orlith serve` with the models "add"
(c = a + b, FP32 [N, 3]) and "staged" (stage 1: y = x * x, z = x + x, INT64 [N]).

    python mlserver_check.py HTTP_ADDRESS GRPC_ADDRESS

Every JSON answer is parsed by MLServer's pydantic type in strict mode and must survive a round
trip through it unchanged (nothing unknown, nothing coerced). Prints one JSON document of what
was read, per part; a part that an MLServer type refuses holds {"refused": its traceback}
instead. The repository calls come last: they unload and load "add" again.
"""
import json
import sys
import traceback
import urllib.error
import urllib.request

import grpc
import numpy as np
from mlserver import types
from mlserver.codecs import NumpyCodec
from mlserver.grpc import dataplane_pb2 as pb
from mlserver.grpc.converters import (ModelInferRequestConverter, ModelInferResponseConverter,
                                      ModelMetadataResponseConverter,
                                      ServerMetadataResponseConverter)
from mlserver.grpc.dataplane_pb2_grpc import GRPCInferenceServiceStub

A = np.arange(6, dtype=np.float32).reshape(2, 3)
B = np.full((2, 3), 0.5, np.float32)


class Http:
    def __init__(self, address):
        self.base = f"http://{address}"

    def call(self, path, body=None):
        """(status, body bytes) of a GET, or of a POST when body is given."""
        request = urllib.request.Request(self.base + path, data=body, method=(
            "GET" if body is None else "POST"), headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as refused:
            return refused.code, refused.read()


def strict(model, answer, status=200):
    got, body = answer
    assert got == status, (model.__name__, got, body)
    parsed = model.model_validate_json(body, strict=True)
    # Fields the server left out stay out, but a null it sent must come back as a null.
    assert json.loads(parsed.model_dump_json(exclude_none=False)) == json.loads(body), \
        (model.__name__, body)
    return parsed


def add_request(**options):
    return types.InferenceRequest(inputs=[NumpyCodec.encode_input("a", A),
                                          NumpyCodec.encode_input("b", B)], **options)


def outputs_of(response):
    return {o.name: {"datatype": o.datatype, "shape": o.shape,
                     "data": NumpyCodec.decode_output(o).tolist()} for o in response.outputs}


def rest(http):
    seen = {"health": {path: [http.call(path)[0], json.loads(http.call(path)[1] or b"null")]
                       for path in ("/v2/health/live", "/v2/health/ready",
                                    "/v2/models/add/ready")}}
    seen["server"] = strict(types.MetadataServerResponse, http.call("/v2")).model_dump()
    seen["add"] = strict(types.MetadataModelResponse, http.call("/v2/models/add")).model_dump()
    seen["staged_1"] = strict(types.MetadataModelResponse,
                              http.call("/v2/models/staged/versions/1")).model_dump()
    seen["unknown"] = strict(types.MetadataModelErrorResponse, http.call("/v2/models/nothing"),
                             404).model_dump()
    body = add_request(id="typed-1").model_dump_json().encode()
    answer = strict(types.InferenceResponse, http.call("/v2/models/add/infer", body))
    seen["infer"] = {"id": answer.id, "outputs": outputs_of(answer)}
    # NumpyCodec would send a vector as a column [3, 1]: the input is written out instead.
    every = types.InferenceRequest(inputs=[types.RequestInput(name="x", shape=[3],
                                                              datatype="INT64", data=[1, 2, 3])],
                                   outputs=[])
    answer = strict(types.InferenceResponse,
                    http.call("/v2/models/staged/versions/1/infer",
                              every.model_dump_json(exclude_unset=False,
                                                    exclude_none=True).encode()))
    seen["infer_every_output"] = {"id": answer.id, "outputs": outputs_of(answer)}
    wrong = types.InferenceRequest(inputs=[NumpyCodec.encode_input("a", A)]).model_dump_json()
    wrong = wrong.encode()
    seen["infer_error"] = strict(types.InferenceErrorResponse,
                                 http.call("/v2/models/add/infer", wrong), 400).model_dump()
    return seen


INDEX_REQUEST = types.RepositoryIndexRequest(ready=None).model_dump_json().encode()


def repository_index(http):
    return strict(types.RepositoryIndexResponse,
                  http.call("/v2/repository/index", INDEX_REQUEST)).model_dump()


def repository(http):
    seen = {"unload": http.call("/v2/repository/models/add/unload", b"")[0],
            "ready_unloaded": http.call("/v2/models/add/ready")[0],
            "index_unloaded": json.loads(http.call("/v2/repository/index", INDEX_REQUEST)[1]),
            "load": http.call("/v2/repository/models/add/load", b"")[0],
            "ready_loaded": http.call("/v2/models/add/ready")[0]}
    seen["load_unknown"] = strict(types.RepositoryLoadErrorResponse,
                                  http.call("/v2/repository/models/nothing/load", b""),
                                  404).model_dump()
    return seen


def grpc_calls(address):
    with grpc.insecure_channel(address) as channel:
        stub = GRPCInferenceServiceStub(channel)
        seen = {"live": stub.ServerLive(pb.ServerLiveRequest(), timeout=60).live,
                "ready": stub.ServerReady(pb.ServerReadyRequest(), timeout=60).ready,
                "model_ready": stub.ModelReady(pb.ModelReadyRequest(name="add"),
                                               timeout=60).ready}
        server = stub.ServerMetadata(pb.ServerMetadataRequest(), timeout=60)
        seen["server"] = ServerMetadataResponseConverter.to_types(server).model_dump()
        model = stub.ModelMetadata(pb.ModelMetadataRequest(name="staged", version="1"),
                                   timeout=60)
        seen["staged_1"] = ModelMetadataResponseConverter.to_types(model).model_dump()
        request = ModelInferRequestConverter.from_types(add_request(id="grpc-1"),
                                                        model_name="add", model_version=None)
        answer = ModelInferResponseConverter.to_types(stub.ModelInfer(request, timeout=60))
        seen["infer"] = {"id": answer.id, "outputs": outputs_of(answer)}
    return seen


def part(call, *args):
    try:
        return call(*args)
    except Exception:
        return {"refused": traceback.format_exc(limit=-3)}


if __name__ == "__main__":
    http_address, grpc_address = sys.argv[1:3]
    http = Http(http_address)
    print(json.dumps({"rest": part(rest, http), "grpc": part(grpc_calls, grpc_address),
                      "index": part(repository_index, http),
                      "repository": part(repository, http)}))

"""Runs in KServe's own environment: KServe's REST and gRPC clients and its protocol types
against a running `orlith serve` with the models "add" (c = a + b, FP32 [N, 3]) and "staged"
(stage 1: y = x * x, z = x + x, INT64 [N]).

    python kserve_check.py HTTP_ADDRESS GRPC_ADDRESS

Every JSON answer is parsed by KServe's pydantic type in strict mode and must survive a round
trip through it unchanged (nothing unknown, nothing coerced). Prints one JSON document of what
the clients read, per part; a part that a KServe type or client refuses holds
{"refused": its traceback} instead.
"""
import asyncio
import json
import sys
import traceback

import grpc
import httpx
import numpy as np
from kserve import InferenceGRPCClient, InferenceRESTClient, InferInput, InferRequest, RESTConfig
from kserve.protocol.grpc import grpc_predict_v2_pb2 as pb
from kserve.protocol.grpc.grpc_predict_v2_pb2_grpc import GRPCInferenceServiceStub
from kserve.protocol.infer_type import RequestedOutput
from kserve.protocol.rest import v2_datamodels as types

A = np.arange(6, dtype=np.float32).reshape(2, 3)
B = np.full((2, 3), 0.5, np.float32)


def strict(model, response):
    assert response.status_code == 200, (response.request.url, response.status_code, response.text)
    parsed = model.model_validate_json(response.content, strict=True)
    assert json.loads(parsed.model_dump_json(exclude_unset=True)) == response.json(), \
        (model.__name__, response.json())
    return parsed.model_dump(exclude_unset=True)


def add_request(binary, **options):
    inputs = [InferInput("a", [2, 3], "FP32"), InferInput("b", [2, 3], "FP32")]
    inputs[0].set_data_from_numpy(A, binary_data=binary)
    inputs[1].set_data_from_numpy(B, binary_data=binary)
    return InferRequest(model_name="add", infer_inputs=inputs, **options)


def outputs_of(response):
    return {o.name: {"datatype": o.datatype, "shape": list(o.shape),
                     "data": o.as_numpy().tolist()} for o in response.outputs}


async def rest(base):
    seen = {}
    async with InferenceRESTClient(RESTConfig(protocol="v2", timeout=60)) as client:
        seen["live"] = await client.is_server_live(base)
        seen["ready"] = await client.is_server_ready(base)
        seen["model_ready"] = await client.is_model_ready(base, "add")
        seen["unknown_model_ready"] = await client.is_model_ready(base, "nothing")
        answer = await client.infer(base, add_request(False, request_id="json-1"),
                                    model_name="add")
        seen["infer_json"] = {"id": answer.id, "outputs": outputs_of(answer)}
        binary = add_request(True, request_outputs=[
            RequestedOutput("c", parameters={"binary_data": True})])
        answer = await client.infer(base, binary, model_name="add")
        seen["infer_binary"] = {"id": answer.id, "outputs": outputs_of(answer)}
        try:  # KServe's client shows the protocol's {"error": ...} text in its exception
            await client.infer(base, add_request(False), model_name="nothing")
        except httpx.HTTPStatusError as refused:
            seen["infer_error"] = [refused.response.status_code, str(refused)]
    with httpx.Client(base_url=base, timeout=60) as http:
        seen["types"] = {
            "live": strict(types.ServerLiveResponse, http.get("/v2/health/live")),
            "ready": strict(types.ServerReadyResponse, http.get("/v2/health/ready")),
            "model_ready": strict(types.ModelReadyResponse, http.get("/v2/models/add/ready")),
            "server": strict(types.ServerMetadataResponse, http.get("/v2")),
            "models": strict(types.ListModelsResponse, http.get("/v2/models")),
            "add": strict(types.ModelMetadataResponse, http.get("/v2/models/add")),
            "staged_1": strict(types.ModelMetadataResponse,
                               http.get("/v2/models/staged/versions/1")),
        }
        request = types.InferenceRequest(
            id="typed-1", inputs=[types.RequestInput(name="x", shape=[3], datatype="INT64",
                                                     data=[1, 2, 3])], outputs=[])
        answer = http.post("/v2/models/staged/versions/1/infer",
                           content=request.model_dump_json(exclude_none=True),
                           headers={"content-type": "application/json"})
        seen["types"]["infer"] = strict(types.InferenceResponse, answer)
    return seen


async def grpc_calls(address):
    seen = {}
    client = InferenceGRPCClient(address, timeout=60)
    try:
        seen["live"] = await client.is_server_live()
        seen["ready"] = await client.is_server_ready()
        seen["model_ready"] = await client.is_model_ready("add")
        answer = await client.infer(add_request(True, request_id="grpc-1"))
        seen["infer"] = {"id": answer.id, "outputs": outputs_of(answer)}
        answer = await client.infer(add_request(False))
        seen["infer_typed"] = {"id": answer.id, "outputs": outputs_of(answer)}
    finally:
        await client.close()
    async with grpc.aio.insecure_channel(address) as channel:
        stub = GRPCInferenceServiceStub(channel)
        server = await stub.ServerMetadata(pb.ServerMetadataRequest())
        model = await stub.ModelMetadata(pb.ModelMetadataRequest(name="staged", version="1"))
    seen["server"] = {"name": server.name, "version": server.version,
                      "extensions": list(server.extensions)}
    seen["staged_1"] = {"name": model.name, "versions": list(model.versions),
                        "platform": model.platform,
                        "inputs": [[t.name, t.datatype, list(t.shape)] for t in model.inputs],
                        "outputs": [[t.name, t.datatype, list(t.shape)] for t in model.outputs]}
    return seen


async def part(call, *args):
    try:
        return await call(*args)
    except Exception:
        return {"refused": traceback.format_exc(limit=-3)}


async def main(http_address, grpc_address):
    return {"rest": await part(rest, f"http://{http_address}"),
            "grpc": await part(grpc_calls, grpc_address)}


if __name__ == "__main__":
    print(json.dumps(asyncio.run(main(*sys.argv[1:3]))))

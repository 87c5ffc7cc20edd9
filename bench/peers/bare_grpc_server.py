"""The floor of a Python gRPC server: grpc.aio answering the protocol's ModelInfer with one
fixed reply, neither reading the request nor calling a model, so that the benchmark shows what
grpc.aio itself costs under the same load as the servers it measures.

    python bare_grpc_server.py GRPC_PORT

It listens on 127.0.0.1 alone and prints "serving" once it takes calls.
"""
import asyncio
import sys

import grpc
from tritonclient.grpc import service_pb2

METHOD = "ModelInfer"
SERVICE = "inference.GRPCInferenceService"


async def serve(port):
    reply = service_pb2.ModelInferResponse(model_name="mlp", model_version="1")
    reply.outputs.add(name="y", datatype="FP32", shape=[1, 10])
    reply.raw_output_contents.append(bytes(40))
    fixed = reply.SerializeToString()

    async def infer(request, context):
        return fixed

    # No deserializer nor serializer: the request stays bytes, the reply is bytes already.
    handler = grpc.method_handlers_generic_handler(
        SERVICE, {METHOD: grpc.unary_unary_rpc_method_handler(infer)})
    server = grpc.aio.server()
    server.add_generic_rpc_handlers((handler,))
    if server.add_insecure_port(f"127.0.0.1:{port}") == 0:
        raise SystemExit(f"cannot listen on 127.0.0.1:{port}")
    await server.start()
    print("serving", flush=True)
    await server.wait_for_termination()


if __name__ == "__main__":
    asyncio.run(serve(int(sys.argv[1])))

"""The REST binding of the Open Inference Protocol (FastAPI), over the shared model layer, with
the repository extension, Prometheus metrics and an OpenAPI page (`/v2/docs`)."""

import json
import re
from contextlib import asynccontextmanager
from typing import Any, AsyncIterator, Awaitable, Callable, Dict, Optional, Tuple

from .batching import Arrivals
from .dataplane import DataPlane, log_failure
from .errors import ClientGone, RequestError
from .extensions import EXTENSIONS, model_configuration, model_statistics
from .memory_budget import MemoryBudget, request_cost
from .metrics import CONTENT_TYPE, ServingMetrics
from .model import ModelRepository, ServedModel
from .rest_codec import HEADER_LENGTH, decode_request, encode_answer, parse_count

DEFAULT_MAX_REQUEST_BYTES = 64 << 20
DEFAULT_MAX_MEMORY_BYTES = 1 << 30
# Requests up to this size are decoded, and answers up to this many elements encoded, on the
# event loop (about a millisecond of work at most); larger ones on a worker thread.
INLINE_BYTES = 64 << 10
INLINE_ELEMENTS = 16 << 10
SERVER_NAME = "orlith"


def create_app(repository: ModelRepository, max_request_bytes: int = DEFAULT_MAX_REQUEST_BYTES,
               close_on_shutdown: bool = True, metrics: Optional[ServingMetrics] = None,
               max_memory_bytes: int = DEFAULT_MAX_MEMORY_BYTES,
               before_close: Optional[Callable[[], Awaitable[None]]] = None) -> Any:
    """The FastAPI application of the protocol over the repository's models; before_close runs
    at shutdown before the engines go."""
    import orlith
    from fastapi import FastAPI, Request
    from fastapi.exceptions import RequestValidationError
    from fastapi.responses import JSONResponse, Response
    from starlette.concurrency import run_in_threadpool
    from starlette.exceptions import HTTPException

    metrics = metrics or repository.metrics
    endpoint = InferenceEndpoint(DataPlane(repository, MemoryBudget(max_memory_bytes),
                                           max_request_bytes))

    @asynccontextmanager
    async def lifespan(_app: Any) -> AsyncIterator[None]:
        yield
        if before_close is not None:
            await before_close()
        if close_on_shutdown:
            await run_in_threadpool(repository.close)

    app = FastAPI(title="orlith", version=orlith.__version__, lifespan=lifespan,
                  description="The Open Inference Protocol (v2) over orlith engines.",
                  docs_url=None, redoc_url=None, openapi_url="/v2/openapi.json")
    add_api_page(app)

    def error(request: Any, status: int, message: str,
              headers: Optional[Dict[str, str]] = None) -> JSONResponse:
        log_failure(request.method, request.url.path, status, message)
        return JSONResponse({"error": message}, status_code=status, headers=headers)

    @app.exception_handler(HTTPException)
    async def http_error(request: Request, exc: HTTPException) -> JSONResponse:
        return error(request, exc.status_code, str(exc.detail))

    @app.exception_handler(RequestValidationError)
    async def validation_error(request: Request, exc: RequestValidationError) -> JSONResponse:
        return error(request, 400, str(exc))

    Handler = Callable[[Request], Awaitable[Response]]

    def answered(handler: Handler) -> Handler:
        # Errors become the protocol's answer here, in the route: an exception that left it would
        # reach the server's own log as a traceback.
        async def route(request: Request) -> Response:
            try:
                return await handler(request)
            except RequestError as failure:
                return error(request, failure.status, str(failure), failure.headers)
            except Exception as failure:
                return error(request, 500, f"internal error: {type(failure).__name__}: "
                                           f"{str(failure)[:200]}")
        route.__name__ = handler.__name__
        route.__doc__ = handler.__doc__
        return route

    # Path parameters are read from the request itself: FastAPI's parameter validation would
    # cost more per request than the rest of the routing.
    def model_of(request: Request) -> Tuple[ServedModel, int]:
        parameters = request.path_params
        model = repository.model(parameters["name"])
        return model, model.stage_of(parameters.get("version"))

    # Routes are matched in order: inference first, as nearly every request is one.
    @app.post("/v2/models/{name}/infer")
    @app.post("/v2/models/{name}/versions/{version}/infer")
    @answered
    async def infer(request: Request) -> Response:
        """Runs a stage: the protocol's JSON request, or JSON followed by binary tensor data."""
        parameters = request.path_params
        try:
            content, extra, media_type = await endpoint.answer(
                parameters["name"], parameters.get("version"), request.headers.get,
                request.stream(), request.url.path)
        except RequestError as failure:  # logged and counted by the data plane
            return JSONResponse({"error": str(failure)}, status_code=failure.status,
                                headers=failure.headers)
        return Response(content, headers=extra, media_type=media_type)

    @app.get("/v2")
    async def server_metadata() -> Dict[str, Any]:
        """The server's name, version and protocol extensions."""
        return {"name": SERVER_NAME, "version": orlith.__version__,
                "extensions": EXTENSIONS}

    @app.get("/v2/health/live")
    async def live() -> Dict[str, Any]:
        """Whether the server runs."""
        return {"live": True}

    @app.get("/v2/health/ready")
    async def ready() -> Dict[str, Any]:
        """Whether the server answers inference requests."""
        return {"ready": True}

    @app.get("/v2/models")
    async def models() -> Dict[str, Any]:
        """The names of the loaded models."""
        return {"models": [name for name, _ in repository.items()]}

    @app.get("/v2/models/stats")
    @app.get("/v2/models/{name}/stats")
    @app.get("/v2/models/{name}/versions/{version}/stats")
    @answered
    async def statistics(request: Request) -> Response:
        """Per model and version: requests that succeeded and failed, time queued and in engine
        calls, and engine calls per batch size (Triton's statistics extension)."""
        parameters = request.path_params
        # Off the loop: with several workers the answer waits for every worker's counts.
        return JSONResponse(await run_in_threadpool(
            model_statistics, repository, parameters.get("name", ""),
            parameters.get("version", "")))

    @app.get("/v2/models/{name}/config")
    @app.get("/v2/models/{name}/versions/{version}/config")
    @answered
    async def configuration(request: Request) -> Response:
        """The model's configuration as Triton's configuration extension writes it."""
        model, stage = model_of(request)
        return JSONResponse(model_configuration(model, stage))

    @app.get("/v2/models/{name}")
    @app.get("/v2/models/{name}/versions/{version}")
    @answered
    async def model_metadata(request: Request) -> Response:
        """A model's versions (its stages), platform, and the inputs and outputs of a stage."""
        model, stage = model_of(request)
        return JSONResponse(model.metadata(str(stage)))

    @app.get("/v2/models/{name}/ready")
    @app.get("/v2/models/{name}/versions/{version}/ready")
    @answered
    async def model_ready(request: Request) -> Response:
        """Whether a model (a stage) answers inference requests."""
        model, _ = model_of(request)
        return JSONResponse({"name": model.name, "ready": True})

    @app.post("/v2/repository/index")
    @answered
    async def repository_index(request: Request) -> Response:
        """Every model of the served configuration with its state; with `{"ready": true}`, the
        models that serve."""
        body = await request.body()
        asked: Any = {}
        if body.strip():
            try:
                asked = json.loads(body)
            except ValueError:
                raise RequestError("the index request is not JSON") from None
        if not isinstance(asked, dict):
            raise RequestError("the index request is not a JSON object")
        ready = asked.get("ready", False)
        if not isinstance(ready, bool):
            raise RequestError("the index request's ready is not true or false")
        return JSONResponse(repository.index(ready_only=ready))

    @app.post("/v2/repository/models/{name}/load")
    @answered
    async def load(request: Request) -> Response:
        """Makes a model's engines (again); the other models keep serving."""
        await run_in_threadpool(repository.load, request.path_params["name"])
        return JSONResponse({})

    @app.post("/v2/repository/models/{name}/unload")
    @answered
    async def unload(request: Request) -> Response:
        """Drops a model's engines once the calls in flight on them are done."""
        await run_in_threadpool(repository.unload, request.path_params["name"])
        return JSONResponse({})

    @app.get("/metrics")
    async def metrics_page() -> Response:
        """The server's metrics in Prometheus text."""
        if metrics is None:
            return JSONResponse({"error": "this server keeps no metrics"}, status_code=404)
        # Off the loop: with several workers the page waits for every worker's counts.
        return Response(await run_in_threadpool(metrics.render), media_type=CONTENT_TYPE)

    app.state.inference = endpoint
    return app


DOCS_ASSETS = "/v2/docs/assets"


def add_api_page(app: Any) -> None:
    """The OpenAPI page at /v2/docs, its scripts and styles served from the swagger-ui-bundle
    package by this server: the page works where no CDN can be reached."""
    from fastapi.openapi.docs import get_swagger_ui_html
    from fastapi.responses import JSONResponse
    from starlette.staticfiles import StaticFiles
    try:
        from swagger_ui_bundle import swagger_ui_path
    except ImportError:
        swagger_ui_path = None
    else:
        app.mount(DOCS_ASSETS, StaticFiles(directory=swagger_ui_path), name="docs-assets")

    async def api_page() -> Any:
        if swagger_ui_path is None:
            return JSONResponse({"error": "the API page needs the swagger-ui-bundle package"},
                                status_code=404)
        return get_swagger_ui_html(
            openapi_url="/v2/openapi.json", title="orlith: the Open Inference Protocol",
            swagger_js_url=f"{DOCS_ASSETS}/swagger-ui-bundle.js",
            swagger_css_url=f"{DOCS_ASSETS}/swagger-ui.css",
            swagger_favicon_url=f"{DOCS_ASSETS}/favicon-32x32.png")

    app.add_api_route("/v2/docs", api_page, methods=["GET"], include_in_schema=False)


class InferenceEndpoint:
    """The infer request of the REST binding, apart from any web framework: the FastAPI route and
    the server's direct path (see direct_inference) both answer through it, over the data
    plane that every binding shares."""

    def __init__(self, plane: DataPlane) -> None:
        self.plane = plane

    async def answer(self, name: str, version: Optional[str],
                     header: Callable[[str], Optional[str]], chunks: AsyncIterator[bytes],
                     path: str = "/infer") -> Tuple[bytes, Dict[str, str], str]:
        """(body, extra headers, media type) of the answer; header(name) reads a request header
        and chunks is the body. Raises RequestError (logged and counted), or ClientGone."""
        from starlette.concurrency import run_in_threadpool

        limit = self.plane.max_request_bytes
        header_length = header(HEADER_LENGTH)

        def cost() -> int:
            declared = header("content-length")
            if declared is None:
                length = limit
            else:
                found = parse_count(declared)
                if found is None:
                    raise RequestError("Content-Length is not a number")
                if found > limit:
                    raise RequestError(f"the request body of {found} bytes exceeds {limit} "
                                       f"bytes", 413)
                length = found
            if (header("content-encoding") or "identity") != "identity":
                raise RequestError("compressed request bodies are not accepted")
            json_length = parse_count(header_length) if header_length is not None else None
            return request_cost(length, json_length)

        async def run(model: ServedModel,
                      stage_number: int) -> Tuple[bytes, Dict[str, str], str]:
            stage = model.stages[stage_number]
            body = await _read_body(chunks, limit)
            # Small requests are decoded and answered on the event loop: on a worker thread
            # that Python work would contend with the loop for the interpreter lock, which
            # costs more than the work. Large ones go to a worker, so the loop never stalls.
            if len(body) > INLINE_BYTES:
                decoded = await run_in_threadpool(decode_request, stage, body, header_length)
            else:
                decoded = decode_request(stage, body, header_length)
            del body
            outputs = await self.plane.submit(model, stage_number, decoded.inputs)
            if sum(output.size for output in outputs) > INLINE_ELEMENTS:
                return await run_in_threadpool(encode_answer, model.name, stage_number,
                                               stage, decoded, outputs)
            return encode_answer(model.name, stage_number, stage, decoded, outputs)

        return await self.plane.infer("POST", path, name, version, cost, run)


async def _read_body(chunks: AsyncIterator[bytes], limit: int) -> bytearray:
    """The raw body (tritonclient posts JSON without a Content-Type), refused past limit bytes
    before more than limit bytes are held."""
    body = bytearray()
    async for chunk in chunks:
        body += chunk
        if len(body) > limit:
            raise RequestError(f"the request body exceeds {limit} bytes", 413)
    return body


_INFER_PATH = re.compile(r"/v2/models/([^/]+)(?:/versions/([^/]+))?/infer")


def direct_inference(app: Any) -> Any:
    """app (from create_app) with infer requests answered straight from the server's messages,
    ahead of the web framework's routing, request and response objects, which cost a small
    model's request more than its own decoding. Everything else goes to app."""
    endpoint: InferenceEndpoint = app.state.inference

    async def serve(scope: Dict[str, Any], receive: Any, send: Any) -> None:
        Arrivals.begun(scope)
        matched = (_INFER_PATH.fullmatch(scope["path"])
                   if scope["type"] == "http" and scope["method"] == "POST" else None)
        if matched is None:
            await app(scope, receive, send)
            return
        headers = {name.decode("latin-1"): value.decode("latin-1")
                   for name, value in scope["headers"]}

        async def chunks() -> AsyncIterator[bytes]:
            while True:
                message = await receive()
                if message["type"] == "http.disconnect":
                    raise ClientGone()
                yield message.get("body", b"")
                if not message.get("more_body", False):
                    return

        extra: Dict[str, str] = {}
        try:
            content, extra, media_type = await endpoint.answer(
                matched.group(1), matched.group(2), lambda name: headers.get(name.lower()),
                chunks(), scope["path"])
            status = 200
        except ClientGone:
            return
        except RequestError as failure:  # logged and counted by the data plane
            status, extra = failure.status, failure.headers
            content = json.dumps({"error": str(failure)}).encode()
            media_type = "application/json"
        response_headers = [(b"content-type", media_type.encode()),
                            (b"content-length", str(len(content)).encode())]
        response_headers += [(k.encode("latin-1"), v.encode("latin-1")) for k, v in extra.items()]
        await send({"type": "http.response.start", "status": status,
                    "headers": response_headers})
        await send({"type": "http.response.body", "body": content})

    return serve

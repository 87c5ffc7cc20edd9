"""`orlith serve CONFIG`: the models of CONFIG over the REST binding of the Open Inference
Protocol and, with --grpc-port, its gRPC binding, both on one event loop; with --workers N, in N
processes that share the listening sockets (see workers)."""
from __future__ import annotations

import argparse
import asyncio
import gc
import socket
import ssl
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from orlith_tools import keys

from .configuration import load_served_models
from .errors import ServingError
from .http_limits import HttpLimits, LimitedServer, check_uvicorn, connection_cap, \
    limited_protocol, log_errors_on_one_line
from .metrics import ServingMetrics
from .model import ModelRepository
from .rest import DEFAULT_MAX_MEMORY_BYTES, DEFAULT_MAX_REQUEST_BYTES, create_app, \
    direct_inference
from .workers import ControlChannel, WorkerRepository, gather_metrics, reserve_shared_port, \
    run_workers, worker_count

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000
DESCRIPTION = ("Serves the models of CONFIG over the Open Inference Protocol's REST binding "
               "(and its gRPC binding with --grpc-port). Stage N of a model is its version N; a "
               "request without a version runs stage 0.")
_DEFAULTS = HttpLimits()


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("config", metavar="CONFIG",
                        help="Python literal or JSON file: a mapping from model name to "
                             "configuration")
    parser.add_argument("--host", default=DEFAULT_HOST,
                        help=f"address to listen on (default {DEFAULT_HOST}, this machine only)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help=f"HTTP port; 0 picks a free one (default {DEFAULT_PORT})")
    parser.add_argument("--grpc-port", type=int, metavar="P",
                        help="also serve the gRPC binding on this port; 0 picks a free one "
                             "(default: no gRPC)")
    parser.add_argument("--grpc-frontend", choices=("python", "native"), default="python",
                        help="native: serve gRPC inference from the C++ front end (batched and "
                             "run without the event loop; other calls go to the Python "
                             "handlers), where orlith was built with it (default python)")
    parser.add_argument("--workers", default="1", metavar="N",
                        help="server processes sharing the ports, each with its own engines; "
                             "the memory and connection limits are split among them; auto: "
                             "half the usable CPUs, at most 8 (default 1)")
    parser.add_argument("--model-control", choices=("none", "explicit"), default="none",
                        help="explicit: take the repository's load and unload requests; none "
                             "refuses them (default none)")
    parser.add_argument("--tls-cert", metavar="PEM",
                        help="serve HTTPS and gRPC over TLS with this certificate (chain); "
                             "needs --tls-key")
    parser.add_argument("--tls-key", metavar="PEM", help="the private key of --tls-cert")
    parser.add_argument("--key-file", metavar="F",
                        help=f"key file for encrypted models whose aes section names none "
                             f"(default: ${keys.KEY_ENVIRONMENT_VARIABLE})")
    parser.add_argument("--max-request-bytes", type=int, default=DEFAULT_MAX_REQUEST_BYTES,
                        metavar="N", help="largest request body accepted (default 64 MiB)")
    parser.add_argument("--max-memory-bytes", type=int, default=DEFAULT_MAX_MEMORY_BYTES,
                        metavar="N", help="memory that requests being read and decoded may hold "
                                          "at once (default 1 GiB)")
    parser.add_argument("--max-connections", type=int, default=_DEFAULTS.max_connections,
                        metavar="N", help=f"open HTTP connections at most (default "
                                          f"{_DEFAULTS.max_connections})")
    parser.add_argument("--max-header-bytes", type=int, default=_DEFAULTS.max_header_bytes,
                        metavar="N", help="largest request head (default 64 KiB)")
    parser.add_argument("--header-timeout", type=float, default=_DEFAULTS.header_timeout,
                        metavar="S", help=f"seconds a client has to send a request head "
                                          f"(default {_DEFAULTS.header_timeout:g})")
    parser.add_argument("--body-timeout", type=float, default=_DEFAULTS.body_timeout,
                        metavar="S", help=f"seconds a request body may pause (default "
                                          f"{_DEFAULTS.body_timeout:g})")
    parser.add_argument("--shutdown-timeout", type=float, default=_DEFAULTS.shutdown_timeout,
                        metavar="S", help=f"seconds a shutdown waits for requests before it "
                                          f"drops their connections (default "
                                          f"{_DEFAULTS.shutdown_timeout:g})")


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    """Adds the `serve` sub-command to the `orlith` command's sub-parsers."""
    parser: argparse.ArgumentParser = subparsers.add_parser(
        "serve", help="serve models over the Open Inference Protocol (REST and gRPC)",
        description=DESCRIPTION)
    add_arguments(parser)
    parser.set_defaults(func=serve_command)
    return parser


def _bind(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(2048)
        sock.set_inheritable(True)
    except BaseException:
        sock.close()
        raise
    return sock


def _shown(host: str) -> str:
    return f"[{host}]" if ":" in host else host


def _check(args: argparse.Namespace) -> Optional[str]:
    for name in ("max_request_bytes", "max_memory_bytes", "max_connections", "max_header_bytes",
                 "header_timeout", "body_timeout"):
        if getattr(args, name) <= 0:
            return f"--{name.replace('_', '-')} must be positive"
    if args.shutdown_timeout < 0:
        return "--shutdown-timeout must not be negative"
    if args.grpc_port is not None and not 0 <= args.grpc_port <= 65535:
        return "--grpc-port must be a port number"
    try:
        worker_count(args.workers)
    except ValueError as error:
        return str(error)
    if (args.tls_cert is None) != (args.tls_key is None):
        return "--tls-cert and --tls-key go together"
    return None


def read_tls(args: argparse.Namespace) -> Optional[Tuple[bytes, bytes]]:
    """(private key, certificate chain) in PEM when TLS is asked for, checked to be a pair;
    raises ServingError."""
    if args.tls_cert is None:
        return None
    try:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        with open(args.tls_key, "rb") as key, open(args.tls_cert, "rb") as chain:
            return key.read(), chain.read()
    except (OSError, ssl.SSLError) as error:
        raise ServingError(f"cannot use --tls-cert {args.tls_cert} and --tls-key "
                           f"{args.tls_key}: {error.strerror or error}") from None


def _address_line(models: Dict[str, Any], host: str, port: int, tls: bool) -> str:
    return (f"orlith serve: {len(models)} model(s) ({', '.join(models)}) "
            f"on {'https' if tls else 'http'}://{_shown(host)}:{port}")


def _grpc_line(host: str, port: int) -> str:
    return f"orlith serve: gRPC on {_shown(host)}:{port}"


def _grpc_frontend_line(frontend: str) -> str:
    if frontend == "native":
        return ("orlith serve: gRPC front end: native (inference decoded, batched and run in "
                "C++; other calls by the Python handlers)")
    return "orlith serve: gRPC front end: python (grpc.aio)"


def _fail(message: str, code: int = 1) -> int:
    print(f"orlith serve: error: {message}", file=sys.stderr)
    return code


def serve_command(args: argparse.Namespace, announce: Callable[[str], None] = print) -> int:
    """Runs the server until stopped (Ctrl-C, SIGTERM); returns the exit code."""
    problem = _check(args)
    if problem:
        return _fail(problem, 2)
    try:
        warning = check_uvicorn()
    except ServingError as error:
        return _fail(str(error))
    if warning:
        print(f"orlith serve: warning: {warning}", file=sys.stderr)
    try:
        if args.grpc_frontend == "native":
            from .native_grpc import front_module
            front_module()
        models = load_served_models(args.config, args.key_file)
        tls = read_tls(args)
    except ServingError as error:
        return _fail(str(error))
    try:
        sock = _bind(args.host, args.port)
    except OSError as error:
        return _fail(f"cannot listen on {args.host}:{args.port}: {error.strerror or error}")
    workers = worker_count(args.workers)
    if workers == 1:
        return _serve(args, models, sock, announce, tls=tls)
    with sock:
        try:
            grpc_holder = (None if args.grpc_port is None else
                           reserve_shared_port(args.host, args.grpc_port))
        except OSError as error:
            return _fail(f"cannot listen on {args.host}:{args.grpc_port} for gRPC: "
                         f"{error.strerror or error}")
        try:
            host, port = sock.getsockname()[:2]
            announce(_address_line(models, host, port, tls is not None))
            grpc_port = None
            if grpc_holder is not None:
                grpc_port = grpc_holder.getsockname()[1]
                announce(_grpc_line(args.host, grpc_port))
                announce(_grpc_frontend_line(args.grpc_frontend))
            sys.stdout.flush()

            def all_serving() -> None:
                announce(f"orlith serve: {workers} worker processes")
                sys.stdout.flush()

            return run_workers(workers, _serve_worker,
                               (args, models, sock, grpc_port, workers, tls), all_serving)
        finally:
            if grpc_holder is not None:
                grpc_holder.close()


def _serve_worker(args: argparse.Namespace, models: Dict[str, Dict[str, Any]],
                  sock: socket.socket, grpc_port: Optional[int], workers: int,
                  tls: Optional[Tuple[bytes, bytes]], channel: ControlChannel) -> int:
    """One of several server processes: the parent has printed the addresses."""
    return _serve(args, models, sock, lambda line: None, channel=channel, workers=workers,
                  grpc_port=grpc_port, tls=tls)


def _serve(args: argparse.Namespace, models: Dict[str, Dict[str, Any]], sock: socket.socket,
           announce: Callable[[str], None], channel: Optional[ControlChannel] = None,
           workers: int = 1, grpc_port: Optional[int] = None,
           tls: Optional[Tuple[bytes, bytes]] = None) -> int:
    """Serves on sock (and gRPC) until stopped; as one of `workers` processes when channel is
    given, with a share of the memory and connection limits and gRPC on grpc_port, shared;
    over TLS when tls holds (private key, certificate chain)."""
    import uvicorn

    import orlith

    limits = HttpLimits(max_header_bytes=args.max_header_bytes,
                        header_timeout=args.header_timeout, body_timeout=args.body_timeout,
                        max_connections=max(1, args.max_connections // workers),
                        shutdown_timeout=args.shutdown_timeout)
    metrics = ServingMetrics()
    control = args.model_control == "explicit"
    if channel is None:
        repository = ModelRepository(models, metrics, deferred=True, model_control=control)
    else:
        repository = WorkerRepository(channel, models, metrics, deferred=True,
                                      model_control=control, processes=workers)
        gather_metrics(channel, metrics)
        channel.start()
    grpc_servers: List[Any] = []

    async def stop_grpc() -> None:
        for server in grpc_servers:
            await server.stop(limits.shutdown_timeout)

    app = create_app(repository, args.max_request_bytes, metrics=metrics,
                     max_memory_bytes=max(1, args.max_memory_bytes // workers),
                     before_close=stop_grpc)
    # No proxy headers: nothing here reads the client's address or scheme, and uvicorn would
    # otherwise look for them in every request.
    config = uvicorn.Config(direct_inference(app), log_level="warning", access_log=False,
                            lifespan="on", http=limited_protocol(limits), proxy_headers=False,
                            timeout_graceful_shutdown=max(1, round(limits.shutdown_timeout)),
                            ssl_certfile=args.tls_cert if tls else None,
                            ssl_keyfile=args.tls_key if tls else None)
    server = LimitedServer(config, on_started=None if channel is None else channel.serving)
    log_errors_on_one_line()

    async def main() -> int:
        host, port = sock.getsockname()[:2]
        # The first line names the address, before anything the engines print.
        lines = [_address_line(models, host, port, tls is not None)]
        wanted = grpc_port if channel is not None else args.grpc_port
        if wanted is not None:
            address = f"{_shown(args.host)}:{wanted}"
            try:
                if args.grpc_frontend == "native":
                    from .native_grpc import NativeGrpcServer
                    grpc_server = NativeGrpcServer(
                        app.state.inference.plane, orlith.__version__, address,
                        args.max_request_bytes, connection_cap(limits),
                        max(1, args.max_memory_bytes // workers), channel is not None, tls,
                        metrics)
                    bound = grpc_server.port
                else:
                    from .grpc_binding import create_grpc_server
                    grpc_server, bound = create_grpc_server(
                        app.state.inference.plane, orlith.__version__, address,
                        args.max_request_bytes, connection_cap(limits),
                        shared_port=channel is not None, tls=tls)
            except (OSError, RuntimeError) as error:
                return _fail(f"cannot listen on {args.host}:{wanted} for gRPC: {error}")
            grpc_servers.append(grpc_server)
            lines.append(_grpc_line(args.host, bound))
            lines.append(_grpc_frontend_line(args.grpc_frontend))
        for line in lines:
            announce(line)
        sys.stdout.flush()
        try:
            repository.load_all()
        except ServingError as error:
            return _fail(str(error))
        if channel is None:
            for line in repository.thread_lines():
                announce(f"orlith serve: {line}")
            sys.stdout.flush()
        if channel is not None and channel.stopped.is_set():
            return 0
        # What start-up made (modules, frameworks, engines) lives as long as the server: kept
        # out of the collector's full passes, which would otherwise walk it every few thousand
        # requests and stall the loop for milliseconds each time.
        gc.collect()
        gc.freeze()
        for grpc_server in grpc_servers:
            await grpc_server.start()
        await server.serve(sockets=[sock])
        return 0

    try:
        with sock, asyncio.Runner(loop_factory=config.get_loop_factory()) as runner:
            return runner.run(main())
    except KeyboardInterrupt:
        # Ctrl-C once the server has shut down: an ordinary end, not a traceback.
        return 130
    finally:
        for grpc_server in grpc_servers:
            # The native front end's engine threads end before the engines go.
            stop_now = getattr(grpc_server, "stop_now", None)
            if stop_now is not None:
                stop_now()
        if not server.force_exit:
            repository.close()


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="orlith serve", description=DESCRIPTION)
    add_arguments(parser)
    return serve_command(parser.parse_args(argv))

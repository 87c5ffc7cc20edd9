"""Fixtures shared by every Python test; the builders they use are in support.py."""
import sys

import pytest

import orlith
from support import flush_c_stdout, make_add_model


@pytest.fixture
def logs(capfd):
    """Call it to get what the library printed (stdout, stderr) since the last call."""
    def read():
        flush_c_stdout()
        sys.stdout.flush()
        captured = capfd.readouterr()
        return captured.out, captured.err
    read()
    return read


@pytest.fixture
def add_model(tmp_path):
    """c = a + b over float32 [N, 3]."""
    return make_add_model(tmp_path / "add.onnx")


@pytest.fixture
def engine():
    """create(config) -> handle; every engine it made is deleted after the test."""
    handles = []

    def create(config):
        handle = orlith.sdk_new(config)
        if handle:
            handles.append(handle)
        return handle

    yield create
    for handle in handles:
        orlith.sdk_delete(handle)


@pytest.fixture
def http(request, server):
    """An httpx client of the test module's `server` (a support.ServerProcess), with the module's
    HTTP_TIMEOUT in seconds (120 when it sets none)."""
    import httpx
    timeout = getattr(request.module, "HTTP_TIMEOUT", 120)
    with httpx.Client(base_url=server.url, timeout=timeout) as session:
        yield session

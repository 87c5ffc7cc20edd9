"""Python threads sharing one engine: every engine serves one call at a time, and ONNX Runtime
releases the interpreter lock inside its run, so calls overlap in the framework but never on one
engine's scratch state."""
import threading

import numpy as np

import orlith
from support import onnx_config

THREADS = 8
CALLS = 2000


def test_threads_share_one_engine(add_model):
    handle = orlith.sdk_new(onnx_config(add_model, [
        ([("a", "float32", [None, 3]), ("b", "float32", [None, 3])], [("c", "float32", [None, 3])])],
        log_level=2))
    assert handle > 0
    wrong = []
    start = threading.Barrier(THREADS)

    def work(thread):
        start.wait()
        for call in range(CALLS):
            batch = 1 + call % 4
            a = np.full((batch, 3), thread * 1000.25 + call, np.float32)
            b = np.arange(batch * 3, dtype=np.float32).reshape(batch, 3) * (thread + 1)
            status, result = orlith.sdk_process(handle, 0, a, b)
            if status != 0 or not np.array_equal(result[0], a + b):
                wrong.append((thread, call, status))

    workers = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=300)
    assert not any(worker.is_alive() for worker in workers), "a thread hangs"
    assert wrong == []
    assert orlith.sdk_delete(handle) == 0

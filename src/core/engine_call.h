// Serialises process calls on one engine across host threads.
#pragma once

#include <Python.h>

#include <mutex>

#include "core/engine_base.h"

namespace orlith {

// Taken for every process call with the interpreter lock held. When another thread is inside the
// engine, the interpreter lock is released while waiting, so that a framework which releases the
// interpreter lock during its run can finish and hand the engine over: no deadlock, no two calls
// interleaved on one engine. The uncontended path costs one try_lock.
class engine_call_lock {
public:
    explicit engine_call_lock(C_engine_base& engine) : mutex_(engine.call_mutex) {
        if (!mutex_.try_lock()) {
            PyThreadState* state = PyEval_SaveThread();
            mutex_.lock();
            PyEval_RestoreThread(state);
        }
    }
    ~engine_call_lock() { mutex_.unlock(); }
    engine_call_lock(const engine_call_lock&) = delete;
    engine_call_lock& operator=(const engine_call_lock&) = delete;

private:
    std::mutex& mutex_;
};

}  // namespace orlith

// The one way into an engine's OnProcess, for every binding.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/engine_base.h"

namespace orlith {

// One process call on one engine, for its whole length: construct it with the interpreter lock
// held, then run() the stage.
//
// The call lock: while another thread is inside the engine, the interpreter lock is released for
// the wait, so that a framework which releases it during its run can finish and hand the engine
// over; the uncontended path costs one try_lock. A call made on the thread that is already
// inside the engine (Python code run by the call, such as an input's __index__ or __getitem__,
// calling back into the same engine) would wait for itself: it is refused instead, entered()
// is false after an Error line, and the outer call goes on undisturbed.
class engine_call {
public:
    engine_call(C_engine_base& engine, const char* caller);
    // For a caller that does not hold the interpreter lock (it takes it later, for run()): a busy
    // engine is waited for with nothing else held.
    struct without_interpreter_lock_t {};
    static constexpr without_interpreter_lock_t without_interpreter_lock{};
    engine_call(C_engine_base& engine, const char* caller, without_interpreter_lock_t);
    ~engine_call();
    engine_call(const engine_call&) = delete;
    engine_call& operator=(const engine_call&) = delete;

    bool entered() const { return entered_; }

    // The step name of the engine's process messages.
    const char* process_name() const;

    // The stage's description, or null after the backend's "bad input stage" Error line.
    const C_sub_graph* stage(int32_t stage) const;

    // The engine's kept array for input i of a valid stage (or null), for the C path to reuse
    // and replace.
    pybind11::object& kept_input(int32_t stage, size_t i);

    // The stage and input-count checks with the backend's own messages, inputs handed to the
    // framework in a form it reads correctly (below), then OnProcess. On 0, result owns the
    // stage's outputs; on any other status result is empty. inputs are borrowed for the call.
    //
    // Arrays for numeric nodes: one in a byte order other than the machine's is passed as a
    // native copy (frameworks read the bytes as native ones); one of byte strings, texts or
    // objects is refused with an Error line (frameworks read such memory as numbers).
    int32_t run(int32_t stage, int32_t input_count, PyObject* const* inputs,
                pybind11::object& result);

private:
    C_engine_base& engine_;
    bool entered_ = false;
};

}  // namespace orlith

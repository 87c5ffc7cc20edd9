#include "core/engine_call.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/dtype.h"
#include "common/interpreter_lock.h"
#include "common/log.h"
#include "common/py_ref.h"
#include "core/python_caller.h"

namespace orlith {

namespace py = pybind11;

namespace {

// True, after the Error line, when the calling thread is the one inside the engine.
bool inside_already(const std::atomic<std::thread::id>& owner, const char* caller) {
    // Only a thread itself stores its own id here, so a match cannot come from another thread; a
    // value that changes during the check still means "not this thread".
    if (owner.load(std::memory_order_acquire) != std::this_thread::get_id()) return false;
    log_error(
        "%s the engine is already in a call on this thread: a call from inside it is refused\n",
        caller);
    return true;
}

}  // namespace

engine_call::engine_call(C_engine_base& engine, const char* caller) : engine_(engine) {
    if (inside_already(engine_.call_owner_, caller)) return;
    if (!engine_.call_mutex_.try_lock()) {
        interpreter_lock_released unlocked;
        engine_.call_mutex_.lock();
    }
    engine_.call_owner_.store(std::this_thread::get_id(), std::memory_order_release);
    entered_ = true;
}

engine_call::engine_call(C_engine_base& engine, const char* caller, without_interpreter_lock_t)
    : engine_(engine) {
    if (inside_already(engine_.call_owner_, caller)) return;
    engine_.call_mutex_.lock();
    engine_.call_owner_.store(std::this_thread::get_id(), std::memory_order_release);
    entered_ = true;
}

engine_call::~engine_call() {
    if (!entered_) return;
    // The owner is cleared while the mutex is still held; done after the unlock, it could erase
    // the id the next thread has just stored.
    engine_.call_owner_.store(std::thread::id(), std::memory_order_release);
    engine_.call_mutex_.unlock();
}

py::object& engine_call::kept_input(int32_t stage, size_t i) {
    auto& kept = engine_.kept_inputs_;
    if (kept.size() <= size_t(stage)) kept.resize(size_t(stage) + 1);
    if (kept[size_t(stage)].size() <= i) kept[size_t(stage)].resize(i + 1);
    return kept[size_t(stage)][i];
}

const char* engine_call::process_name() const { return engine_.process_name(); }

const C_sub_graph* engine_call::stage(int32_t stage) const {
    const C_sub_graph* graph = engine_.find_stage(stage);
    if (!graph) log_error("%s bad input stage %d\n", engine_.process_name(), stage);
    return graph;
}

namespace {

// What run() does to one input before the framework sees it: 0 keeps it, 1 replaced it by a
// native-order copy in substitute, -1 refuses it (after the Error line).
int prepare_input(const char* name, const C_node_info& node, size_t i, py::handle input,
                  py::object& substitute) {
    if (node.dtype == STR || !py::array::check_(input)) return 0;
    const py::dtype type = borrow<py::array>(input).dtype();
    const char kind = type.kind();
    if (kind == 'S' || kind == 'U' || kind == 'O' || kind == 'V') {
        log_error("%s input %d (%s) holds %s elements, not the node's %s\n", name, int(i),
                  node.name.c_str(), py::str(type).cast<std::string>().c_str(),
                  node.dtype_name.c_str());
        return -1;
    }
    const char order = type.byteorder();
    if (order != (PY_LITTLE_ENDIAN ? '>' : '<')) return 0;
    substitute = input.attr("astype")(type.attr("newbyteorder")("="));
    return 1;
}

}  // namespace

int32_t engine_call::run(int32_t stage, int32_t input_count, PyObject* const* inputs,
                         py::object& result) {
    result = py::object();
    if (!entered_) return -1;
    const C_sub_graph* graph = this->stage(stage);
    if (!graph) return -1;
    if (!engine_.check_input_count(*graph, input_count)) return -1;

    // Almost every call hands its inputs on as they are; only one that needs a substitute pays
    // for a list of its own.
    std::vector<PyObject*> passed;
    std::vector<py::object> substitutes;
    const size_t checked = std::min(size_t(input_count), graph->input.size());
    for (size_t i = 0; i < checked; ++i) {
        py::object substitute;
        const int verdict =
            prepare_input(engine_.process_name(), graph->input[i], i, inputs[i], substitute);
        if (verdict < 0) return -1;
        if (verdict == 0) continue;
        if (passed.empty()) passed.assign(inputs, inputs + input_count);
        passed[i] = substitute.ptr();
        substitutes.push_back(std::move(substitute));
    }
    PyObject* produced = nullptr;
    PyObject* const* handed = passed.empty() ? inputs : passed.data();
    auto process = [&] { return engine_.OnProcess(&produced, stage, input_count, handed); };
    const uint64_t& errors = error_lines_of_this_thread();
    const uint64_t errors_before = errors;
    const int32_t status =
        engine_.finds_own_python_caller() ? process() : beneath_python_caller(process);
    // Taken over whatever the status: a backend that set it and then failed gives it back here.
    py::object outputs = steal(produced);
    if (status != 0) {
        // A plug-in's refusal is only its status: the log (and a C or Java host's last error)
        // must still show that the call failed.
        if (errors == errors_before) {
            log_error("%s stage %d failed , status %d\n", engine_.process_name(), stage, status);
        }
        return status;
    }
    result = std::move(outputs);
    return 0;
}

}  // namespace orlith

#include "plugins/tensorrt/trt_session_options.h"

#include <exception>

#include "backends/framework_import.h"
#include "backends/onnx_session_options.h"
#include "common/log.h"

namespace orlith {

namespace py = pybind11;

namespace {

constexpr const char* kName = "C_trt_resource::session_options";
// The zorrin package's mapping from thread identity to the options of the session that thread's
// next cc_sdk_trt_new makes (python/zorrin/__init__.py).
constexpr const char* kPendingName = "_session_options";

}  // namespace

bool trt_session_options_handover::hand_over(const session_option_list& options) {
    if (options.empty()) return true;
    try {
        py::object onnxruntime = import_or_null("onnxruntime");
        py::object zorrin = onnxruntime ? import_or_null("zorrin") : py::object();
        if (!zorrin) {
            print_pending_error();
            log_error("%s need the onnxruntime and zorrin packages\n", kName);
            return false;
        }
        if (!py::hasattr(zorrin, kPendingName)) {
            log_error("%s this zorrin package takes no session options\n", kName);
            return false;
        }
        py::object made = make_session_options(onnxruntime, options, kName);
        if (!made) return false;
        pending_ = zorrin.attr(kPendingName);
        key_ = py::int_(PyThread_get_thread_ident());
        pending_[key_] = made;
        return true;
    } catch (const std::exception& error) {
        log_error("%s %s\n", kName, error.what());
        return false;
    }
}

trt_session_options_handover::~trt_session_options_handover() {
    if (!pending_) return;
    // Never throws out of a destructor: a failed removal leaves one stale entry for this thread,
    // which its next hand-over replaces.
    if (PyObject_DelItem(pending_.ptr(), key_.ptr()) != 0) PyErr_Clear();
}

}  // namespace orlith

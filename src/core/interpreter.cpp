#include "core/interpreter.h"

#include <Python.h>

#include "backends/onnx/onnx_resource.h"
#include "common/log.h"
#include "core/engine_registry.h"

namespace orlith {

namespace {
bool g_started_here = false;
}

int32_t interpreter_start() {
    if (!Py_IsInitialized()) {
        Py_InitializeEx(0);
        g_started_here = true;
    }
    return 0;
}

bool interpreter_started_by_library() { return g_started_here && Py_IsInitialized(); }

int32_t interpreter_finish(const char* caller) {
    if (!interpreter_started_by_library()) {
        log_error("%s refused: the interpreter was not started by this library\n", caller);
        return -1;
    }
    // Engines hold objects of this interpreter: they go first.
    unregister_all_engines();
    forget_process_wide_onnxruntime();
    Py_Finalize();
    g_started_here = false;
    return 0;
}

}  // namespace orlith

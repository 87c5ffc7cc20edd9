#include "core/python_caller.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <optional>

#include "common/py_ref.h"

namespace orlith {

namespace py = pybind11;

namespace {

// The work of the innermost run on this thread; host_call's callback takes it from here.
struct pending_work {
    void (*invoke)(void*) = nullptr;
    void* context = nullptr;
    bool ran = false;
    std::exception_ptr failure;
    // A Python error the work left pending, carried past host_call's return and restored after it.
    std::optional<py::error_already_set> left_pending;
};

thread_local pending_work* t_pending = nullptr;

PyObject* run_pending(PyObject*, PyObject*) {
    pending_work* work = t_pending;
    // Called by anyone else (the function is reachable from host_call's globals): nothing to run.
    if (!work || work->ran) Py_RETURN_NONE;
    work->ran = true;
    try {
        work->invoke(work->context);
    } catch (...) {
        work->failure = std::current_exception();
    }
    try {
        if (PyErr_Occurred()) work->left_pending.emplace();
    } catch (...) {
        PyErr_Clear();  // no memory to keep it in
    }
    Py_RETURN_NONE;
}

PyMethodDef g_run_pending = {"run", run_pending, METH_NOARGS, nullptr};

// Made on first use with the interpreter lock held, released by forget_host_call(). Never
// destroyed: at process exit the interpreter is gone before static destructors run.
py::object& g_host_call = *new py::object;

const char* const kHostCallSource = "def host_call():\n    return run()\n";

// host_call, or null (with no error pending) when it cannot be made.
py::handle host_call() {
    if (g_host_call) return g_host_call;
    try {
        py::dict globals;
        globals["__name__"] = py::str("orlith");
        globals["__builtins__"] = py::handle(PyEval_GetBuiltins());
        py::object run = steal(PyCFunction_New(&g_run_pending, nullptr));
        if (!run) throw py::error_already_set();
        globals["run"] = run;
        py::object code =
            steal(Py_CompileString(kHostCallSource, "<orlith host call>", Py_file_input));
        if (!code) throw py::error_already_set();
        py::object done = steal(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
        if (!done) throw py::error_already_set();
        // Running the definition may have let the interpreter lock go: another thread may have
        // made one meanwhile, and the first one made stays.
        if (!g_host_call) g_host_call = globals["host_call"];
    } catch (const std::exception&) {
        PyErr_Clear();
    }
    return g_host_call;
}

}  // namespace

bool python_frame_current() {
    PyThreadState* state = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030D0000
    return state->current_frame != nullptr;
#elif PY_VERSION_HEX >= 0x030B0000
    return state->cframe && state->cframe->current_frame != nullptr;
#else
    return state->frame != nullptr;
#endif
}

void run_beneath_host_call(void (*invoke)(void*), void* context) {
    pending_work work;
    work.invoke = invoke;
    work.context = context;
    if (py::handle function = host_call()) {
        pending_work* outer = t_pending;
        t_pending = &work;
        // host_call only hands back what run() gave it: a failure here is its own, not the work's.
        if (!steal(PyObject_CallNoArgs(function.ptr()))) PyErr_Clear();
        t_pending = outer;
    }
    if (!work.ran) {
        // No frame could be had (out of memory, as a rule): the work is worth more than the frame.
        invoke(context);
        return;
    }
    if (work.left_pending) work.left_pending->restore();
    if (work.failure) std::rethrow_exception(work.failure);
}

void forget_host_call() { g_host_call = py::object(); }

}  // namespace orlith

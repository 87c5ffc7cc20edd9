#include "core/process_path.h"

#include <pybind11/pybind11.h>

#include <climits>
#include <new>
#include <utility>

#include "common/log.h"
#include "common/py_ref.h"
#include "config/py_access.h"
#include "core/engine_call.h"
#include "core/engine_registry.h"

namespace orlith {

namespace py = pybind11;

namespace {

py::tuple status_tuple(int32_t status, py::object result) {
    if (!result) result = py::none();
    py::object code = steal(PyLong_FromLong(status));
    if (!code) throw py::error_already_set();
    py::tuple pair = steal<py::tuple>(PyTuple_New(2));
    if (!pair) throw py::error_already_set();
    PyTuple_SET_ITEM(pair.ptr(), 0, hand_over(std::move(code)));
    PyTuple_SET_ITEM(pair.ptr(), 1, hand_over(std::move(result)));
    return pair;
}

}  // namespace

namespace {

int32_t run_process_call(PyObject* const* args, Py_ssize_t nargs, py::object& result) {
    static const char* const kName = "vexa_py::sdk_process";
    const Py_ssize_t n = nargs - 2;
    if (n < 0) return -1;
    const int64_t handle = as_int64(args[0]);
    if (handle <= 0) return -1;
    engine_ref engine = find_engine(handle);
    if (!engine) {
        log_error("%s bad handle %lld\n", kName, static_cast<long long>(handle));
        return -1;
    }
    if (n > INT32_MAX) {
        log_error("%s too many inputs: %lld\n", kName, static_cast<long long>(n));
        return -1;
    }
    // The engine is entered before the stage is converted: Python code run by the conversion that
    // calls back into this engine meets a busy engine, as it would inside the framework.
    engine_call call(*engine, kName);
    if (!call.entered()) return -1;
    const int32_t stage = as_int32(args[1]);
    // The inputs stay the caller's: its argument array keeps them alive for the call.
    return call.run(stage, int32_t(n), args + 2, result);
}

}  // namespace

PyObject* process_python(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    try {
        py::object result;
        const int32_t status = run_process_call(args, nargs, result);
        return hand_over(status_tuple(status, std::move(result)));
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();  // conversion errors become RuntimeError, as everywhere in the module
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

}  // namespace orlith

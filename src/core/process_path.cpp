#include "core/process_path.h"

#include <pybind11/pybind11.h>

#include <new>
#include <vector>

#include "common/log.h"
#include "config/py_access.h"
#include "core/engine_call.h"
#include "core/engine_registry.h"

namespace orlith {

namespace py = pybind11;

namespace {

py::tuple status_tuple(int32_t status, PyObject* result_or_null) {
    PyObject* result = result_or_null;
    if (!result) {
        Py_INCREF(Py_None);
        result = Py_None;
    }
    PyObject* code = PyLong_FromLong(status);
    if (!code) {
        Py_DECREF(result);
        throw py::error_already_set();
    }
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(result);
        Py_DECREF(code);
        throw py::error_already_set();
    }
    PyTuple_SET_ITEM(pair, 0, code);
    PyTuple_SET_ITEM(pair, 1, result);
    return py::reinterpret_steal<py::tuple>(pair);
}

}  // namespace

namespace {

int32_t run_process_call(PyObject* const* args, Py_ssize_t nargs, PyObject** result) {
    const Py_ssize_t n = nargs - 2;
    if (n < 0) return -1;
    const int64_t handle = as_int64(args[0]);
    if (handle <= 0) return -1;
    engine_ref engine = find_engine(handle);
    if (!engine) {
        log_error("%s bad handle %lld\n", "vexa_py::sdk_process", static_cast<long long>(handle));
        return -1;
    }
    engine_call_lock lock(*engine);
    std::vector<PyObject*>& inputs = engine->input_objects;
    inputs.resize(size_t(n));
    const int32_t stage = as_int32(args[1]);
    // Borrowed: the caller's arguments keep the inputs alive for the call.
    for (Py_ssize_t i = 0; i < n; ++i) inputs[size_t(i)] = args[i + 2];
    const int32_t status = engine->OnProcess(result, stage, int32_t(n), inputs.data());
    if (status != 0 && *result) Py_CLEAR(*result);
    return status;
}

}  // namespace

PyObject* process_python(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* result = nullptr;
    try {
        const int32_t status = run_process_call(args, nargs, &result);
        return status_tuple(status, result).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();  // conversion errors become RuntimeError, as everywhere in the module
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    Py_XDECREF(result);
    return nullptr;
}

}  // namespace orlith

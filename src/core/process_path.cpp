#include "core/process_path.h"

#include "common/log.h"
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

py::tuple process_python(const py::args& args) {
    PyObject* arguments = args.ptr();
    const Py_ssize_t n = PyTuple_GET_SIZE(arguments) - 2;
    if (n < 0) return status_tuple(-1, nullptr);
    const int64_t handle = py::handle(PyTuple_GET_ITEM(arguments, 0)).cast<int64_t>();
    if (handle <= 0) return status_tuple(-1, nullptr);
    engine_ref engine = find_engine(handle);
    if (!engine) {
        log_error("%s bad handle %lld\n", "vexa_py::sdk_process", static_cast<long long>(handle));
        return status_tuple(-1, nullptr);
    }
    engine_call_lock lock(*engine);
    std::vector<PyObject*>& inputs = engine->input_objects;
    inputs.resize(size_t(n));
    const int32_t stage = py::handle(PyTuple_GET_ITEM(arguments, 1)).cast<int32_t>();
    for (Py_ssize_t i = 0; i < n; ++i) inputs[size_t(i)] = PyTuple_GET_ITEM(arguments, i + 2);
    PyObject* result = nullptr;
    const int32_t status = engine->OnProcess(&result, stage, int32_t(n), inputs.data());
    if (status != 0) {
        Py_XDECREF(result);
        result = nullptr;
    }
    return status_tuple(status, result);
}

}  // namespace orlith

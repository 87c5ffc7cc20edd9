#include "core/c_process_path.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <exception>
#include <vector>

#include "common/log.h"
#include "core/engine_call.h"
#include "core/engine_registry.h"

namespace orlith {

namespace py = pybind11;

namespace {

const char* const kName = "sdk_process_cc";

// NumPy's NPY_ITEM_REFCOUNT descriptor flag and NPY_CORDER.
constexpr uint64_t kItemHoldsReferences = 0x01;
constexpr int kOrderC = 0;

// The C path owns one reference in every input_objects entry for the length of the call; they go
// whatever way the call ends, so the engine never keeps a stale pointer.
class owned_inputs {
public:
    owned_inputs(std::vector<PyObject*>& slots, size_t count) : slots_(slots) {
        slots_.assign(count, nullptr);
    }
    ~owned_inputs() {
        for (PyObject*& slot : slots_) Py_CLEAR(slot);
    }
    owned_inputs(const owned_inputs&) = delete;
    owned_inputs& operator=(const owned_inputs&) = delete;

private:
    std::vector<PyObject*>& slots_;
};

// NumPy's data type for a one-letter type code, converted once per process: the converter parses
// text, and its answer for a code never changes. The interpreter lives once per process, so the
// descriptors are never stale; they are kept, never released.
py::dtype dtype_of(const std::string& format) {
    static PyObject* converted[128] = {};
    const unsigned char code = format.size() == 1 ? static_cast<unsigned char>(format[0]) : 0;
    if (code == 0 || code >= 128) return py::dtype(format);
    if (!converted[code]) converted[code] = py::dtype(format).release().ptr();
    return py::reinterpret_borrow<py::dtype>(converted[code]);
}

// Builds input i as a new C-contiguous array holding a copy of the caller's buffer. Returns 0, or
// a failure status after its Error line.
int32_t make_input(const C_node_info& node, size_t i, int32_t batch, const void* buffer,
                   PyObject*& slot) {
    if (node.shape.empty()) {
        log_error("%s input %d has no dimension to take the batch\n", kName, int(i));
        return kStatusFailed;
    }
    try {
        std::vector<py::ssize_t> shape(node.shape.begin(), node.shape.end());
        shape[0] = py::ssize_t(batch);
        py::array array(dtype_of(node.format), shape);
        const size_t bytes = size_t(array.nbytes());
        if (bytes != 0) {
            if (!buffer) {
                log_error("%s input %d buffer is null\n", kName, int(i));
                return kStatusInputCast;
            }
            std::memcpy(array.mutable_data(), buffer, bytes);
        }
        slot = array.release().ptr();
        return 0;
    } catch (const std::exception& error) {
        // A type code NumPy refuses, a negative dimension or batch, a size that overflows.
        log_error("%s input %d cannot become an array , %s\n", kName, int(i), error.what());
        return kStatusInputCast;
    }
}

// Item i of the result as an array: arrays as they are, anything else through NumPy's
// array-from-any conversion. Raises the conversion's error.
py::array result_array(PyObject* item) {
    if (py::array::check_(item)) return py::reinterpret_borrow<py::array>(item);
    auto& api = py::detail::npy_api::get();
    PyObject* made = api.PyArray_FromAny_(item, nullptr, 0, 0,
                                          py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(made);
}

// Writes the array's elements in C order from the start of buffer.
void copy_out(const py::array& array, void* buffer) {
    const size_t bytes = size_t(array.nbytes());
    if (bytes == 0) return;
    if (array.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) {
        std::memcpy(buffer, array.data(), bytes);
        return;
    }
    // A strided view (a transpose, a slice) is copied element by element by NumPy into an array
    // laid over the caller's buffer, in C order: one pass, no temporary.
    auto& api = py::detail::npy_api::get();
    if (array.dtype().flags() & kItemHoldsReferences) {
        // NumPy's copy into an array of references releases what it overwrites, and the caller's
        // buffer holds no references: such elements go through a C-ordered copy of our own.
        py::array ordered = py::reinterpret_steal<py::array>(
            api.PyArray_NewCopy_(array.ptr(), kOrderC));
        if (!ordered) throw py::error_already_set();
        std::memcpy(buffer, ordered.data(), bytes);
        return;
    }
    PyObject* descr = array.dtype().release().ptr();  // NewFromDescr steals it
    py::object target = py::reinterpret_steal<py::object>(api.PyArray_NewFromDescr_(
        api.PyArray_Type_, descr, int(array.ndim()), const_cast<Py_intptr_t*>(array.shape()),
        nullptr, buffer, py::detail::npy_api::NPY_ARRAY_WRITEABLE_, nullptr));
    if (!target) throw py::error_already_set();
    if (api.PyArray_CopyInto_(target.ptr(), array.ptr()) < 0) throw py::error_already_set();
}

int32_t deliver_outputs(PyObject* result, const C_sub_graph& graph, void* const* outputs,
                        const int64_t* output_capacity) {
    const int m = int(graph.output.size());
    int k = -1;
    if (PyTuple_Check(result)) {
        k = int(PyTuple_GET_SIZE(result));
    } else if (PyList_Check(result)) {
        // ONNX Runtime returns a list: it is read exactly like a tuple.
        k = int(PyList_GET_SIZE(result));
    }
    if (m != k) {
        log_error("output_num:%d does not match infer output num:%d\n", m, k);
        return kStatusOutputCount;
    }
    const bool is_tuple = PyTuple_Check(result);

    // Every item is converted and measured before anything is written, so that a result too
    // large for its buffer leaves all buffers untouched.
    int32_t status = 0;
    std::vector<py::array> arrays;
    arrays.reserve(size_t(m));
    for (int i = 0; i < m; ++i) {
        PyObject* item = is_tuple ? PyTuple_GET_ITEM(result, i) : PyList_GET_ITEM(result, i);
        try {
            arrays.push_back(result_array(item));
        } catch (const std::exception& error) {
            log_error("result cast failed , %s\n", error.what());
            status = kStatusOutputCast;
            break;
        }
    }
    for (size_t i = 0; i < arrays.size(); ++i) {
        const int64_t bytes = int64_t(arrays[i].nbytes());
        if (bytes == 0) continue;
        if (!outputs || !outputs[i]) {
            log_error("%s output %d buffer is null\n", kName, int(i));
            return kStatusFailed;
        }
        if (output_capacity && output_capacity[i] >= 0 && bytes > output_capacity[i]) {
            log_error("%s output %d needs %lld bytes , its buffer holds %lld\n", kName, int(i),
                      static_cast<long long>(bytes), static_cast<long long>(output_capacity[i]));
            return kStatusFailed;
        }
    }
    // The outputs before an unconvertible item are written; it and the later ones are not.
    for (size_t i = 0; i < arrays.size(); ++i) copy_out(arrays[i], outputs ? outputs[i] : nullptr);
    return status;
}

}  // namespace

int32_t process_c_locked(C_engine_base& engine, int32_t stage, int32_t batch,
                         void* const* inputs, void* const* outputs,
                         const int64_t* output_capacity) {
    // Every negative stage counts as too large.
    if (uint64_t(int64_t(stage)) >= uint64_t(engine.sub_graphs.size())) return kStatusFailed;
    const C_sub_graph& graph = engine.sub_graphs[size_t(stage)];
    const size_t n = graph.input.size();
    try {
        PyObject* result = nullptr;
        int32_t status;
        {
            owned_inputs owned(engine.input_objects, n);
            for (size_t i = 0; i < n; ++i) {
                status = make_input(graph.input[i], i, batch, inputs ? inputs[i] : nullptr,
                                    engine.input_objects[i]);
                if (status != 0) return status;
            }
            status = engine.OnProcess(&result, stage, int32_t(n), engine.input_objects.data());
        }
        if (status != 0) {
            Py_XDECREF(result);
            return status;
        }
        py::object owned_result = py::reinterpret_steal<py::object>(result);
        return deliver_outputs(result, graph, outputs, output_capacity);
    } catch (const std::exception& error) {
        // Nothing may leave a C host's call as an exception.
        log_error("%s except %s\n", kName, error.what());
        return kStatusFailed;
    }
}

int32_t process_c(int64_t handle, int32_t stage, int32_t batch, void* const* inputs,
                  void* const* outputs, const int64_t* output_capacity) {
    if (handle == 0) return kStatusFailed;
    engine_ref engine = find_engine(handle);
    if (!engine) {
        log_error("%s bad handle %lld\n", kName, static_cast<long long>(handle));
        return kStatusFailed;
    }
    if (uint64_t(int64_t(stage)) >= uint64_t(engine->sub_graphs.size())) return kStatusFailed;
    engine_call_lock lock(*engine);
    return process_c_locked(*engine, stage, batch, inputs, outputs, output_capacity);
}

}  // namespace orlith

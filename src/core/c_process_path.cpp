#include "core/c_process_path.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/dtype.h"
#include "common/log.h"
#include "common/py_ref.h"
#include "config/graph_config.h"
#include "core/call_table.h"
#include "core/engine_registry.h"

namespace orlith {

namespace py = pybind11;

namespace {

// NumPy's NPY_ITEM_REFCOUNT descriptor flag and NPY_CORDER.
constexpr uint64_t kItemHoldsReferences = 0x01;
constexpr int kOrderC = 0;

// NumPy's data type for a type code, converted once per process: the converter parses text, and
// its answer for a code never changes. The interpreter lives once per process, so the descriptors
// are never stale; they are kept, never released, and handed out borrowed (every call of the C
// path asks for one per node). Needs the interpreter lock, which also guards the tables.
// Never destroyed: at process exit the interpreter is gone before static destructors run.
py::object* const g_converted_dtypes = new py::object[128];

py::handle dtype_of(const std::string& format) {
    const unsigned char code = format.size() == 1 ? static_cast<unsigned char>(format[0]) : 0;
    if (code != 0 && code < 128) {
        py::object& converted = g_converted_dtypes[code];
        if (!converted) converted = py::dtype(format);
        return converted;
    }
    // The type table's codes are all one letter; any other text is kept by its own.
    static auto* const others = new std::vector<std::pair<std::string, py::object>>;
    for (const auto& known : *others) {
        if (known.first == format) return known.second;
    }
    others->emplace_back(format, py::dtype(format));
    return others->back().second;
}

// True when the engine's kept array can carry this call's input: nobody else holds it, and it is
// still the C-contiguous, writable array of this type and shape that we made.
bool reusable(py::handle kept, py::handle descr, const call_table<Py_intptr_t>& shape) {
    if (!kept || Py_REFCNT(kept.ptr()) != 1) return false;
    const auto* array = py::detail::array_proxy(kept.ptr());
    constexpr int kFlags = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                           py::detail::npy_api::NPY_ARRAY_WRITEABLE_ |
                           py::detail::npy_api::NPY_ARRAY_OWNDATA_;
    if (array->descr != descr.ptr() || (array->flags & kFlags) != kFlags || array->base)
        return false;
    if (size_t(array->nd) != shape.size()) return false;
    for (size_t d = 0; d < shape.size(); ++d) {
        if (array->dimensions[d] != shape[d]) return false;
    }
    return true;
}

// Builds input i as a C-contiguous array of the given shape holding a copy of the caller's buffer:
// the engine's kept array of the last call when it fits, else a new one that the engine keeps for
// the next call. Returns 0, or a failure status after its Error line.
int32_t make_input(const char* caller, const C_node_info& node, size_t i,
                   const call_table<Py_intptr_t>& shape, const void* buffer, py::object& kept,
                   py::object& slot) {
    try {
        const py::handle type = dtype_of(node.format);
        if (!reusable(kept, type, shape)) {
            auto& api = py::detail::npy_api::get();
            // NewFromDescr takes the descriptor's reference over.
            py::object made = steal(api.PyArray_NewFromDescr_(
                api.PyArray_Type_, hand_over(borrow(type)), int(shape.size()),
                const_cast<Py_intptr_t*>(shape.size() ? &shape[0] : nullptr), nullptr, nullptr, 0,
                nullptr));
            if (!made) throw py::error_already_set();
            kept = std::move(made);
        }
        py::array array = borrow<py::array>(kept);
        const size_t bytes = size_t(array.nbytes());
        if (bytes != 0) {
            if (!buffer) {
                log_error("%s input %d buffer is null\n", caller, int(i));
                return kStatusInputCast;
            }
            std::memcpy(array.mutable_data(), buffer, bytes);
        }
        slot = array;
        return 0;
    } catch (const std::exception& error) {
        // A type code NumPy refuses, a negative dimension or batch, a size that overflows.
        log_error("%s input %d cannot become an array , %s\n", caller, int(i), error.what());
        return kStatusInputCast;
    }
}

// Input i shaped as its descriptor with batch as first dimension.
int32_t make_batch_input(const char* caller, const C_node_info& node, size_t i, int32_t batch,
                         const void* buffer, py::object& kept, py::object& slot) {
    if (node.shape.empty()) {
        log_error("%s input %d has no dimension to take the batch\n", caller, int(i));
        return kStatusFailed;
    }
    call_table<Py_intptr_t> shape(node.shape.size());
    if (!shape.ok()) {
        log_error("%s malloc failed\n", caller);
        return kStatusFailed;
    }
    for (size_t d = 1; d < node.shape.size(); ++d) {
        if (node.shape[d] >= 0) continue;
        // The buffer's length is known to its caller alone.
        log_error(
            "%s input %d (%s) has no size known for batch %d and shape %s (dimension %d is "
            "free): a free dimension needs the tensor call, sdk_process_tensors_cc "
            "(vexa.sdk_process_tensors in Java)\n",
            caller, int(i), node.name.c_str(), int(batch), shape_text(node.shape).c_str(), int(d));
        return kStatusInputCast;
    }
    for (size_t d = 0; d < node.shape.size(); ++d) shape[d] = Py_intptr_t(node.shape[d]);
    shape[0] = Py_intptr_t(batch);
    return make_input(caller, node, i, shape, buffer, kept, slot);
}

// Bytes of the configured shape with batch first, in the configured type; -1 when a later
// dimension is free (or the product overflows), so the configuration does not tell.
int64_t configured_bytes(const C_node_info& node, int32_t batch) {
    if (node.shape.empty() || batch < 0) return -1;
    // Overflow found by the multiplication itself: a division per dimension costs more than the
    // rest of the check.
    int64_t bytes = dtype_width(node.dtype);
    for (size_t d = 0; d < node.shape.size(); ++d) {
        const int64_t dim = d == 0 ? batch : node.shape[d];
        if (dim < 0) return -1;
        if (__builtin_mul_overflow(bytes, dim, &bytes)) return -1;
    }
    return bytes;
}

// Every output's room in bytes, from the capacities or the configuration. False after the
// Error line of an output whose room cannot be known or whose type no buffer can carry.
bool rooms_of(const char* caller, const C_sub_graph& graph, int32_t batch, output_room room,
              call_table<int64_t>& rooms) {
    for (size_t i = 0; i < graph.output.size(); ++i) {
        const C_node_info& node = graph.output[i];
        if (node.dtype == STR) {
            // Text results are interpreter objects that die with the call.
            log_error("%s output %d (%s) is of type str, which a buffer cannot carry\n", caller,
                      int(i), node.name.c_str());
            return false;
        }
        if (room.capacities) {
            rooms[i] = room.capacities[i];
            continue;
        }
        rooms[i] = configured_bytes(node, batch);
        if (rooms[i] < 0) {
            log_error(
                "%s output %d (%s) has no room known for batch %d and shape %s: a free "
                "dimension needs sdk_process_sized_cc\n",
                caller, int(i), node.name.c_str(), int(batch), shape_text(node.shape).c_str());
            return false;
        }
    }
    return true;
}

bool is_numeric_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

// Item i of the result as an array of the node's element type, C-contiguous unless it already
// was of that type: arrays of another numeric type are converted, anything else goes through
// NumPy's array-from-any conversion first. Raises the conversion's error; an array that is not
// numbers (texts, objects) for a numeric node is refused with an std::invalid_argument.
py::array result_array(py::handle item, const C_node_info& node) {
    auto& api = py::detail::npy_api::get();
    // Not default-constructed: that would make an empty NumPy array first.
    const py::array array =
        py::array::check_(item)
            ? borrow<py::array>(item)
            : steal<py::array>(api.PyArray_FromAny_(
                  item.ptr(), nullptr, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr));
    if (!array) throw py::error_already_set();
    const py::handle wanted = dtype_of(node.format);
    // A framework's arrays of a node's type carry NumPy's own descriptor of it, as ours does.
    if (py::detail::array_proxy(array.ptr())->descr == wanted.ptr()) return array;
    if (api.PyArray_EquivTypes_(array.dtype().ptr(), wanted.ptr())) return array;
    if (!is_numeric_kind(array.dtype().kind())) {
        throw std::invalid_argument("output " + node.name + " holds " +
                                    py::str(array.dtype()).cast<std::string>() + " elements, not " +
                                    node.dtype_name);
    }
    // FromAny takes the descriptor's reference over.
    py::array converted = steal<py::array>(api.PyArray_FromAny_(
        array.ptr(), hand_over(borrow(wanted)), 0, 0,
        py::detail::npy_api::NPY_ARRAY_FORCECAST_ | py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
            py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_,
        nullptr));
    if (!converted) throw py::error_already_set();
    return converted;
}

// Writes the array's elements, bytes of them, in C order from the start of buffer.
void copy_out(const py::array& array, size_t bytes, void* buffer) {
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
        py::array ordered = steal<py::array>(api.PyArray_NewCopy_(array.ptr(), kOrderC));
        if (!ordered) throw py::error_already_set();
        std::memcpy(buffer, ordered.data(), bytes);
        return;
    }
    // NewFromDescr takes the descriptor's reference over.
    py::object target = steal(
        api.PyArray_NewFromDescr_(api.PyArray_Type_, hand_over(array.dtype()), int(array.ndim()),
                                  const_cast<Py_intptr_t*>(array.shape()), nullptr, buffer,
                                  py::detail::npy_api::NPY_ARRAY_WRITEABLE_, nullptr));
    if (!target) throw py::error_already_set();
    if (api.PyArray_CopyInto_(target.ptr(), array.ptr()) < 0) throw py::error_already_set();
}

// Writes type, rank, shape and size of a result into its descriptor. False after the Error line
// of a result of more dimensions than a descriptor holds.
bool describe(const char* caller, size_t i, const C_node_info& node, const py::array& array,
              orlith_tensor& described) {
    described.size = int64_t(array.nbytes());
    described.dtype = node.dtype;
    const auto rank = array.ndim();
    described.rank = int32_t(std::min<py::ssize_t>(rank, ORLITH_MAX_RANK));
    for (int32_t d = 0; d < described.rank; ++d) described.shape[d] = int64_t(array.shape(d));
    if (rank <= ORLITH_MAX_RANK) return true;
    log_error("%s output %d (%s) has %d dimensions , a tensor holds at most %d\n", caller, int(i),
              node.name.c_str(), int(rank), ORLITH_MAX_RANK);
    return false;
}

int32_t deliver_outputs(const char* caller, const py::object& result, const C_sub_graph& graph,
                        void* const* outputs, call_table<int64_t>& rooms, int64_t* sizes,
                        int32_t* written, orlith_tensor* described = nullptr,
                        const output_allocator* allocate = nullptr) {
    const int m = int(graph.output.size());
    int k = -1;
    const bool is_tuple = PyTuple_Check(result.ptr());
    if (is_tuple) {
        k = int(PyTuple_GET_SIZE(result.ptr()));
    } else if (PyList_Check(result.ptr())) {
        // ONNX Runtime returns a list: it is read exactly like a tuple.
        k = int(PyList_GET_SIZE(result.ptr()));
    }
    if (m != k) {
        log_error("output_num:%d does not match infer output num:%d\n", m, k);
        return kStatusOutputCount;
    }
    // Items are owned here: a list result could change under Python code run by a conversion.
    call_table<py::object> items{size_t(m)};
    // Held as plain objects: a default py::array is an empty NumPy array, made for nothing.
    call_table<py::object> arrays{size_t(m)};
    call_table<int64_t> measured{size_t(m)};  // each array's bytes
    if (!items.ok() || !arrays.ok() || !measured.ok()) {
        log_error("%s malloc failed\n", caller);
        return kStatusFailed;
    }
    for (int i = 0; i < m; ++i) {
        items[size_t(i)] =
            borrow(is_tuple ? PyTuple_GET_ITEM(result.ptr(), i) : PyList_GET_ITEM(result.ptr(), i));
    }

    // Every item is converted and measured before anything is written, so that a result too
    // large for its buffer leaves all buffers untouched.
    int32_t status = 0;
    size_t converted = 0;
    for (; converted < size_t(m); ++converted) {
        try {
            arrays[converted] = result_array(items[converted], graph.output[converted]);
        } catch (const std::exception& error) {
            log_error("result cast failed , %s\n", error.what());
            status = kStatusOutputCast;
            break;
        }
    }
    auto array_at = [&](size_t i) { return borrow<py::array>(arrays[i]); };
    // Measured once every conversion (which may run Python code) is done; nothing runs after.
    for (size_t i = 0; i < converted; ++i) measured[i] = int64_t(array_at(i).nbytes());
    bool described_all = true;
    for (size_t i = 0; described && i < converted; ++i) {
        described_all =
            describe(caller, i, graph.output[i], array_at(i), described[i]) && described_all;
    }
    if (!described_all) return kStatusFailed;
    // Buffers of the allocator's making, when the caller leaves the room to the results.
    call_table<void*> allocated{allocate ? size_t(m) : 0};
    if (allocate) {
        if (!allocated.ok()) {
            log_error("%s malloc failed\n", caller);
            return kStatusFailed;
        }
        for (size_t i = 0; i < converted; ++i) {
            rooms[i] = measured[i];
            allocated[i] = (*allocate)(i, rooms[i]);
        }
        outputs = allocated.data();
    }
    for (size_t i = 0; i < converted; ++i) {
        const int64_t bytes = measured[i];
        if (sizes) sizes[i] = bytes;
        if (bytes > rooms[i]) {
            log_error("%s output %d (%s) needs %lld bytes , its buffer holds %lld\n", caller,
                      int(i), graph.output[i].name.c_str(), static_cast<long long>(bytes),
                      static_cast<long long>(rooms[i]));
            for (size_t j = i + 1; sizes && j < converted; ++j) sizes[j] = measured[j];
            return kStatusFailed;
        }
        if (bytes != 0 && (!outputs || !outputs[i])) {
            log_error("%s output %d buffer is null\n", caller, int(i));
            return kStatusFailed;
        }
    }
    // The outputs before an unconvertible item are written; it and the later ones are not.
    for (size_t i = 0; i < converted; ++i) {
        copy_out(array_at(i), size_t(measured[i]), outputs ? outputs[i] : nullptr);
        if (written) *written = int32_t(i + 1);
    }
    return status;
}

std::string tensor_shape_text(const orlith_tensor& tensor) {
    return shape_text(std::vector<int64_t>(tensor.shape, tensor.shape + tensor.rank));
}

// True when the tensor can feed the node: a type that is the node's (or 0), a rank a tensor holds,
// no negative dimension, and exactly the bytes of its shape. False after the Error line.
bool tensor_fits_node(const char* caller, const C_node_info& node, size_t i,
                      const orlith_tensor& given) {
    const int index = int(i);
    if (node.dtype == STR) {
        log_error("%s input %d (%s) is of type str, which a buffer cannot carry\n", caller, index,
                  node.name.c_str());
        return false;
    }
    if (given.dtype != 0 && given.dtype != node.dtype) {
        log_error("%s input %d (%s) is given as type %d , the node's type is %d (%s)\n", caller,
                  index, node.name.c_str(), int(given.dtype), int(node.dtype),
                  node.dtype_name.c_str());
        return false;
    }
    if (given.rank < 0 || given.rank > ORLITH_MAX_RANK) {
        log_error("%s input %d (%s) has rank %d , a tensor holds 0 to %d dimensions\n", caller,
                  index, node.name.c_str(), int(given.rank), ORLITH_MAX_RANK);
        return false;
    }
    int64_t bytes = dtype_width(node.dtype);
    for (int32_t d = 0; d < given.rank; ++d) {
        const int64_t dim = given.shape[d];
        if (dim < 0) {
            log_error("%s input %d (%s) has the shape %s , a dimension cannot be negative\n",
                      caller, index, node.name.c_str(), tensor_shape_text(given).c_str());
            return false;
        }
        if (dim != 0 && bytes > INT64_MAX / dim) {
            log_error("%s input %d (%s) has the shape %s , too large for memory\n", caller, index,
                      node.name.c_str(), tensor_shape_text(given).c_str());
            return false;
        }
        bytes *= dim;
    }
    if (given.bytes != bytes) {
        log_error("%s input %d (%s) holds %lld bytes , its shape %s of %s needs %lld\n", caller,
                  index, node.name.c_str(), static_cast<long long>(given.bytes),
                  tensor_shape_text(given).c_str(), node.dtype_name.c_str(),
                  static_cast<long long>(bytes));
        return false;
    }
    return true;
}

}  // namespace

int32_t process_c_entered(engine_call& call, const char* caller, int32_t stage, int32_t batch,
                          void* const* inputs, void* const* outputs, output_room room) {
    if (room.written) *room.written = 0;
    const C_sub_graph* graph = call.stage(stage);
    if (!graph) return kStatusFailed;
    // The inputs are this call's own: built here, released when it ends, whatever way.
    const size_t n = graph->input.size();
    call_table<py::object> owned(n);
    call_table<PyObject*> passed(n);
    call_table<int64_t> rooms(graph->output.size());
    if (!owned.ok() || !passed.ok() || !rooms.ok()) {
        log_error("%s malloc failed\n", caller);
        return kStatusFailed;
    }
    for (size_t i = 0; i < n; ++i) {
        const int32_t status =
            make_batch_input(caller, graph->input[i], i, batch, inputs ? inputs[i] : nullptr,
                             call.kept_input(stage, i), owned[i]);
        if (status != 0) return status;
        passed[i] = owned[i].ptr();
    }
    if (!rooms_of(caller, *graph, batch, room, rooms)) return kStatusFailed;
    py::object result;
    const int32_t status = call.run(stage, int32_t(passed.size()), passed.data(), result);
    if (status != 0) return status;
    return deliver_outputs(caller, result, *graph, outputs, rooms, room.sizes, room.written);
}

int32_t process_tensors_entered(engine_call& call, const char* caller, int32_t stage,
                                const orlith_tensor* inputs, int32_t input_count,
                                orlith_tensor* outputs, int32_t output_count,
                                const output_allocator* allocate) {
    const C_sub_graph* graph = call.stage(stage);
    if (!graph) return kStatusFailed;
    const size_t n = graph->input.size(), m = graph->output.size();
    if (input_count < 0 || size_t(input_count) != n || (n != 0 && !inputs)) {
        log_error("%s stage %d takes %d inputs , %d given\n", caller, stage, int(n),
                  inputs || input_count == 0 ? int(input_count) : 0);
        return kStatusFailed;
    }
    if (output_count < 0 || size_t(output_count) != m || (m != 0 && !outputs)) {
        log_error("%s stage %d gives %d outputs , room for %d given\n", caller, stage, int(m),
                  outputs || output_count == 0 ? int(output_count) : 0);
        return kStatusFailed;
    }
    call_table<py::object> owned(n);
    call_table<PyObject*> passed(n);
    call_table<int64_t> capacities(m), rooms(m);
    if (!owned.ok() || !passed.ok() || !capacities.ok() || !rooms.ok()) {
        log_error("%s malloc failed\n", caller);
        return kStatusFailed;
    }
    for (size_t i = 0; i < n; ++i) {
        const C_node_info& node = graph->input[i];
        const orlith_tensor& given = inputs[i];
        if (!tensor_fits_node(caller, node, i, given)) return kStatusInputCast;
        call_table<Py_intptr_t> shape(size_t(given.rank));
        for (int32_t d = 0; d < given.rank; ++d) shape[size_t(d)] = Py_intptr_t(given.shape[d]);
        const int32_t status =
            make_input(caller, node, i, shape, given.data, call.kept_input(stage, i), owned[i]);
        if (status != 0) return status;
        passed[i] = owned[i].ptr();
    }
    for (size_t i = 0; i < m; ++i) {
        capacities[i] = allocate ? 0 : outputs[i].bytes;
        if (capacities[i] < 0) {
            log_error("%s output %d has a room of %lld bytes\n", caller, int(i),
                      static_cast<long long>(capacities[i]));
            return kStatusFailed;
        }
    }
    if (!rooms_of(caller, *graph, 0, output_room{capacities.data(), nullptr}, rooms)) {
        return kStatusFailed;
    }
    py::object result;
    const int32_t status = call.run(stage, int32_t(passed.size()), passed.data(), result);
    if (status != 0) return status;
    call_table<void*> buffers(m);
    if (!buffers.ok()) {
        log_error("%s malloc failed\n", caller);
        return kStatusFailed;
    }
    for (size_t i = 0; i < m && !allocate; ++i) buffers[i] = outputs[i].data;
    return deliver_outputs(caller, result, *graph, buffers.data(), rooms, nullptr, nullptr,
                           outputs, allocate);
}

int32_t process_tensors(const char* caller, int64_t handle, int32_t stage,
                        const orlith_tensor* inputs, int32_t input_count, orlith_tensor* outputs,
                        int32_t output_count) {
    engine_ref engine = engine_of(caller, handle);
    if (!engine) return kStatusFailed;
    engine_call call(*engine, caller);
    if (!call.entered()) return kStatusFailed;
    return process_tensors_entered(call, caller, stage, inputs, input_count, outputs, output_count,
                                   nullptr);
}

int32_t process_tensors_allocated(const char* caller, int64_t handle, int32_t stage,
                                  const orlith_tensor* inputs, int32_t input_count,
                                  orlith_tensor* outputs, int32_t output_count,
                                  const output_allocator& allocate) {
    engine_ref engine = engine_of(caller, handle);
    if (!engine) return kStatusFailed;
    engine_call call(*engine, caller);
    if (!call.entered()) return kStatusFailed;
    return process_tensors_entered(call, caller, stage, inputs, input_count, outputs, output_count,
                                   &allocate);
}

int32_t process_c(const char* caller, int64_t handle, int32_t stage, int32_t batch,
                  void* const* inputs, void* const* outputs, output_room room) {
    engine_ref engine = engine_of(caller, handle);
    if (!engine) return kStatusFailed;
    engine_call call(*engine, caller);
    if (!call.entered()) return kStatusFailed;
    return process_c_entered(call, caller, stage, batch, inputs, outputs, room);
}

}  // namespace orlith

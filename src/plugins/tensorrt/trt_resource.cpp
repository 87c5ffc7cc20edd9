/*
 * Runs TensorRT models through a plug-in library. OnCreate loads the library, reads the model,
 * describes the tensors of every stage and keeps the handle the plug-in gives back. OnProcess
 * binds each input directly or through a staging copy, makes one plug-in call and copies the
 * results into new arrays. The pointer, staging and held-array vectors are members reused from
 * call to call, so calls on one object must not overlap. Both paths use Python objects and need
 * the interpreter lock.
 */
#include "plugins/tensorrt/trt_resource.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "common/dtype.h"
#include "common/log.h"
#include "common/py_ref.h"
#include "model_io/model_reader.h"
#include "plugins/dylink_module.h"
#include "plugins/plugin_discovery.h"

namespace orlith {

namespace py = pybind11;

namespace {

// Same element layout as far as the plug-in can tell: int64 arrives as 'l' or 'q' alike.
bool same_layout(const py::dtype& have, const py::dtype& want) {
    // Big-endian data has the same type number but other bytes, so it must go through the staging
    // copy.
    return have.normalized_num() == want.normalized_num() && have.byteorder() != '>';
}

// Appends in step: entry i of shapes and entry i of sizes describe the same descriptor. Dimensions
// are narrowed to the 32 bits the plug-in interface carries.
void add_stage_lists(const std::vector<C_node_info>& nodes,
                     std::vector<std::vector<int32_t>>& shapes, std::vector<int32_t>& sizes) {
    for (const C_node_info& node : nodes) {
        std::vector<int32_t> shape;
        shape.reserve(node.shape.size());
        for (int64_t dim : node.shape) shape.push_back(static_cast<int32_t>(dim));
        shapes.push_back(std::move(shape));
        sizes.push_back(Get_dtype_size(node.dtype));
    }
}

}  // namespace

C_trt_resource::~C_trt_resource() {
    if (plugin_handle_) {
        trt_slots().cc_sdk_trt_delete(plugin_handle_);
        plugin_handle_ = nullptr;
    }
}

int32_t C_trt_resource::OnCreate(int32_t enable_graph) {
    log_debug("%s...\n", "C_trt_resource::OnCreate");
    std::string directory;
    if (!find_plugin_directory(kTrtPluginKind, directory)) return -1;
    // Must come before the first use of trt_slots() below, which gives the entry points of the
    // loaded library.
    if (!C_dylink_trt::instance().load_module(directory, engine_major, minor_version_)) {
        log_error("dylink_trt load failed");
        return -1;
    }
    model_buffer model;  // a decrypted model is wiped when OnCreate returns
    if (!model.read(model_dir, ase, {"aes decode failed"})) return -1;

    log_debug("config prepare...\n");
    plugin_abi::trt_shape_lists input_shapes, output_shapes;
    plugin_abi::trt_size_lists input_sizes, output_sizes;
    size_t most_inputs = 1;
    for (const C_sub_graph& stage : sub_graphs) {
        input_shapes.emplace_back();
        input_sizes.emplace_back();
        output_shapes.emplace_back();
        output_sizes.emplace_back();
        add_stage_lists(stage.input, input_shapes.back(), input_sizes.back());
        add_stage_lists(stage.output, output_shapes.back(), output_sizes.back());
        most_inputs = std::max(most_inputs, stage.input.size());
    }
    input_pointers_.resize(most_inputs);
    staging_buffers_.resize(most_inputs);
    held_arrays_.resize(most_inputs);

    log_debug("cc_sdk_trt_new ...\n");
    const trt_entry_points& plugin = trt_slots();
    int32_t status;
    // Version 1 takes the vectors themselves and a 32-bit model size; later versions take C tables
    // and a 64-bit size.
    if (plugin.interface_major == plugin_abi::kUnversionedMajor) {
        status = plugin.cc_sdk_trt_new(model.data(), static_cast<int32_t>(model.size()), device_id,
                                       enable_graph ? 1 : 0, &input_shapes, &input_sizes,
                                       &output_shapes, &output_sizes, &plugin_handle_);
    } else {
        // The tables only point into the four lists, so the lists must stay alive and unchanged
        // until the call returns.
        const plugin_abi::trt_tables inputs(input_shapes, input_sizes);
        const plugin_abi::trt_tables outputs(output_shapes, output_sizes);
        status =
            plugin.cc_sdk_trt_new_v2(model.data(), static_cast<int64_t>(model.size()), device_id,
                                     enable_graph ? 1 : 0, &inputs.shape_table, &inputs.size_table,
                                     &outputs.shape_table, &outputs.size_table, &plugin_handle_);
    }
    if (status != 0) {
        // Whatever a failed call left in the handle is dropped, so the destructor does not pass it
        // to cc_sdk_trt_delete.
        plugin_handle_ = nullptr;
        log_error("cc_sdk_trt_new failed");
        return -1;
    }
    return check_element_types();
}

int32_t C_trt_resource::check_element_types() {
    // The plug-in compares element sizes only: int32 and float32 agree there, and the values
    // would come back reinterpreted. A plug-in that names the model's types is asked for them.
    const auto element_type = trt_slots().cc_sdk_trt_element_type;
    if (!element_type) return 0;
    for (size_t s = 0; s < sub_graphs.size(); ++s) {
        const std::pair<const char*, const std::vector<C_node_info>*> lists[] = {
            {"input", &sub_graphs[s].input}, {"output", &sub_graphs[s].output}};
        for (int32_t is_output = 0; is_output < 2; ++is_output) {
            const auto& list = lists[is_output];
            for (size_t i = 0; i < list.second->size(); ++i) {
                const C_node_info& node = (*list.second)[i];
                const char* model_type =
                    element_type(plugin_handle_, int32_t(s), is_output, int32_t(i));
                // Null means the plug-in does not know the type, which is accepted like a match.
                if (!model_type || node.dtype_name == model_type) continue;
                log_error("%s stage %d %s %s is configured %s, the model's is %s\n",
                          "C_trt_resource::OnCreate", int(s), list.first, node.name.c_str(),
                          node.dtype_name.c_str(), model_type);
                // Deleted only after the message, because model_type is valid no longer than the
                // handle. Clearing the handle then keeps the destructor from deleting it again.
                trt_slots().cc_sdk_trt_delete(plugin_handle_);
                plugin_handle_ = nullptr;
                return -1;
            }
        }
    }
    return 0;
}

// Caches by format string, so a dtype is built on first use and reused for later batches.
const py::dtype& C_trt_resource::element_type(const C_node_info& descriptor) {
    auto found = element_types_.find(descriptor.format);
    if (found == element_types_.end()) {
        found = element_types_.emplace(descriptor.format, py::dtype(descriptor.format)).first;
    }
    return found->second;
}

int32_t C_trt_resource::bind_input(size_t i, const C_node_info& descriptor, py::handle input,
                                   int32_t& batch) {
    // Arrays as they are, anything else through NumPy's conversion (which raises on failure).
    py::array array(borrow(input));
    // Keeps the array alive until the plug-in call is over; a converted input may have no other
    // owner.
    held_arrays_[i] = array;
    const std::vector<int64_t>& want = descriptor.shape;
    const auto rank = static_cast<size_t>(array.ndim());
    // The plug-in reads the descriptor's shape with the batch in front: a rank-0 input or a
    // descriptor without dimensions has no batch to agree on.
    if (rank != want.size() || rank == 0) {
        log_error("bad input data\n");
        return -1;
    }
    const py::ssize_t* have = array.shape();
    // Input 0 sets the batch and the others must match it. With descriptors {32, 128}, a first
    // input of {5, 128} gives batch 5; a second of {4, 128} is refused below, and a first of {33,
    // 128} exceeds the graph's 32.
    if (i == 0) batch = static_cast<int32_t>(have[0]);
    if (batch > want[0]) {
        log_error("input batch size must lte graph batch size\n");
        return -1;
    }
    // Every input must hold exactly what the plug-in will read, or it reads past the data.
    bool fits = have[0] == batch;
    for (size_t d = 1; d < rank && fits; ++d) fits = have[d] == want[d];
    if (!fits) {
        log_error("bad input data\n");
        return -1;
    }
    const py::dtype& element = element_type(descriptor);
    const bool row_major = (array.flags() & py::array::c_style) != 0;
    if (row_major && same_layout(array.dtype(), element)) {
        input_pointers_[i] = const_cast<void*>(array.data());
        return 0;
    }
    // Staged: a row-major copy in the descriptor's element type. A column-major array is staged
    // too, since the plug-in reads every input in row-major order.
    std::vector<uint8_t>& buffer = staging_buffers_[i];
    size_t count = 1;
    for (size_t d = 0; d < rank; ++d) count *= static_cast<size_t>(have[d]);
    // A float32 input of {5, 128} takes 2560 bytes. The minimum of 1 gives an empty batch a real
    // address too. The resize must precede data(), since it may move the buffer.
    buffer.resize(std::max<size_t>(1, count * static_cast<size_t>(element.itemsize())));
    std::vector<py::ssize_t> shape(have, have + rank);
    // Passing a base object, here None, makes the array a view of the buffer; without one pybind11
    // would copy, and copyto_ would fill that copy instead.
    py::array staged(element, shape, buffer.data(), py::none());
    if (!copyto_) copyto_ = py::module_::import("numpy").attr("copyto");
    // "unsafe" lets NumPy narrow as well, for example float64 to float32 or int64 to int32,
    // without raising.
    copyto_(staged, array, py::arg("casting") = "unsafe");
    input_pointers_[i] = buffer.data();
    return 0;
}

// OnProcess indexes graph.input up to input_count, so this match must hold before it runs.
bool C_trt_resource::check_input_count(const C_sub_graph& graph, int32_t input_count) const {
    if (input_count >= 0 && static_cast<size_t>(input_count) == graph.input.size()) return true;
    log_bad_input_num(graph, input_count);
    return false;
}

int32_t C_trt_resource::OnProcess(PyObject** result, int32_t stage, int32_t input_count,
                                  PyObject* const* inputs) {
    static const char* const kName = "C_trt_resource::OnProcess";
    const C_sub_graph& graph = sub_graphs[static_cast<size_t>(stage)];
    const auto count = static_cast<size_t>(input_count);
    input_pointers_.resize(count);
    // These two only grow, so staging memory from earlier calls is reused.
    if (staging_buffers_.size() < count) staging_buffers_.resize(count);
    if (held_arrays_.size() < count) held_arrays_.resize(count);
    // Drops the array references on every way out, early returns and exceptions included, so the
    // engine does not keep the caller's inputs alive between calls.
    struct release_inputs {
        std::vector<py::object>& arrays;
        ~release_inputs() {
            for (auto& array : arrays) array = py::object();
        }
    } release{held_arrays_};

    int32_t batch = 1;
    for (size_t i = 0; i < count; ++i) {
        if (bind_input(i, graph.input[i], inputs[i], batch) != 0) return -1;
    }
    const size_t outputs = graph.output.size();
    // Cleared on each call so that an output the plug-in leaves unset shows up as null below, not
    // as a pointer from the last call.
    output_pointers_.assign(outputs, nullptr);
    output_sizes_.assign(outputs, 0);
    const int32_t status = trt_slots().cc_sdk_trt_process(
        plugin_handle_, stage, input_pointers_.data(), input_count, batch,
        output_pointers_.data(), output_sizes_.data());
    if (status != 0) return status;

    py::tuple items(outputs);
    for (size_t j = 0; j < outputs; ++j) {
        const C_node_info& descriptor = graph.output[j];
        if (!output_pointers_[j]) {
            log_error("%s no data for output %d\n", kName, static_cast<int>(j));
            return -1;
        }
        // The configured batch size gives way to the actual one: descriptor {32, 10} with batch 5
        // yields {5, 10}, which is 200 bytes copied for float32.
        output_shape_.assign(descriptor.shape.begin(), descriptor.shape.end());
        if (!output_shape_.empty()) output_shape_[0] = batch;
        // One allocation and one copy: the new array owns the data from the start.
        py::array output(element_type(descriptor), output_shape_);
        // The copy is needed because the plug-in's data is valid only until the next call on this
        // handle.
        std::memcpy(output.mutable_data(), output_pointers_[j], size_t(output.nbytes()));
        items[j] = std::move(output);
    }
    *result = hand_over(std::move(items));
    return 0;
}

}  // namespace orlith

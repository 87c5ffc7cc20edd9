// zorrin_engine<major>.<minor>.so: the TensorRT plug-in of the zorrin package. It runs the model
// bytes as an ONNX model through ONNX Runtime in the process's interpreter, whose lock every call
// holds by contract. Stage input i binds to model input i; a stage's outputs are the model's
// first outputs, in order. It speaks plug-in interface 2.1 and offers the version-1 entry points
// beside it, for loaders that know no version.
//
// Statuses: 0 success; 1 bad arguments; 2 model refused (cc_sdk_trt_new) or run failed
// (cc_sdk_trt_process); 3 a model output does not have the shape or element size described.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugins/plugin_abi.h"

namespace py = pybind11;

namespace {

using orlith::plugin_abi::int32_list;
using orlith::plugin_abi::trt_shape_lists;
using orlith::plugin_abi::trt_shape_table;
using orlith::plugin_abi::trt_size_lists;
using orlith::plugin_abi::trt_size_table;

constexpr int32_t kBadArguments = 1;
constexpr int32_t kFailed = 2;
constexpr int32_t kOutputMismatch = 3;

struct tensor_binding {
    std::vector<py::ssize_t> shape;  // as described; the first dimension becomes the batch
    py::dtype element;
    std::string element_name;  // the model's element type, as NumPy names it
};

struct stage_binding {
    std::vector<tensor_binding> inputs;
    std::vector<tensor_binding> outputs;
    py::list fetch;  // output names
};

struct trt_model {
    py::object run;
    std::vector<py::object> input_names;
    std::vector<stage_binding> stages;
    py::dict feeds;
    std::vector<py::array> outputs;  // the last call's outputs: their data is what we hand out
};

// An ONNX tensor type as NumPy names it; empty for types the plug-in does not carry.
const char* numpy_type_of(const std::string& onnx_type) {
    static const struct {
        const char* onnx;
        const char* numpy;
    } kTypes[] = {{"tensor(float)", "float32"}, {"tensor(double)", "float64"},
                  {"tensor(float16)", "float16"}, {"tensor(int8)", "int8"},
                  {"tensor(uint8)", "uint8"},   {"tensor(int16)", "int16"},
                  {"tensor(uint16)", "uint16"}, {"tensor(int32)", "int32"},
                  {"tensor(uint32)", "uint32"}, {"tensor(int64)", "int64"},
                  {"tensor(uint64)", "uint64"}, {"tensor(bool)", "bool"}};
    for (const auto& type : kTypes) {
        if (onnx_type == type.onnx) return type.numpy;
    }
    return "";
}

std::string shape_text(const std::vector<int32_t>& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
    return text + ")";
}

// Checks what the configuration describes against one model tensor; empty when they agree.
std::string bind_tensor(const char* role, size_t stage, size_t index, const py::handle& node,
                        const std::vector<int32_t>& shape, int32_t element_size,
                        tensor_binding& binding) {
    const std::string where = std::string(role) + " " + std::to_string(index) + " of stage " +
                              std::to_string(stage) + " (" + py::str(node.attr("name")).cast<std::string>() + ")";
    const std::string onnx_type = py::str(node.attr("type"));
    const char* numpy_type = numpy_type_of(onnx_type);
    if (!*numpy_type) return where + ": element type " + onnx_type + " is not supported";
    if (shape.empty() && std::string(role) == "input") {
        return where + ": an input needs a first dimension for the batch";
    }
    binding.element = py::dtype(numpy_type);
    binding.element_name = numpy_type;
    if (binding.element.itemsize() != element_size) {
        return where + ": element size " + std::to_string(element_size) + " given, the model has " +
               onnx_type;
    }
    py::list model_shape = node.attr("shape");
    if (model_shape.size() != shape.size()) {
        return where + ": shape " + shape_text(shape) + " given, the model's is " +
               py::str(model_shape).cast<std::string>();
    }
    binding.shape.assign(shape.begin(), shape.end());
    for (size_t d = 0; d < shape.size(); ++d) {
        py::handle dim = model_shape[d];
        const bool fixed = PyLong_Check(dim.ptr()) && dim.cast<long long>() >= 0;
        if ((fixed && dim.cast<long long>() != shape[d]) || (d > 0 && shape[d] < 0)) {
            return where + ": shape " + shape_text(shape) + " given, the model's is " +
                   py::str(model_shape).cast<std::string>();
        }
    }
    return {};
}

py::list execution_providers(int32_t device_id, bool enable_graph, py::list& options,
                             const py::module_& onnxruntime) {
    py::list providers;
    if (device_id < 0) {
        providers.append("CPUExecutionProvider");
        options.append(py::dict());
        return providers;
    }
    py::list available = onnxruntime.attr("get_available_providers")();
    const std::string device = std::to_string(device_id);
    for (const char* name : {"TensorrtExecutionProvider", "CUDAExecutionProvider",
                             "CPUExecutionProvider"}) {
        if (!available.contains(name)) continue;
        py::dict option;
        if (std::string(name) == "TensorrtExecutionProvider") {
            option["device_id"] = device;
            if (enable_graph) option["trt_cuda_graph_enable"] = "1";
        } else if (std::string(name) == "CUDAExecutionProvider") {
            option["device_id"] = device;
            if (enable_graph) option["enable_cuda_graph"] = "1";
        }
        providers.append(name);
        options.append(option);
    }
    return providers;
}

// The session options orlith's TensorRT engine left for this thread's creation (its "trt"
// section's session_options), taken so that no later session inherits them; None without any.
// The entry points' binary contract has no room for them, but we share orlith's interpreter.
py::object take_session_options() {
    py::module_ zorrin = py::module_::import("zorrin");
    if (!py::hasattr(zorrin, "_session_options")) return py::none();
    py::object pending = zorrin.attr("_session_options");
    return pending.attr("pop")(py::int_(PyThread_get_thread_ident()), py::none());
}

void report(const char* step, const std::string& why) {
    std::fprintf(stderr, "zorrin: %s: %s\n", step, why.c_str());
}

// The model bytes handed to ONNX Runtime through a pipe, which it reads by name: a session built
// from bytes keeps them for its whole life, one more copy of the model. The writer needs no
// interpreter lock, so ONNX Runtime may hold it while it reads.
class model_pipe {
public:
    model_pipe(const char* model, size_t size) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the model");
        read_end_ = ends[0];
        const int write_end = ends[1];
        writer_ = std::thread([model, size, write_end] {
            // A reader that gave up makes the write fail with EPIPE, not raise SIGPIPE.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            size_t done = 0;
            while (done < size) {
                const ssize_t put = ::write(write_end, model + done, size - done);
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) break;
                done += size_t(put);
            }
            ::close(write_end);
        });
    }
    ~model_pipe() {
        if (!link_.empty()) ::unlink(link_.c_str());
        if (!folder_.empty()) ::rmdir(folder_.c_str());
        ::close(read_end_);
        py::gil_scoped_release unlocked;
        writer_.join();
    }
    model_pipe(const model_pipe&) = delete;
    model_pipe& operator=(const model_pipe&) = delete;

    // The pipe's name: a link in a folder of its own. ONNX Runtime opens external data relative to
    // the model's folder, and /proc/self/fd would offer it every descriptor of the process.
    std::string path() {
        if (link_.empty()) {
            const char* temp = std::getenv("TMPDIR");
            const std::string base = ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm"
                                     : temp && *temp                         ? temp
                                                                             : "/tmp";
            std::string folder = base + "/zorrin-model-XXXXXX";
            if (!::mkdtemp(&folder[0])) throw std::runtime_error("no folder for the model's name");
            folder_ = folder;
            const std::string link = folder_ + "/model";
            if (::symlink(("/proc/self/fd/" + std::to_string(read_end_)).c_str(), link.c_str()) != 0)
                throw std::runtime_error("no name for the model");
            link_ = link;
        }
        return link_;
    }

private:
    int read_end_ = -1;
    std::thread writer_;
    std::string folder_;
    std::string link_;
};

}  // namespace

#define ZORRIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// cc_sdk_trt_new of either version, the lists as version 1 has them.
int32_t create(const char* model, int64_t model_size, int32_t device_id, uint8_t enable_graph,
               const trt_shape_lists* input_shapes, const trt_size_lists* input_sizes,
               const trt_shape_lists* output_shapes, const trt_size_lists* output_sizes,
               void** handle) {
    if (!handle) return kBadArguments;
    *handle = nullptr;
    if (!model || model_size <= 0 || !input_shapes || !input_sizes || !output_shapes ||
        !output_sizes || input_sizes->size() != input_shapes->size() ||
        output_shapes->size() != input_shapes->size() ||
        output_sizes->size() != input_shapes->size()) {
        return kBadArguments;
    }
    try {
        py::object session_options = take_session_options();
        py::module_ onnxruntime = py::module_::import("onnxruntime");
        py::list options;
        py::list providers = execution_providers(device_id, enable_graph != 0, options, onnxruntime);
        py::object session;
        {
            model_pipe bytes(model, size_t(model_size));
            session = onnxruntime.attr("InferenceSession")(
                bytes.path(), py::arg("sess_options") = session_options,
                py::arg("providers") = providers, py::arg("provider_options") = options);
        }
        // The model is the caller's for this call only: the session cannot be re-created from it
        // later, so it must neither try (a provider failing in a run is reported as a failed run)
        // nor look for the name of the pipe again, which is gone by then.
        if (py::hasattr(session, "disable_fallback")) session.attr("disable_fallback")();
        if (py::hasattr(session, "_model_path")) session.attr("_model_path") = py::none();
        py::list model_inputs = session.attr("get_inputs")();
        py::list model_outputs = session.attr("get_outputs")();

        auto engine = std::make_unique<trt_model>();
        engine->run = session.attr("run");
        for (py::handle node : model_inputs) engine->input_names.push_back(node.attr("name"));
        for (size_t s = 0; s < input_shapes->size(); ++s) {
            const auto& shapes_in = (*input_shapes)[s];
            const auto& sizes_in = (*input_sizes)[s];
            const auto& shapes_out = (*output_shapes)[s];
            const auto& sizes_out = (*output_sizes)[s];
            if (shapes_in.size() != sizes_in.size() || shapes_out.size() != sizes_out.size()) {
                return kBadArguments;
            }
            if (shapes_in.size() != model_inputs.size() || shapes_out.size() > model_outputs.size()) {
                report("model refused", "stage " + std::to_string(s) + " has " +
                                            std::to_string(shapes_in.size()) + " inputs and " +
                                            std::to_string(shapes_out.size()) +
                                            " outputs, the model " +
                                            std::to_string(model_inputs.size()) + " and " +
                                            std::to_string(model_outputs.size()));
                return kFailed;
            }
            stage_binding stage;
            stage.inputs.resize(shapes_in.size());
            stage.outputs.resize(shapes_out.size());
            for (size_t i = 0; i < shapes_in.size(); ++i) {
                const std::string why = bind_tensor("input", s, i, model_inputs[i], shapes_in[i],
                                                    sizes_in[i], stage.inputs[i]);
                if (!why.empty()) {
                    report("model refused", why);
                    return kFailed;
                }
            }
            for (size_t j = 0; j < shapes_out.size(); ++j) {
                py::handle node = model_outputs[j];
                const std::string why = bind_tensor("output", s, j, node, shapes_out[j],
                                                    sizes_out[j], stage.outputs[j]);
                if (!why.empty()) {
                    report("model refused", why);
                    return kFailed;
                }
                stage.fetch.append(node.attr("name"));
            }
            engine->stages.push_back(std::move(stage));
        }
        *handle = engine.release();
        return 0;
    } catch (const py::error_already_set& error) {
        report("model refused", error.what());
    } catch (const std::exception& error) {
        report("model refused", error.what());
    }
    return kFailed;
}

// A run of integers of version 2 as a list; false when it is not one.
bool take_list(const int32_list& given, std::vector<int32_t>& list) {
    if (given.count < 0 || (given.count > 0 && !given.items)) return false;
    list.assign(given.items, given.items + given.count);
    return true;
}

bool take_shapes(const trt_shape_table* table, trt_shape_lists& lists) {
    if (!table || table->count < 0 || (table->count > 0 && !table->stages)) return false;
    lists.resize(size_t(table->count));
    for (int32_t s = 0; s < table->count; ++s) {
        const auto& stage = table->stages[s];
        if (stage.count < 0 || (stage.count > 0 && !stage.tensors)) return false;
        lists[size_t(s)].resize(size_t(stage.count));
        for (int32_t t = 0; t < stage.count; ++t) {
            if (!take_list(stage.tensors[t], lists[size_t(s)][size_t(t)])) return false;
        }
    }
    return true;
}

bool take_sizes(const trt_size_table* table, trt_size_lists& lists) {
    if (!table || table->count < 0 || (table->count > 0 && !table->stages)) return false;
    lists.resize(size_t(table->count));
    for (int32_t s = 0; s < table->count; ++s) {
        if (!take_list(table->stages[s], lists[size_t(s)])) return false;
    }
    return true;
}

}  // namespace

ZORRIN_EXPORT void cc_sdk_trt_interface_version(int32_t* major, int32_t* minor) {
    if (major) *major = orlith::plugin_abi::kInterfaceMajor;
    if (minor) *minor = orlith::plugin_abi::kInterfaceMinor;
}

ZORRIN_EXPORT int32_t cc_sdk_trt_new(const char* model, int32_t model_size, int32_t device_id,
                                     uint8_t enable_graph, const trt_shape_lists* input_shapes,
                                     const trt_size_lists* input_sizes,
                                     const trt_shape_lists* output_shapes,
                                     const trt_size_lists* output_sizes, void** handle) {
    return create(model, model_size, device_id, enable_graph, input_shapes, input_sizes,
                  output_shapes, output_sizes, handle);
}

ZORRIN_EXPORT int32_t cc_sdk_trt_new_v2(const char* model, int64_t model_size, int32_t device_id,
                                        uint8_t enable_graph, const trt_shape_table* input_shapes,
                                        const trt_size_table* input_sizes,
                                        const trt_shape_table* output_shapes,
                                        const trt_size_table* output_sizes, void** handle) {
    if (!handle) return kBadArguments;
    *handle = nullptr;
    trt_shape_lists shapes_in, shapes_out;
    trt_size_lists sizes_in, sizes_out;
    if (!take_shapes(input_shapes, shapes_in) || !take_sizes(input_sizes, sizes_in) ||
        !take_shapes(output_shapes, shapes_out) || !take_sizes(output_sizes, sizes_out)) {
        return kBadArguments;
    }
    return create(model, model_size, device_id, enable_graph, &shapes_in, &sizes_in, &shapes_out,
                  &sizes_out, handle);
}

ZORRIN_EXPORT void cc_sdk_trt_delete(void* handle) { delete static_cast<trt_model*>(handle); }

// The model's element type of a stage's tensor, so that the engine can refuse a configured type
// that differs from it although it has the same size.
ZORRIN_EXPORT const char* cc_sdk_trt_element_type(void* handle, int32_t stage, int32_t is_output,
                                                  int32_t index) {
    const auto* engine = static_cast<const trt_model*>(handle);
    if (!engine || stage < 0 || size_t(stage) >= engine->stages.size() || index < 0) return nullptr;
    const stage_binding& binding = engine->stages[size_t(stage)];
    const std::vector<tensor_binding>& tensors = is_output ? binding.outputs : binding.inputs;
    if (size_t(index) >= tensors.size()) return nullptr;
    return tensors[size_t(index)].element_name.c_str();
}

ZORRIN_EXPORT int32_t cc_sdk_trt_process(void* handle, int32_t stage, void* const* inputs,
                                         int32_t input_count, int32_t batch, void** outputs,
                                         int32_t* output_sizes) {
    auto* engine = static_cast<trt_model*>(handle);
    if (!engine || stage < 0 || size_t(stage) >= engine->stages.size() || batch < 0) {
        return kBadArguments;
    }
    stage_binding& binding = engine->stages[size_t(stage)];
    if (input_count < 0 || size_t(input_count) != binding.inputs.size() ||
        (input_count > 0 && !inputs) ||
        (!binding.outputs.empty() && (!outputs || !output_sizes))) {
        return kBadArguments;
    }
    try {
        py::dict& feeds = engine->feeds;
        for (size_t i = 0; i < binding.inputs.size(); ++i) {
            const tensor_binding& input = binding.inputs[i];
            std::vector<py::ssize_t> shape = input.shape;
            shape[0] = batch;
            // A view of the caller's data: the base object keeps NumPy from copying it.
            feeds[engine->input_names[i]] = py::array(input.element, shape, inputs[i], py::none());
        }
        py::list results = engine->run(binding.fetch, feeds);
        feeds.clear();
        engine->outputs.clear();
        for (size_t j = 0; j < binding.outputs.size(); ++j) {
            const tensor_binding& output = binding.outputs[j];
            py::object item = results[j];
            py::array array;
            if (py::isinstance<py::array>(item) &&
                (py::reinterpret_borrow<py::array>(item).flags() & py::array::c_style)) {
                array = py::reinterpret_borrow<py::array>(item);
            } else {
                array = py::array::ensure(item, py::array::c_style);
            }
            if (!array) throw std::runtime_error("output " + std::to_string(j) + " is not an array");
            bool fits = array.itemsize() == output.element.itemsize() &&
                        size_t(array.ndim()) == output.shape.size();
            for (size_t d = 0; fits && d < output.shape.size(); ++d) {
                fits = array.shape(py::ssize_t(d)) == (d == 0 ? batch : output.shape[d]);
            }
            if (!fits || array.nbytes() > std::numeric_limits<int32_t>::max()) {
                report("run", "output " + std::to_string(j) + " of stage " +
                                  std::to_string(stage) + " has shape " +
                                  py::str(array.attr("shape")).cast<std::string>() +
                                  ", not the one described");
                engine->outputs.clear();
                return kOutputMismatch;
            }
            outputs[j] = const_cast<void*>(array.data());
            output_sizes[j] = int32_t(array.nbytes());
            engine->outputs.push_back(std::move(array));
        }
        return 0;
    } catch (const py::error_already_set& error) {
        engine->feeds.clear();
        report("run", error.what());
    } catch (const std::exception& error) {
        engine->feeds.clear();
        report("run", error.what());
    }
    return kFailed;
}

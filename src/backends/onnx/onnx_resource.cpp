#include "backends/onnx/onnx_resource.h"

#include <exception>

#include "backends/framework_import.h"
#include "backends/model_bytes.h"
#include "backends/node_names.h"
#include "common/log.h"

namespace orlith {

namespace py = pybind11;

namespace {

// Never released: at process exit the interpreter is gone before static destructors run.
struct onnxruntime_slots {
    bool tried = false;            // the import is attempted once per interpreter
    PyObject* module = nullptr;    // owned reference, null when the import failed
    PyObject* namespace_ = nullptr;  // owned reference
};

onnxruntime_slots& process_onnxruntime() {
    static onnxruntime_slots slots;
    return slots;
}

py::object borrowed(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }

py::object device_options(int32_t device_id) {
    py::dict options;
    options["device_id"] = py::int_(device_id);
    return std::move(options);
}

}  // namespace

void forget_process_wide_onnxruntime() { process_onnxruntime() = onnxruntime_slots{}; }

C_onnx_resource::~C_onnx_resource() {
    for (auto& stage : sub_graphs) {
        for (auto& slot : stage.input_slots) {
            Py_CLEAR(slot);
        }
        for (auto& slot : stage.output_slots) {
            Py_CLEAR(slot);
        }
    }
    session_ = py::object();
    run_method_ = nullptr;
    calls_.clear();
    feeds_.clear();
    fetch_lists_.clear();
    table_.clear();
}

PyObject* C_onnx_resource::find_object(const char* name) { return table_.find(name); }

bool C_onnx_resource::OnLoad() {
    static const char* const kName = "C_onnx_resource::OnLoad";
    log_debug("%s...\n", kName);
    try {
        onnxruntime_slots& slots = process_onnxruntime();
        if (!slots.tried) {
            slots.tried = true;
            slots.module = PyImport_ImportModuleLevel("onnxruntime", nullptr, nullptr, nullptr, 0);
        }
        if (!slots.module) {
            print_pending_error();
            log_error("%s load onnxruntime failed\n", kName);
            return false;
        }
        ParseEngineVersion(slots.module, framework_version, {version_major, version_minor});
        if (version_major <= 1 && version_minor <= 4) select_device(device_id);
        table_.insert("onnxruntime_base", borrowed(slots.module));
        if (!slots.namespace_) {
            slots.namespace_ = PyModule_GetDict(slots.module);  // borrowed; the slot keeps its own
            Py_XINCREF(slots.namespace_);
        }
        table_.insert("onnxruntime", borrowed(slots.namespace_));
        return table_.complete();
    } catch (const std::exception& error) {
        log_plain("%s except %s\n", kName, error.what());
        return false;
    }
}

int32_t C_onnx_resource::OnCreate(int32_t tensorrt) {
    log_debug("%s...\n", "C_onnx_resource::OnCreate");
    int32_t built;
    {
        py::object model = read_model_bytes(model_dir, ase, "aes decode failed");
        if (!model) return -1;
        built = (version_major > 1 || version_minor >= 9) ? onnx_Session_ex(model, tensorrt)
                                                          : onnx_Session(model);
    }
    if (built != 0) {
        log_error("onnx_Session failed\n");
        return -1;
    }
    onnx_make_feeds_fetch();
    if (!load_sub_func()) {
        log_error("load_sub_func failed\n");
        print_pending_error();
        return -1;
    }
    check_node_names();
    return 0;
}

int32_t C_onnx_resource::construct_session(const char* builder, const py::dict& keywords) {
    PyObject* names = find_object("onnxruntime");
    PyObject* session_class = names ? PyDict_GetItemString(names, "InferenceSession") : nullptr;
    if (!session_class) {
        print_pending_error();
        log_error("%s get InferenceSession failed\n", builder);
        return -1;
    }
    // Calling through an instance-method wrapper calls the class with the same arguments.
    py::object wrapper = py::reinterpret_steal<py::object>(PyInstanceMethod_New(session_class));
    if (!wrapper) {
        print_pending_error();
        log_error("%s new InferenceSession failed\n", builder);
        return -1;
    }
    py::tuple no_args;
    session_ = py::reinterpret_steal<py::object>(PyObject_Call(wrapper.ptr(), no_args.ptr(), keywords.ptr()));
    if (!session_) {
        print_pending_error();
        log_error("%s InferenceSession init failed\n", builder);
        return -1;
    }
    return 0;
}

void C_onnx_resource::log_session_nodes() {
    log_info("load node from graph\n");
    const struct {
        const char* getter;
        const char* format;
    } lists[] = {{"get_inputs", "input %d , name %s , type %s , shape %s\n"},
                 {"get_outputs", "output %d , name %s , type %s , shape %s\n"}};
    for (const auto& list : lists) {
        if (!py::hasattr(session_, list.getter)) continue;
        py::list nodes(session_.attr(list.getter)());
        int index = 0;
        for (py::handle node : nodes) {
            const std::string shape = py::str(node.attr("shape"));
            const std::string type = py::str(node.attr("type"));
            const std::string name = py::str(node.attr("name"));
            log_info(list.format, index++, name.c_str(), type.c_str(), shape.c_str());
        }
    }
}

int32_t C_onnx_resource::onnx_Session(const py::object& model_bytes) {
    static const char* const kName = "C_onnx_resource::onnx_Session";
    log_debug("%s...\n", kName);
    py::dict keywords;
    keywords["path_or_bytes"] = model_bytes;
    if (construct_session(kName, keywords) != 0) return -1;
    try {
        if (PyObject_HasAttrString(session_.ptr(), "set_providers") == 1) {
            log_info("set device_id %d...\n", device_id);
            py::object set_providers = session_.attr("set_providers");
            const bool with_options = version_major > 1 || version_minor > 4;
            if (device_id >= 0) {
                py::list providers;
                providers.append("CUDAExecutionProvider");
                providers.append("CPUExecutionProvider");
                if (with_options) {
                    py::list options;
                    options.append(device_options(device_id));
                    options.append(py::dict());
                    set_providers(providers, options);
                } else {
                    set_providers(providers);
                }
            } else if (device_id == -1) {
                py::list providers;
                providers.append("CPUExecutionProvider");
                if (with_options) {
                    py::list options;
                    options.append(py::dict());
                    set_providers(providers, options);
                } else {
                    set_providers(providers);
                }
            }
        }
        log_session_nodes();
    } catch (const std::exception& error) {
        log_error("%s %s\n", kName, error.what());
        return -1;
    }
    return 0;
}

int32_t C_onnx_resource::onnx_Session_ex(const py::object& model_bytes, int32_t tensorrt) {
    static const char* const kName = "C_onnx_resource::onnx_Session_ex";
    log_debug("%s...\n", kName);
    py::list providers;
    py::list options;
    if (device_id < 0) {
        providers.append("CPUExecutionProvider");
        options.append(py::dict());
    } else {
        if (tensorrt) {
            providers.append("TensorrtExecutionProvider");
            options.append(device_options(device_id));
        }
        providers.append("CUDAExecutionProvider");
        options.append(device_options(device_id));
        providers.append("CPUExecutionProvider");
        options.append(py::dict());
    }
    py::dict keywords;
    keywords["path_or_bytes"] = model_bytes;
    keywords["providers"] = providers;
    keywords["provider_options"] = options;
    if (construct_session(kName, keywords) != 0) return -1;
    try {
        log_session_nodes();
    } catch (const std::exception& error) {
        log_error("%s %s\n", kName, error.what());
        return -1;
    }
    return 0;
}

void C_onnx_resource::onnx_make_feeds_fetch() {
    log_debug("%s...\n", "C_onnx_resource::onnx_make_feeds_fetch");
    for (auto& stage : sub_graphs) {
        for (size_t i = 0; i < stage.input.size(); ++i) {
            Py_XSETREF(stage.input_slots[i], PyUnicode_FromString(stage.input[i].name.c_str()));
        }
        for (size_t i = 0; i < stage.output.size(); ++i) {
            Py_XSETREF(stage.output_slots[i], PyUnicode_FromString(stage.output[i].name.c_str()));
        }
    }
}

bool C_onnx_resource::load_sub_func() {
    log_debug("%s...\n", "C_onnx_resource::load_sub_func");
    feeds_.clear();
    for (const auto& stage : sub_graphs) {
        py::dict feeds;
        for (PyObject* name : stage.input_slots) feeds[py::handle(name)] = py::none();
        feeds_.push_back(std::move(feeds));
    }
    fetch_lists_.clear();
    for (const auto& stage : sub_graphs) {
        py::list fetch;
        for (PyObject* name : stage.output_slots) fetch.append(py::handle(name));
        fetch_lists_.push_back(std::move(fetch));
    }
    // Last, so that a session without "run" leaves its error pending for the caller's printout
    // and nothing else calls into the interpreter meanwhile.
    if (!table_.contains("run")) {
        table_.insert("run", py::reinterpret_steal<py::object>(PyObject_GetAttrString(session_.ptr(), "run")));
    }
    run_method_ = table_.find("run");
    calls_.clear();
    for (size_t i = 0; i < sub_graphs.size(); ++i) {
        calls_.push_back({feeds_[i].ptr(), fetch_lists_[i].ptr(), sub_graphs[i].input_slots.data(),
                          sub_graphs[i].input_slots.size()});
    }
    return run_method_ != nullptr;
}

int32_t C_onnx_resource::OnProcess(PyObject** result, int32_t stage, int32_t input_count,
                                   PyObject** inputs) {
    if (stage < 0 || size_t(stage) >= calls_.size()) {
        log_error("%s bad input stage %d\n", "C_onnx_resource::OnProcess", stage);
        return -1;
    }
    const stage_call& call = calls_[size_t(stage)];
    if (input_count < 0 || size_t(input_count) != call.input_count) {
        log_error("%s bad input data num\n", "C_onnx_resource::OnProcess");
        return -1;
    }
    auto empty_feeds = [&] {
        for (size_t i = 0; i < call.input_count; ++i) PyDict_SetItem(call.feeds, call.names[i], Py_None);
    };
    for (int32_t i = 0; i < input_count; ++i) {
        if (PyDict_SetItem(call.feeds, call.names[i], inputs[i]) != 0) {
            print_pending_error();
            empty_feeds();
            return -1;
        }
    }
    PyObject* args[2] = {call.fetch, call.feeds};
    PyObject* outputs = PyObject_Vectorcall(run_method_, args, 2, nullptr);
    if (!outputs) print_pending_error();
    empty_feeds();
    if (!outputs) return -1;
    *result = outputs;
    return 0;
}

// A session that cannot list its nodes is left unchecked: this step only warns.
void C_onnx_resource::check_node_names() {
    try {
        model_node_names model;
        model.inputs = names_of_items(session_.attr("get_inputs")());
        model.inputs_known = true;
        model.outputs = names_of_items(session_.attr("get_outputs")());
        model.outputs_known = true;
        warn_missing_nodes("C_onnx_resource::OnCreate", sub_graphs, model);
    } catch (const std::exception&) {
    }
}

}  // namespace orlith

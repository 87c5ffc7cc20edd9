#include "backends/tensorflow/tf_v2_resource.h"

#include <exception>
#include <utility>

#include "backends/framework_import.h"
#include "backends/node_names.h"
#include "backends/tensorflow/tf_common.h"
#include "common/log.h"
#include "common/py_ref.h"
#include "config/py_access.h"
#include "model_io/ram_model.h"

namespace orlith {

namespace py = pybind11;

namespace {

// The value under key, or null when the key is absent: a dict through dict access, any other
// object through its own __contains__ and item access (raising where those raise).
py::object value_under(py::handle mapping, const char* key) {
    if (PyDict_Check(mapping.ptr())) return borrow(PyDict_GetItemString(mapping.ptr(), key));
    if (!section_has(mapping, key)) return py::object();
    return mapping[key];
}

py::object interned(const std::string& text) {
    py::object made = steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
    if (!made) throw py::error_already_set();
    // Replaces the reference it is given by one to the interned text.
    PyUnicode_InternInPlace(&made.ptr());
    return made;
}

}  // namespace

C_tf_v2_resource::~C_tf_v2_resource() {
    call_keywords_ = py::object();
    empty_args_ = py::object();
    serving_function_ = py::object();
    stage_calls_.clear();
    value_keyword_ = py::object();
    value_dtype_keywords_ = py::object();
    table_.clear();
}

bool C_tf_v2_resource::OnLoad(py::handle config_proto) {
    static const char* const kName = "C_tf_v2_resource::OnLoad";
    try {
        bool legacy_tf = false;  // this engine reads no member through the module's attributes
        if (!import_tensorflow(kName, device_id, framework_version, {version_major, version_minor},
                               table_, legacy_tf, tf_api::current)) {
            return false;
        }
        // A negative device hides every GPU: the options would have nothing to act on. None is
        // taken as no options, like an absent "ConfigProto".
        if (config_proto && !config_proto.is_none() && device_id >= 0)
            apply_runtime_options(config_proto);
        return table_.complete();
    } catch (const std::exception& error) {
        // An Error line, not the bare text: no creation fails without one.
        log_error("%s except %s\n", kName, error.what());
        return false;
    }
}

void C_tf_v2_resource::apply_runtime_options(py::handle config_proto) {
    int32_t jit_level = 0;
    if (py::object graph_options = value_under(config_proto, "graph_options")) {
        if (py::object optimizer = value_under(graph_options, "optimizer_options")) {
            if (py::object level = value_under(optimizer, "global_jit_level"))
                jit_level = as_int32(level);
        }
    }
    py::object soft_placement = value_under(config_proto, "allow_soft_placement");
    py::object memory_growth;
    if (py::object gpu_options = value_under(config_proto, "gpu_options")) {
        memory_growth = value_under(gpu_options, "allow_growth");
    }

    // The 1.x package (legacy lookup) is a module without __contains__: this raises, and OnLoad
    // reports it.
    py::handle tensorflow(table_.find_object("tensorflow"));
    if (!section_has(tensorflow, "config")) return;
    py::object config = tensorflow["config"];
    if (!PyModule_Check(config.ptr())) throw py::type_error("tensorflow.config is not a module");

    if (jit_level != 0 && py::hasattr(config, "optimizer") &&
        py::hasattr(config.attr("optimizer"), "set_jit")) {
        log_debug("set_jit %d\n", jit_level);
        // set_jit takes a switch: positive levels turn compilation on, OFF (-1) turns it off. A
        // level handed over as it is would read 2 as off and -1 as on.
        config.attr("optimizer").attr("set_jit")(py::bool_(jit_level > 0));
    }
    if (soft_placement && py::hasattr(config, "set_soft_device_placement")) {
        const int32_t enabled = as_int32(soft_placement);
        log_debug("set_soft_device_placement %d\n", enabled);
        config.attr("set_soft_device_placement")(py::int_(enabled));
    }
    if (memory_growth && py::hasattr(config, "list_physical_devices")) {
        py::list gpus(config.attr("list_physical_devices")("GPU"));
        if (!gpus.empty() && py::hasattr(config, "experimental") &&
            py::hasattr(config.attr("experimental"), "set_memory_growth")) {
            config.attr("experimental")
                .attr("set_memory_growth")(gpus[0], py::int_(as_int32(memory_growth)));
        }
    }
}

int32_t C_tf_v2_resource::OnCreate(std::vector<std::string>& tags, std::string& signature_key) {
    if (load_graph_by_saved_model_pb_v2(signature_key, tags) != 0) {
        log_debug("%s load_graph_by_saved_model_pb_v2 failed\n", "C_tf_v2_resource::OnCreate");
        print_pending_error();
        return -1;
    }
    if (!load_sub_func()) {
        log_error("load_sub_func failed");
        print_pending_error();
        return -1;
    }
    check_node_names();
    return 0;
}

int32_t C_tf_v2_resource::load_graph_by_saved_model_pb_v2(const std::string& signature_key,
                                                          const std::vector<std::string>& tags) {
    static const char* const kName = "C_tf_v2_resource::load_graph_by_saved_model_pb_v2";
    log_debug("%s...\n", kName);
    py::object saved_model, load, model, signatures;
    const bool loaded = [&] {
        py::handle tensorflow = table_.find_object("tensorflow");
        if (tensorflow && PyDict_Check(tensorflow.ptr())) {
            saved_model = borrow(PyDict_GetItemString(tensorflow.ptr(), "saved_model"));
        }
        if (!saved_model) {
            log_error("%s tf.saved_model failed\n", kName);
            return false;
        }
        load = steal(PyObject_GetAttrString(saved_model.ptr(), "load"));
        if (!load) {
            log_error("%s tf.saved_model.load failed !\n", kName);
            return false;
        }
        // An encrypted folder is loaded from its decrypted copy in ram://, removed as soon as
        // the load has read it.
        ram_model_copy plain;
        if (ase.use && !plain.copy_folder(model_dir, ase, "aes decode failed\n")) return false;
        py::dict keywords;
        keywords["export_dir"] = py::str(ase.use ? plain.model_path() : model_dir);
        if (!tags.empty()) {
            py::list tag_list;
            for (const auto& tag : tags) tag_list.append(py::str(tag));
            keywords["tags"] = tag_list;
        }
        py::tuple no_args;
        model = steal(PyObject_Call(load.ptr(), no_args.ptr(), keywords.ptr()));
        plain.remove();
        if (!model) {
            log_error("model dir %s\n", model_dir.c_str());
            log_error("%s saved_model.load failed !!\n", kName);
            return false;
        }
        signatures = steal(PyObject_GetAttrString(model.ptr(), "signatures"));
        if (!signatures) {
            log_error("%s signatures failed\n", kName);
            return false;
        }
        py::object getitem = steal(PyObject_GetAttrString(signatures.ptr(), "__getitem__"));
        if (!getitem) {
            log_error("%s __getitem__ failed\n", kName);
            return false;
        }
        serving_function_ = steal(PyObject_CallOneArg(getitem.ptr(), py::str(signature_key).ptr()));
        if (!serving_function_) {
            log_error("%s infer_func load failed\n", kName);
            return false;
        }
        return true;
    }();
    table_.insert("saved_model", saved_model);
    table_.insert("saved_model.onload", load);
    table_.insert("svmod", model);
    table_.insert("signatures", signatures);
    if (!loaded) {
        print_pending_error();
        return -1;
    }
    return 0;
}

py::handle C_tf_v2_resource::cached_lookup(const std::string& name) {
    if (!table_.contains(name.c_str())) {
        py::handle tensorflow = table_.find_object("tensorflow");
        py::handle value = tensorflow && PyDict_Check(tensorflow.ptr())
                               ? PyDict_GetItemString(tensorflow.ptr(), name.c_str())
                               : nullptr;
        table_.insert(name, borrow(value));
    }
    return table_.find_object(name.c_str());
}

bool C_tf_v2_resource::load_sub_func() {
    log_debug("%s...\n", "C_tf_v2_resource::load_sub_func");
    call_keywords_ = py::dict();
    empty_args_ = py::tuple();
    for (const char* name : {"constant", "int64", "int32", "float32"}) cached_lookup(name);
    for (const auto& stage : sub_graphs) {
        for (const auto& node : stage.input) cached_lookup(node.dtype_name);
    }
    // Names a TensorFlow release does not define stay null: such an input gets no "dtype", and
    // TensorFlow takes the type from the value.
    stage_calls_.clear();
    for (const auto& stage : sub_graphs) {
        stage_calls calls;
        for (const auto& node : stage.input) {
            calls.input_keys.push_back(interned(node.name));
            calls.input_dtypes.push_back(table_.find_object(node.dtype_name.c_str()));
        }
        for (const auto& node : stage.output) calls.output_keys.push_back(interned(node.name));
        stage_calls_.push_back(std::move(calls));
    }
    value_keyword_ = py::make_tuple("value");
    value_dtype_keywords_ = py::make_tuple("value", "dtype");
    // Every process call makes its tensors with it.
    return static_cast<bool>(table_.find_object("constant"));
}

bool C_tf_v2_resource::check_input_count(const C_sub_graph& graph, int32_t input_count) const {
    if (input_count >= 0 && size_t(input_count) == graph.input.size()) return true;
    // The count is printed as the unsigned value it was read as.
    log_bad_input_num(graph, static_cast<long long>(uint32_t(input_count)));
    return false;
}

int32_t C_tf_v2_resource::OnProcess(PyObject** result, int32_t stage, int32_t input_count,
                                    PyObject* const* inputs) {
    const stage_calls& calls = stage_calls_[size_t(stage)];
    const py::handle constant = table_.find_object("constant");
    const py::handle keywords = call_keywords_;
    // The keywords dictionary holds the call's tensors, and only for the call: nothing of the
    // caller's inputs stays with the engine once it returns.
    for (size_t i = 0; i < size_t(input_count); ++i) {
        const py::handle dtype = calls.input_dtypes[i];
        PyObject* args[2] = {inputs[i], dtype.ptr()};
        const py::handle names = dtype ? value_dtype_keywords_ : value_keyword_;
        const py::object tensor = steal(PyObject_Vectorcall(constant.ptr(), args, 0, names.ptr()));
        if (!tensor ||
            PyDict_SetItem(keywords.ptr(), calls.input_keys[i].ptr(), tensor.ptr()) != 0) {
            // Nothing of this call may reach the next one, which may run another stage.
            PyDict_Clear(keywords.ptr());
            print_pending_error(stage_failed(process_name(), stage));
            return -1;
        }
    }
    py::object outputs =
        steal(PyObject_Call(serving_function_.ptr(), empty_args_.ptr(), keywords.ptr()));
    PyDict_Clear(keywords.ptr());
    if (!outputs) {
        print_pending_error(stage_failed(process_name(), stage));
        return -1;
    }
    if (PyDict_Check(outputs.ptr())) {
        const auto& keys = calls.output_keys;
        py::object ordered = steal(PyList_New(Py_ssize_t(keys.size())));
        if (!ordered) {
            print_pending_error(stage_failed(process_name(), stage));
            return -1;
        }
        for (size_t j = 0; j < keys.size(); ++j) {
            py::handle value = PyDict_GetItemWithError(outputs.ptr(), keys[j].ptr());
            if (!value) {
                PyErr_Clear();  // a key comparison that raised counts as absent
                value = Py_None;
            }
            // The list takes over the reference it is given.
            PyList_SET_ITEM(ordered.ptr(), Py_ssize_t(j), hand_over(borrow(value)));
        }
        outputs = std::move(ordered);
    }
    *result = hand_over(std::move(outputs));
    return 0;
}

// A signature takes its inputs by keyword: the keyword specs of its input signature name them,
// and its outputs are a dictionary. Whatever the function cannot list is left unchecked: this
// step only warns.
void C_tf_v2_resource::check_node_names() {
    try {
        model_node_names model;
        if (py::hasattr(serving_function_, "structured_input_signature")) {
            // (positional specs, keyword specs); a function that takes positional inputs too has
            // names the keywords do not list.
            py::object signature = serving_function_.attr("structured_input_signature");
            const py::handle specs = signature;
            if (PyTuple_Check(specs.ptr()) && PyTuple_GET_SIZE(specs.ptr()) == 2 &&
                PyTuple_Check(PyTuple_GET_ITEM(specs.ptr(), 0)) &&
                PyTuple_GET_SIZE(PyTuple_GET_ITEM(specs.ptr(), 0)) == 0 &&
                PyDict_Check(PyTuple_GET_ITEM(specs.ptr(), 1))) {
                model.inputs = keys_of(PyTuple_GET_ITEM(specs.ptr(), 1));
                model.inputs_known = true;
            }
        }
        if (py::hasattr(serving_function_, "structured_outputs")) {
            py::object outputs = serving_function_.attr("structured_outputs");
            if (PyDict_Check(outputs.ptr())) {
                model.outputs = keys_of(outputs);
                model.outputs_known = true;
            }
        }
        warn_missing_nodes("C_tf_v2_resource::OnCreate", sub_graphs, model);
    } catch (const std::exception&) {
    }
}

}  // namespace orlith

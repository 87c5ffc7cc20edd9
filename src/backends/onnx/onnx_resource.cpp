#include "backends/onnx/onnx_resource.h"

#include <pybind11/eval.h>
#include <pybind11/numpy.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "backends/framework_import.h"
#include "backends/node_names.h"
#include "backends/onnx_session_options.h"
#include "common/log.h"
#include "common/py_ref.h"
#include "core/interpreter.h"
#include "core/python_caller.h"
#include "model_io/model_bytes.h"
#include "model_io/model_reader.h"

namespace orlith {

namespace py = pybind11;

namespace {

// Never destroyed: at process exit the interpreter is gone before static destructors run, so
// the references would be given back to nothing. Written with the interpreter lock held.
struct onnxruntime_slots {
    framework_once module{"onnxruntime"};
    py::object namespace_;
    py::object rereading_session;  // made on first use
    // The exception of a failed execution provider, the one failure that the public run makes
    // again on other providers; looked up on first use.
    py::object provider_failure;
    py::object inner_session_name;  // "_sess", interned on first use
    py::object run_options_class;   // RunOptions, looked up with provider_failure
};

// The onnxruntime package objects are process-wide: imported by the first ONNX Runtime engine and
// kept for the process. An interpreter that is finalised takes them with it, so they are
// forgotten then.
void forget_process_wide_onnxruntime();

onnxruntime_slots& process_onnxruntime() {
    static onnxruntime_slots* slots = [] {
        at_interpreter_finish(forget_process_wide_onnxruntime);
        return new onnxruntime_slots;
    }();
    return *slots;
}

py::object device_options(int32_t device_id) {
    py::dict options;
    options["device_id"] = py::int_(device_id);
    return std::move(options);
}

void forget_process_wide_onnxruntime() {
    process_onnxruntime().module.forget();
    // The objects died with their interpreter: dropped without giving anything back.
    onnxruntime_slots& slots = process_onnxruntime();
    slots.namespace_.release();
    slots.rereading_session.release();
    slots.provider_failure.release();
    slots.inner_session_name.release();
    slots.run_options_class.release();
}

}  // namespace

C_onnx_resource::~C_onnx_resource() {
    session_ = py::object();
    run_method_ = py::handle();
    session_run_ = py::object();
    run_options_ = py::object();
    calls_.clear();
    feeds_.clear();
    fetch_lists_.clear();
    table_.clear();
}

bool C_onnx_resource::OnLoad() {
    static const char* const kName = "C_onnx_resource::OnLoad";
    log_debug("%s...\n", kName);
    try {
        onnxruntime_slots& slots = process_onnxruntime();
        py::handle module = slots.module.get();
        if (!module) {
            print_pending_error();
            log_error("%s load onnxruntime failed\n", kName);
            return false;
        }
        ParseEngineVersion(module, framework_version, {version_major, version_minor});
        if (version_major <= 1 && version_minor <= 4) select_device(device_id);
        table_.insert("onnxruntime_base", borrow(module));
        if (!slots.namespace_) slots.namespace_ = borrow(PyModule_GetDict(module.ptr()));
        table_.insert("onnxruntime", slots.namespace_);
        return table_.complete();
    } catch (const std::exception& error) {
        // An Error line, not the bare text: no creation fails without one.
        log_error("%s except %s\n", kName, error.what());
        return false;
    }
}

int32_t C_onnx_resource::OnCreate(int32_t tensorrt, const session_option_list& session_options) {
    static const char* const kName = "C_onnx_resource::OnCreate";
    log_debug("%s...\n", kName);
    if (!session_options.empty()) {
        try {
            session_options_ = make_session_options(table_.find_object("onnxruntime_base"),
                                                    session_options, kName);
        } catch (const std::exception& error) {
            log_error("%s session_options: %s\n", kName, error.what());
        }
        if (!session_options_) return -1;
    }
    int32_t built;
    if (version_major > 1 || version_minor >= 9) {
        model_file file;
        if (!open_model(model_dir, file)) return -1;
        built = session_from_file(std::move(file), tensorrt);
        if (built < -1) return -1;  // the reader has said why
    } else {
        // These releases re-create the session in set_providers from the model they were given,
        // and keep it: they get the bytes, as they always did.
        model_bytes model = read_model_bytes(model_dir, ase, {"aes decode failed"});
        if (!model) return -1;
        built = onnx_Session(model.object());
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

int32_t C_onnx_resource::session_from_file(model_file file, int32_t tensorrt) {
    // ONNX Runtime reads the model by name, as InferenceSession(path) does, and so holds nothing
    // but the session it builds: the bytes it is given otherwise stay with the session for its
    // life. A plain model it reads by its own name in its folder, reached through a descriptor
    // of the folder, and only while that name leads to the file we opened and checked. An
    // encrypted one reaches it through a pipe, decrypted on the way, named by the pipe's
    // descriptor: a pipe has no folder, so external data that such a model names are refused
    // (releases from 1.25 check them against the folder of the model's name, which a pipe's
    // cannot resolve to). Releases before 1.25 open them unchecked: there the pipe's name is a
    // link in a folder of its own that holds nothing else.
    const bool checks_external_data = version_major > 1 || version_minor >= 25;
    model_pipe pipe;
    descriptor_name name;
    if (ase.use) {
        if (!pipe.start(model_dir, std::move(file), ase, {"aes decode failed"})) return -2;
        if (!name.make(model_dir, pipe.read_end(), !checks_external_data)) return -2;
        source_pipe_ = &pipe;
    } else {
        if (!model_form_allowed(model_dir, file, ase)) return -2;
        if (!name.make_beside(model_dir, file)) return -2;
    }
    source_name_ = name.path();
    const int32_t built = onnx_Session_ex(py::str(name.path()), tensorrt);
    source_pipe_ = nullptr;
    source_name_.clear();
    if (!ase.use && built == 0 && !name.names(file)) {
        log_error("%s except %s\n", model_dir.c_str(), "the file changed while the model was read");
        session_ = py::object();
        return -2;
    }
    name.remove();
    if (ase.use && !pipe.finish()) {
        // A session built from part of a model (a parser may accept a cut at a field's end) is
        // never used. A failure of the helper's own has been said already.
        if (built == 0 && pipe.reader_stopped()) {
            log_error("%s the framework stopped reading the model: it built a session from "
                      "part of it, which is not used\n",
                      "C_onnx_resource::onnx_Session_ex");
        }
        session_ = py::object();
        return -2;
    }
    if (built == 0) read_model_again_on_recreation();
    return built;
}

namespace {

// ONNX Runtime's session re-creates itself from the model it was built from (set_providers, and
// its fallback to other providers after one failed in a run), reading it from _model_path or
// _model_bytes. Our sessions get a subclass whose _model_bytes reads (and decrypts) the model file
// afresh whenever it is asked for: nothing holds the model in between, and the name the session
// was built from need not outlive its creation.
const char* const kRereadingSession = R"(
def rereading(base):
    class InferenceSession(base):
        @property
        def _model_bytes(self):
            return self.__dict__["_orlith_read_model"]()
    InferenceSession.__module__ = base.__module__
    InferenceSession.__qualname__ = base.__qualname__
    return InferenceSession
)";

py::object rereading_session_class(py::handle base) {
    onnxruntime_slots& slots = process_onnxruntime();
    if (!slots.rereading_session) {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        py::exec(kRereadingSession, scope);
        slots.rereading_session = scope["rereading"](base);
    }
    return slots.rereading_session;
}

}  // namespace

void C_onnx_resource::read_model_again_on_recreation() {
    // The name the session was built from is gone: whatever happens here, it must not be used.
    auto forget_name = [this] {
        if (PyObject_HasAttrString(session_.ptr(), "_model_path") == 1 &&
            PyObject_SetAttrString(session_.ptr(), "_model_path", Py_None) != 0) {
            PyErr_Clear();
        }
    };
    try {
        if (!py::hasattr(session_, "_model_path") || !py::hasattr(session_, "_model_bytes")) return;
        py::object base = borrow(py::type::handle_of(session_));
        py::object rereading = rereading_session_class(base);
        if (!PyObject_IsSubclass(rereading.ptr(), base.ptr())) {  // another package's class
            forget_name();
            return;
        }
        struct model_source {
            std::string path;
            C_aes_info ase;
        };
        auto source = std::make_shared<const model_source>(model_source{model_dir, ase});
        py::cpp_function read_again([source]() -> py::object {
            model_bytes model = read_model_bytes(source->path, source->ase, {"aes decode failed"});
            if (!model) throw std::runtime_error("the model file cannot be read again");
            return model.object();  // a framework's own from here: it is not wiped
        });
        session_.attr("__dict__")["_orlith_read_model"] = read_again;
        session_.attr("_model_path") = py::none();
        session_.attr("__dict__").attr("pop")("_model_bytes", py::none());
        session_.attr("__class__") = rereading;
    } catch (const std::exception& error) {
        // The session works as it is; only a later re-creation would fail.
        log_warn("%s %s\n", "C_onnx_resource::OnCreate", error.what());
        forget_name();
    }
}

int32_t C_onnx_resource::construct_session(const char* builder, const py::dict& keywords) {
    py::handle names = table_.find_object("onnxruntime");
    py::handle session_class =
        names ? PyDict_GetItemString(names.ptr(), "InferenceSession") : nullptr;
    if (!session_class) {
        print_pending_error();
        log_error("%s get InferenceSession failed\n", builder);
        return -1;
    }
    // Calling through an instance-method wrapper calls the class with the same arguments.
    py::object wrapper = steal(PyInstanceMethod_New(session_class.ptr()));
    if (!wrapper) {
        print_pending_error();
        log_error("%s new InferenceSession failed\n", builder);
        return -1;
    }
    py::tuple no_args;
    session_ = steal(PyObject_Call(wrapper.ptr(), no_args.ptr(), keywords.ptr()));
    if (!session_) {
        if (source_pipe_ && !source_pipe_->finish()) {
            if (source_pipe_->reader_stopped()) {
                // Its reason is the framework's: what it made of the bytes it read.
                print_pending_error(std::string(builder) +
                                        " the framework stopped reading the model: ",
                                    source_name_, model_dir);
                return -1;
            }
            // The pipe's helper has said what is wrong with the model; the framework's complaint
            // about the part it got adds nothing.
            PyErr_Clear();
            return -1;
        }
        print_pending_error(std::string(builder) + " ", source_name_, model_dir);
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
    if (session_options_) keywords["sess_options"] = session_options_;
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

int32_t C_onnx_resource::onnx_Session_ex(const py::object& model, int32_t tensorrt) {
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
    keywords["path_or_bytes"] = model;
    keywords["providers"] = providers;
    keywords["provider_options"] = options;
    if (session_options_) keywords["sess_options"] = session_options_;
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
            stage.input_slots[i] = py::str(stage.input[i].name);
        }
        for (size_t i = 0; i < stage.output.size(); ++i) {
            stage.output_slots[i] = py::str(stage.output[i].name);
        }
    }
}

bool C_onnx_resource::load_sub_func() {
    log_debug("%s...\n", "C_onnx_resource::load_sub_func");
    feeds_.clear();
    for (const auto& stage : sub_graphs) {
        py::dict feeds;
        for (const py::object& name : stage.input_slots) feeds[name] = py::none();
        feeds_.push_back(std::move(feeds));
    }
    fetch_lists_.clear();
    for (const auto& stage : sub_graphs) {
        py::list fetch;
        for (const py::object& name : stage.output_slots) fetch.append(name);
        fetch_lists_.push_back(std::move(fetch));
    }
    // Last, so that a session without "run" leaves its error pending for the caller's printout
    // and nothing else calls into the interpreter meanwhile.
    if (!table_.contains("run")) {
        table_.insert("run", steal(PyObject_GetAttrString(session_.ptr(), "run")));
    }
    run_method_ = table_.find_object("run");
    if (run_method_) find_session_run();  // a missing run keeps its error pending
    calls_.clear();
    for (size_t i = 0; i < sub_graphs.size(); ++i) {
        std::vector<py::handle> names(sub_graphs[i].input_slots.begin(),
                                      sub_graphs[i].input_slots.end());
        calls_.push_back({feeds_[i], fetch_lists_[i], std::move(names)});
    }
    return static_cast<bool>(run_method_);
}

void C_onnx_resource::find_session_run() {
    // The public run checks the feed's names against the model, which the session itself does
    // too, and OrtValue inputs and captured graphs, which plain arrays and our sessions do not
    // use; then it calls the session's own run. Calls on arrays go to that one directly.
    session_run_ = py::object();
    session_inner_ = py::handle();
    py::object inner = steal(PyObject_GetAttrString(session_.ptr(), "_sess"));
    py::object run = inner ? steal(PyObject_GetAttrString(inner.ptr(), "run")) : py::object();
    py::object capturing =
        inner ? steal(PyObject_CallMethod(inner.ptr(), "is_webgpu_graph_capture_enabled", nullptr))
              : py::object();
    PyErr_Clear();  // a release without these pieces takes the public run only
    if (!run || !PyCallable_Check(run.ptr())) return;
    // Without it, which failures the public run would make again cannot be told apart.
    onnxruntime_slots& slots = process_onnxruntime();
    if (!slots.provider_failure) {
        py::object bindings = steal(PyImport_ImportModule("onnxruntime.capi._pybind_state"));
        py::object failure =
            bindings ? steal(PyObject_GetAttrString(bindings.ptr(), "EPFail")) : py::object();
        PyErr_Clear();
        if (!failure || !PyExceptionClass_Check(failure.ptr())) return;
        slots.provider_failure = std::move(failure);
        // The failure's module has the run options too.
        slots.run_options_class = steal(PyObject_GetAttrString(bindings.ptr(), "RunOptions"));
        PyErr_Clear();
    }
    // What the public run passes when given none: the defaults. None where they cannot be made.
    if (!run_options_ && slots.run_options_class) {
        run_options_ = steal(PyObject_CallNoArgs(slots.run_options_class.ptr()));
        PyErr_Clear();
    }
    if (capturing && PyObject_IsTrue(capturing.ptr()) != 0) {
        PyErr_Clear();
        return;
    }
    session_run_ = std::move(run);
    session_inner_ = inner;
}

bool C_onnx_resource::session_run_is_current() {
    py::object& name = process_onnxruntime().inner_session_name;
    if (!name) name = steal(PyUnicode_InternFromString("_sess"));
    py::object inner = steal(PyObject_GetAttr(session_.ptr(), name.ptr()));
    if (!inner) {
        PyErr_Clear();
        session_run_ = py::object();
        return false;
    }
    // session_run_ keeps its inner session alive, so an equal address is the same session.
    const bool current = inner.is(session_inner_);
    if (!current) find_session_run();
    return static_cast<bool>(session_run_);
}

int32_t C_onnx_resource::OnProcess(PyObject** result, int32_t stage, int32_t input_count,
                                   PyObject* const* inputs) {
    const stage_call& call = calls_[size_t(stage)];
    auto empty_feeds = [&] {
        for (py::handle name : call.names) PyDict_SetItem(call.feeds.ptr(), name.ptr(), Py_None);
    };
    bool arrays_only = session_run_ && session_run_is_current();
    for (int32_t i = 0; i < input_count; ++i) {
        if (PyDict_SetItem(call.feeds.ptr(), call.names[i].ptr(), inputs[i]) != 0) {
            print_pending_error(stage_failed(process_name(), stage));
            empty_feeds();
            return -1;
        }
        arrays_only = arrays_only && py::array::check_(inputs[i]);
    }
    py::object outputs;
    PyObject* args[2] = {call.fetch.ptr(), call.feeds.ptr()};
    auto public_run = [&] {
        return beneath_python_caller(
            [&] { return steal(PyObject_Vectorcall(run_method_.ptr(), args, 2, nullptr)); });
    };
    if (arrays_only) {
        PyObject* inner_args[3] = {call.fetch.ptr(), call.feeds.ptr(),
                                   run_options_ ? run_options_.ptr() : Py_None};
        outputs = steal(PyObject_Vectorcall(session_run_.ptr(), inner_args, 3, nullptr));
        // A failure is the call's own and reported once; only an execution provider's failure
        // goes on to the public run, which makes the call again on its fallback providers.
        if (!outputs && public_run_falls_back()) outputs = public_run();
    } else {
        outputs = public_run();
    }
    if (!outputs) print_pending_error(stage_failed(process_name(), stage));
    empty_feeds();
    if (!outputs) return -1;
    *result = hand_over(std::move(outputs));
    return 0;
}

// With the direct run's error pending: true (the error cleared) when the public run would make the
// call again on other providers, as it does for an execution provider's failure while the
// session's fallback is on; else false, the error left pending.
bool C_onnx_resource::public_run_falls_back() {
    py::handle provider_failure = process_onnxruntime().provider_failure;
    if (!provider_failure || !PyErr_ExceptionMatches(provider_failure.ptr())) return false;
    py::error_already_set failure;
    py::object enabled = steal(PyObject_GetAttrString(session_.ptr(), "_enable_fallback"));
    const bool falls_back = enabled && PyObject_IsTrue(enabled.ptr()) == 1;
    PyErr_Clear();
    if (!falls_back) failure.restore();
    return falls_back;
}

// A session that cannot list its nodes is left unchecked: this step only warns.
void C_onnx_resource::check_node_names() {
    try {
        model_node_names model;
        model.inputs = names_of_items(session_.attr("get_inputs")());
        // Inputs that have a default in the model are listed apart from the others, and a
        // stage may still feed them.
        if (py::hasattr(session_, "get_overridable_initializers")) {
            for (std::string& name :
                 names_of_items(session_.attr("get_overridable_initializers")()))
                model.inputs.push_back(std::move(name));
        }
        model.inputs_known = true;
        model.outputs = names_of_items(session_.attr("get_outputs")());
        model.outputs_known = true;
        warn_missing_nodes("C_onnx_resource::OnCreate", sub_graphs, model);
    } catch (const std::exception&) {
    }
}

}  // namespace orlith

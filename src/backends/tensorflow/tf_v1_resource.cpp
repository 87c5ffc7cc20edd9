/*
 * Runs a TensorFlow model through a 1.x style session, on a 1.x release or through the
 * compatibility namespace of a 2.x one. OnLoad must come first, since it fills the table from
 * which member() takes TensorFlow's names. OnCreate then makes the session, loads a frozen graph,
 * a saved model or a checkpoint into the session's graph, turns node names into tensor objects and
 * prepares the bound run method with one fetch tuple per stage. OnProcess puts the inputs into one
 * dictionary that the stages share and hands over the tuple of results.
 */
#include "backends/tensorflow/tf_v1_resource.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "backends/framework_import.h"
#include "backends/tensorflow/tf_common.h"
#include "common/log.h"
#include "common/py_ref.h"
#include "model_io/model_bytes.h"
#include "model_io/ram_model.h"

namespace orlith {

namespace py = pybind11;

namespace {

// A null callable gives a null result without a call, so a failed member lookup and a failed call
// can be tested together by the caller.
py::object call_no_args(const py::object& callable) {
    return callable ? steal(PyObject_CallNoArgs(callable.ptr())) : py::object();
}

// The directory of a package's module file: FasterTransformer keeps its operation libraries there.
std::string package_directory(const std::string& module_file) {
    // "/site/fastertransformer/__init__.py" gives "/site/fastertransformer"; a name without a
    // slash comes back unchanged.
    const size_t slash = module_file.rfind('/');
    return slash == std::string::npos ? module_file : module_file.substr(0, slash);
}

// F_OK asks for existence alone; a file that exists but cannot be read shows up later, when the
// library is loaded.
bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// The session is closed while its graph and the other Python objects are still held. The calls and
// the reference drops need the interpreter lock, so the engine must be destroyed with it held.
C_tf_v1_resource::~C_tf_v1_resource() {
    // Teardown never raises: every interpreter error on the way is dropped.
    if (session_ && !steal(PyObject_CallMethod(session_.ptr(), "close", nullptr))) PyErr_Clear();
    graph_ = py::object();
    session_ = py::object();
    feeds_ = py::object();
    fetch_tuples_.clear();
    signature_ = py::object();
    // A borrowed handle to the table's "run" entry, so it is reset before the table lets go of the
    // object.
    run_method_ = py::handle();
    table_.clear();
}

py::object C_tf_v1_resource::member(const char* name) const {
    return tf_member(table_.find_object("tensorflow"), legacy_tf, name);
}

bool C_tf_v1_resource::OnLoad() {
    static const char* const kName = "C_tf_v1_resource::OnLoad";
    // import_tensorflow reports its own failures by returning false but lets binding-layer
    // exceptions through; this turns those into the same false.
    try {
        if (!import_tensorflow(kName, device_id, framework_version, {version_major, version_minor},
                               table_, legacy_tf, tf_api::v1)) {
            return false;
        }
        return table_.complete();
    } catch (const std::exception& error) {
        // An Error line, not the bare text: no creation fails without one.
        log_error("%s except %s\n", kName, error.what());
        return false;
    }
}

int32_t C_tf_v1_resource::OnCreate(int32_t model_type, int32_t is_reset_graph,
                                   py::handle config_proto, int32_t fastertransformer,
                                   int32_t saved_model, std::vector<std::string>& tags,
                                   std::string& signature_key) {
    static const char* const kName = "C_tf_v1_resource::OnCreate";
    log_debug("%s...\n", kName);
    // TensorFlow can import a graph only when the operations in it are registered, so the
    // FasterTransformer library is loaded before any model is read.
    if (fastertransformer != 0 && load_fastertransformer() != 0) return -1;
    py::object config;
    if (tk_ConfigProto_ex(config_proto, config) != 0) {
        log_error("config tf failed\n");
        return -1;
    }
    // Resetting inside an entered graph is refused by TensorFlow, so it comes first.
    if (is_reset_graph > 0) tf_reset_graph();
    if (!tf_release_is_eager(*this)) {
        return build_in_default_graph(model_type, config, saved_model, tags, signature_key);
    }
    // The 1.x API builds graphs only outside eager execution. The engine's own graph is entered as
    // the default graph for the building steps alone; its session keeps the graph, and the
    // process stays eager for everything else.
    py::object own_graph = call_no_args(member("Graph"));
    // The scope object can be neither copied nor built empty, so optional lets it be made just
    // when there is a graph and still live until the function returns.
    std::optional<default_graph_scope> scope;
    if (own_graph) scope.emplace(own_graph);
    // Covers three failures at once: no Graph member, a Graph that could not be made, and a graph
    // that could not be entered.
    if (!scope || !scope->entered()) {
        log_error("%s enter graph failed\n", kName);
        print_pending_error();
        return -1;
    }
    // The scope is still open during this call and closes after it, also when the call throws.
    // Session creation and loading therefore both work on own_graph.
    return build_in_default_graph(model_type, config, saved_model, tags, signature_key);
}

// A nonzero model_type means a checkpoint; with 0, saved_model chooses between a saved model and a
// frozen graph file. Whichever loader runs must set graph_, as the shared steps at the end resolve
// the node names in it.
int32_t C_tf_v1_resource::build_in_default_graph(int32_t model_type, const py::object& config,
                                                 int32_t saved_model,
                                                 const std::vector<std::string>& tags,
                                                 const std::string& signature_key) {
    // A session made without a graph argument binds to the graph that is the default at that
    // moment. It must therefore come after the reset and after the engine's own graph is entered,
    // or the model would be loaded into a graph the session does not run.
    if (tf_Session(config) != 0) return -1;
    log_debug("read model model_type=%d ...\n", model_type);
    if (model_type != 0) {
        // An encrypted checkpoint is restored from its decrypted copy in ram://, removed as soon
        // as the restore has read it.
        ram_model_copy plain;
        if (ase.use && !plain.copy_checkpoint(model_dir, ase, "aes decode failed\n")) return -1;
        // The status is kept so that the decrypted copy is removed on success and failure alike
        // before the result is judged. An unencrypted model is read straight from model_dir.
        const int32_t loaded = tf_load_graph_by_ckpt(ase.use ? plain.model_path() : model_dir);
        plain.remove();
        if (loaded != 0) {
            log_error("load ckpt failed\n");
            print_pending_error();
            return -1;
        }
        // Only the saved-model loader sets signature_, so a checkpoint with the saved_model switch
        // on is refused here.
        if (saved_model != 0 && tf_get_tensor_saved_model() != 0) return -1;
    } else if (saved_model != 0) {
        log_debug("load_graph_by_saved_model_pb...\n");
        ram_model_copy plain;
        if (ase.use && !plain.copy_folder(model_dir, ase, "aes decode failed\n")) return -1;
        const int32_t loaded = load_graph_by_saved_model_pb(
            signature_key, tags, ase.use ? plain.model_path() : model_dir);
        plain.remove();
        if (loaded != 0) return -1;
        // Replaces the signature keys in the node lists with tensor names, which tf_get_tensor
        // below needs for its lookup.
        if (tf_get_tensor_saved_model() != 0) return -1;
    } else if (load_frozen_graph() != 0) {
        return -1;
    }
    if (tf_get_tensor() != 0) {
        print_pending_error();
        return -1;
    }
    if (!load_sub_func()) {
        log_error("load_sub_func failed\n");
        print_pending_error();
        return -1;
    }
    return 0;
}

int32_t C_tf_v1_resource::load_fastertransformer() {
    log_info("start fastertransformer...\n");
    try {
        py::module_ package = py::module_::import("fastertransformer");
        const std::string directory = package_directory(py::str(package.attr("__file__")));
        std::string library = directory + "/libtf_fastertransformer.so";
        if (!file_exists(library)) {
            library = directory + "/libtf_bert.so";
            if (!file_exists(library)) {
                log_error("load fastertransformer op failed\n");
                return -1;
            }
        }
        log_debug("load %s\n", library.c_str());
        // Loading registers the operations with the TensorFlow runtime in this process; the Python
        // wrapper module it returns is not needed for that and is dropped.
        py::module_::import("tensorflow").attr("load_op_library")(library);
        log_info("start fastertransformer ok\n");
        return 0;
    } catch (const std::exception& error) {
        log_error("import fastertransformer failed , %s\n", error.what());
        return -1;
    }
}

// Fills config on success, also when nothing is configured: a null or None config_proto gives a
// ConfigProto with TensorFlow's defaults, so tf_Session has an object to pass in either case.
int32_t C_tf_v1_resource::tk_ConfigProto_ex(py::handle config_proto, py::object& config) {
    log_debug("%s...\n", "C_tf_v1_resource::tk_ConfigProto_ex");
    try {
        py::object config_class = member("ConfigProto");
        if (!config_class) {
            log_error("get function ConfigProto failed\n");
            print_pending_error();
            return -1;
        }
        // The options go in as keyword arguments, as ConfigProto(**options) takes them. None means
        // no options; another mapping is copied into a dict first, since the call needs a real
        // one (an object that is no mapping fails that copy, as ** would refuse it).
        py::handle keywords;
        // Declared outside the branch because keywords only borrows it and the call further down
        // still uses it.
        py::object copy;
        if (config_proto && !config_proto.is_none()) {
            if (PyDict_Check(config_proto.ptr())) {
                keywords = config_proto;
            } else {
                copy = steal(PyDict_New());
                if (!copy) throw py::error_already_set();
                if (PyDict_Merge(copy.ptr(), config_proto.ptr(), 1) == 0) keywords = copy;
            }
        }
        // When the copy failed, keywords is null although options were given. The call is skipped
        // then, config stays null, and the copy's error is still pending for the print below;
        // calling anyway would silently drop the options.
        if (keywords || !config_proto || config_proto.is_none()) {
            py::tuple no_args;
            config = steal(PyObject_Call(config_class.ptr(), no_args.ptr(), keywords.ptr()));
        }
        if (!config) {
            log_error("tf.ConfigProto  failed\n");
            print_pending_error();
            return -1;
        }
        return 0;
    } catch (const std::exception& error) {
        log_error("err: %s\n", error.what());
        return -1;
    }
}

// A failure here is logged and creation goes on with the default graph as it stands, hence no
// return value.
void C_tf_v1_resource::tf_reset_graph() {
    py::object reset = member("reset_default_graph");
    if (!reset) {
        // Creation continues after this, and an error left pending would disturb later interpreter
        // calls.
        PyErr_Clear();
        log_error("%s load reset_default_graph failed !\n", "C_tf_v1_resource::tf_reset_graph");
        log_warn("tf_reset_graph failed\n");
        return;
    }
    if (!call_no_args(reset)) {
        print_pending_error();
        log_warn("tf_reset_graph failed\n");
    }
}

// The new session belongs to the graph that is the default at the time of the call, so the caller
// settles that graph first.
int32_t C_tf_v1_resource::tf_Session(const py::object& config) {
    log_debug("%s...\n", "C_tf_v1_resource::tf_Session");
    py::object session_class = member("Session");
    if (!session_class) {
        log_error("get function Session failed\n");
        print_pending_error();
        log_error("create session failed\n");
        return -1;
    }
    py::tuple no_args;
    py::dict keywords;
    keywords["config"] = config;
    session_ = steal(PyObject_Call(session_class.ptr(), no_args.ptr(), keywords.ptr()));
    if (!session_) {
        log_error("tf.Session failed\n");
        print_pending_error();
        log_error("create session failed\n");
        return -1;
    }
    return 0;
}

int32_t C_tf_v1_resource::load_frozen_graph() {
    log_debug("tf_load_graph_by_pb...\n");
    // model_dir names the graph file itself here.
    model_bytes model =
        read_model_bytes(model_dir, ase, {"aes decode failed\n", "C_tf_v1_resource::OnCreate"});
    if (!model) {
        print_pending_error();
        return -1;
    }
    // The bytes are moved in, so load_graph_by_pb owns them and can free them as soon as they are
    // parsed.
    if (load_graph_by_pb(std::move(model)) != 0) {
        print_pending_error();
        return -1;
    }
    return 0;
}

// Parses the bytes into a GraphDef and imports that into the current default graph, the one the
// session was made on. graph_ is set last, so it stays unset when an earlier step fails.
int32_t C_tf_v1_resource::load_graph_by_pb(model_bytes model) {
    static const char* const kName = "C_tf_v1_resource::load_graph_by_pb";
    log_debug("%s...\n", kName);
    py::object graph_def = call_no_args(member("GraphDef"));
    if (!graph_def) {
        log_error("%s tf.GraphDef failed\n", kName);
        print_pending_error();
        return -1;
    }
    py::object parsed = steal(PyObject_CallMethodOneArg(
        graph_def.ptr(), py::str("ParseFromString").ptr(), model.object().ptr()));
    model.release();  // the graph definition holds what it needs
    if (!parsed) {
        log_error("%s tf.GraphDef.ParseFromString failed\n", kName);
        print_pending_error();
        return -1;
    }
    py::object import_graph_def = member("import_graph_def");
    py::object imported;
    if (import_graph_def) {
        py::tuple args = py::make_tuple(graph_def);
        py::dict keywords;
        keywords["name"] = "";  // the imported nodes keep their names, without a prefix
        imported = steal(PyObject_Call(import_graph_def.ptr(), args.ptr(), keywords.ptr()));
    }
    // Without return_elements a successful import returns None, so None is fine here; null means
    // that the member was missing or the call raised.
    if (!imported) {
        log_error("%s tf.import_graph_def failed\n", kName);
        print_pending_error();
        return -1;
    }
    graph_ = call_no_args(member("get_default_graph"));
    if (!graph_) {
        log_error("%s tf.get_default_graph failed\n", kName);
        print_pending_error();
        return -1;
    }
    return 0;
}

// Loads the graph and variables into the existing session and keeps the signature stored under
// signature_key. That signature is what tf_get_tensor_saved_model later reads, so this must have
// succeeded before it.
int32_t C_tf_v1_resource::load_graph_by_saved_model_pb(const std::string& signature_key,
                                                       const std::vector<std::string>& tags,
                                                       const std::string& export_dir) {
    static const char* const kName = "C_tf_v1_resource::load_graph_by_saved_model_pb";
    log_debug("%s...\n", kName);
    py::handle tensorflow = table_.find_object("tensorflow");
    py::object saved_model;
    // The "tensorflow" entry is a namespace dictionary or, with legacy_tf, the module itself. The
    // key lookup serves the first form and the attribute read below the second. On a dictionary
    // without the key, that attribute read fails as well and so leaves an error to print.
    if (tensorflow && PyDict_Check(tensorflow.ptr())) {
        saved_model = borrow(PyDict_GetItemString(tensorflow.ptr(), "saved_model"));
    }
    if (!saved_model && tensorflow)
        saved_model = steal(PyObject_GetAttrString(tensorflow.ptr(), "saved_model"));
    if (!saved_model) {
        log_error("%s load saved_model failed\n", kName);
        print_pending_error();
        return -1;
    }
    auto failure_end = [] {
        print_pending_error();
        return -1;
    };
    py::object load = steal(PyObject_GetAttrString(saved_model.ptr(), "load"));
    if (!load) {
        log_error("%s saved_model.load failed !\n", kName);
        return failure_end();
    }
    py::list tag_list;
    for (const auto& tag : tags) tag_list.append(py::str(tag));
    py::dict keywords;
    keywords["export_dir"] = py::str(export_dir);
    keywords["tags"] = tag_list;
    // The loader restores the variables into this session and adds the model to the session's
    // graph, which is why graph_ is read from the session afterwards.
    keywords["sess"] = session_;
    py::tuple no_args;
    py::object meta_graph = steal(PyObject_Call(load.ptr(), no_args.ptr(), keywords.ptr()));
    if (!meta_graph) {
        log_error("%s call saved_model.load failed\n", kName);
        return failure_end();
    }
    graph_ = steal(PyObject_GetAttrString(session_.ptr(), "graph"));
    if (!graph_) {
        log_error("%s get session graph failed\n", kName);
        print_pending_error();
        return -1;
    }
    py::object signatures = steal(PyObject_GetAttrString(meta_graph.ptr(), "signature_def"));
    if (!signatures) {
        log_error("%s signatures failed\n", kName);
        return failure_end();
    }
    py::object getitem = steal(PyObject_GetAttrString(signatures.ptr(), "__getitem__"));
    if (!getitem) {
        log_error("%s __getitem__ failed\n", kName);
        return failure_end();
    }
    signature_ = steal(PyObject_CallOneArg(getitem.ptr(), py::str(signature_key).ptr()));
    if (!signature_) {
        log_error("%s signature load failed\n", kName);
        return failure_end();
    }
    log_info("%s ok\n", kName);
    return 0;
}

// Rebuilds the graph from the meta file, then restores the variables into the session. For the
// prefix "/m/model.ckpt" it imports "/m/model.ckpt.meta" and hands "/m/model.ckpt" to restore.
// Several exits leave the interpreter error pending on purpose: the caller prints it after its own
// "load ckpt failed" line.
int32_t C_tf_v1_resource::tf_load_graph_by_ckpt(const std::string& prefix) {
    static const char* const kName = "C_tf_v1_resource::tf_load_graph_by_ckpt";
    log_debug("%s...\n", kName);
    py::object train = member("train");
    if (!train) {
        // An attribute read leaves its error pending: OnCreate prints it after its own line.
        log_error("%s get item train failed\n", kName);
        return -1;
    }
    py::object import_meta_graph;
    if (legacy_tf) {
        import_meta_graph = steal(PyObject_GetAttrString(train.ptr(), "import_meta_graph"));
    } else {
        // PyModule_GetDict returns a borrowed dictionary that lives as long as the module, and
        // train holds the module until the function ends.
        py::handle names = PyModule_Check(train.ptr()) ? PyModule_GetDict(train.ptr()) : nullptr;
        if (!names) {
            log_error("%s object train PyModule_GetDict failed\n", kName);
            return -1;
        }
        import_meta_graph = borrow(PyDict_GetItemString(names.ptr(), "import_meta_graph"));
    }
    if (!import_meta_graph) {
        print_pending_error();
        log_error("get tf.import_meta_graph failed\n");
        return -1;
    }
    // The meta graph lies beside the variables, under the same prefix.
    py::object saver =
        steal(PyObject_CallOneArg(import_meta_graph.ptr(), py::str(prefix + ".meta").ptr()));
    if (!saver) return -1;
    py::object restore = steal(PyObject_GetAttrString(saver.ptr(), "restore"));
    if (!restore) return -1;
    // restore takes the session first and the prefix second; the closing nullptr ends the argument
    // list.
    py::object restored = steal(PyObject_CallFunctionObjArgs(restore.ptr(), session_.ptr(),
                                                             py::str(prefix).ptr(), nullptr));
    if (!restored) return -1;
    py::object get_default_graph = member("get_default_graph");
    if (!get_default_graph) {
        log_error("%s tf.get_default_graph failed\n", kName);
        return -1;
    }
    // The meta graph was imported into the default graph, which is also the session's, so the
    // names resolved in it fit what the session runs.
    graph_ = call_no_args(get_default_graph);
    if (!graph_) {
        print_pending_error();
        return -1;
    }
    return 0;
}

// Rewrites the configured node names in place. With a signature input "ids" stored under the
// tensor name "serving_ids:0", a node called "ids" becomes "serving_ids:0". It can run once per
// engine: afterwards the names are no longer signature keys.
int32_t C_tf_v1_resource::tf_get_tensor_saved_model() {
    log_debug("%s...\n", "C_tf_v1_resource::tf_get_tensor_saved_model");
    if (!signature_) {
        log_error("%s a checkpoint has no signature to take the nodes from: the saved_model switch "
                  "is for saved models\n",
                  "C_tf_v1_resource::tf_get_tensor_saved_model");
        return -1;
    }
    // The protobuf maps are copied into plain dicts, where an unknown key raises. Indexing the map
    // itself would quietly create an empty entry instead.
    py::dict inputs(signature_.attr("inputs"));
    py::dict outputs(signature_.attr("outputs"));
    // A signature_key that the model does not have also ends here: indexing protobuf's map of
    // signatures with an unknown key yields an empty signature rather than an error.
    if (inputs.empty() || outputs.empty()) {
        log_error("signature has no inputs or outputs\n");
        return -1;
    }
    for (const py::dict* map : {&inputs, &outputs}) {
        for (auto item : *map) {
            // Lists the signature's keys and tensor descriptions on standard output. A failed
            // print throws, and as OnCreate has no handler, the exception passes on to its caller.
            if (PyObject_Print(item.first.ptr(), stdout, 0) != 0 ||
                PyObject_Print(item.second.ptr(), stdout, 0) != 0) {
                throw py::error_already_set();
            }
        }
    }
    // Configured names are the signature's keys; the graph knows the tensors by the names stored
    // under them. A name that is not a key raises: the configuration does not fit the model.
    for (auto& stage : sub_graphs) {
        for (auto& node : stage.input) node.name = py::str(inputs[py::str(node.name)].attr("name"));
        for (auto& node : stage.output)
            node.name = py::str(outputs[py::str(node.name)].attr("name"));
    }
    return 0;
}

// Looks up each node name in graph_ and stores the tensor object in the matching slot. TensorFlow
// expects the form "operation:output index", such as "logits:0"; a bare operation name is refused.
// The first name that fails ends creation with an Error line naming it.
int32_t C_tf_v1_resource::tf_get_tensor() {
    static const char* const kName = "C_tf_v1_resource::tf_get_tensor";
    log_debug("%s...\n", kName);
    py::object get_tensor_by_name =
        steal(PyObject_GetAttrString(graph_.ptr(), "get_tensor_by_name"));
    if (!get_tensor_by_name) {
        log_error("%s ograph get_tensor_by_name failed", kName);
        print_pending_error();
        return -1;
    }
    for (auto& stage : sub_graphs) {
        // Pairing names with slots lets one loop serve inputs and outputs.
        const std::pair<std::vector<C_node_info>*, std::vector<py::object>*> lists[] = {
            {&stage.input, &stage.input_slots}, {&stage.output, &stage.output_slots}};
        for (const auto& list : lists) {
            // Slots are assigned by index and not appended, so the slot lists must already be as
            // long as the node lists.
            for (size_t j = 0; j < list.first->size(); ++j) {
                const std::string& name = (*list.first)[j].name;
                py::object tensor =
                    steal(PyObject_CallOneArg(get_tensor_by_name.ptr(), py::str(name).ptr()));
                if (!tensor) {
                    log_error("%s get_tensor_by_name %s failed", kName, name.c_str());
                    print_pending_error();
                    return -1;
                }
                (*list.second)[j] = std::move(tensor);
            }
        }
    }
    return 0;
}

// Prepares what OnProcess reuses on each call, so it has to run after tf_get_tensor has filled the
// slots: the fetch tuples take their tensors from there.
bool C_tf_v1_resource::load_sub_func() {
    log_debug("%s...\n", "C_tf_v1_resource::load_sub_func");
    feeds_ = py::dict();
    if (!table_.contains("run")) {
        table_.insert("run", steal(PyObject_GetAttrString(session_.ptr(), "run")));
    }
    // The table owns the bound method; this handle borrows it and spares OnProcess the lookup by
    // name.
    run_method_ = table_.find_object("run");
    fetch_tuples_.clear();
    for (const auto& stage : sub_graphs) {
        // TensorFlow returns results in the structure of the fetches, so a tuple here makes run
        // answer with a tuple in the order of the stage's outputs.
        py::tuple fetches(stage.output_slots.size());
        for (size_t j = 0; j < stage.output_slots.size(); ++j) {
            fetches[j] = stage.output_slots[j];
        }
        fetch_tuples_.push_back(std::move(fetches));
    }
    return static_cast<bool>(run_method_);
}

// stage and input_count are used as indices without a check, so the caller must keep them within
// the stage list and the stage's input slots. The stages share one feeds dictionary, so calls on
// the same engine must not overlap.
int32_t C_tf_v1_resource::OnProcess(PyObject** result, int32_t stage, int32_t input_count,
                                    PyObject* const* inputs) {
    const C_sub_graph& graph = sub_graphs[size_t(stage)];
    // The session runs on its own graph: no default graph needs entering for a call.
    const py::handle feeds = feeds_;
    for (int32_t i = 0; i < input_count; ++i) {
        if (PyDict_SetItem(feeds.ptr(), graph.input_slots[size_t(i)].ptr(), inputs[i]) != 0) {
            // Entries already set are taken out again; otherwise they would keep the caller's
            // inputs alive and be fed to the next call, which may be for another stage.
            PyDict_Clear(feeds.ptr());
            print_pending_error(stage_failed(process_name(), stage));
            return -1;
        }
    }
    // The two positional arguments of Session.run: the fetches and the feed dictionary.
    PyObject* args[2] = {fetch_tuples_[size_t(stage)].ptr(), feeds.ptr()};
    py::object outputs = steal(PyObject_Vectorcall(run_method_.ptr(), args, 2, nullptr));
    // Cleared before the outcome is tested, so the inputs are released after a failed run as well.
    PyDict_Clear(feeds.ptr());
    if (!outputs) {
        print_pending_error(stage_failed(process_name(), stage));
        return -1;
    }
    *result = hand_over(std::move(outputs));
    return 0;
}

}  // namespace orlith

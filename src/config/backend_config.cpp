#include "config/backend_config.h"

#include "common/log.h"
#include "config/py_access.h"

namespace orlith {

namespace {

// Leaves out untouched when the key is absent, so the caller's preset survives. When two keys are
// read into the same variable, the later read wins.
void read_int(py::handle section, const char* key, int32_t& out) {
    if (section_has(section, key)) out = as_int32(section[key]);
}

// Copies the section's "session_options" mapping, if any, into out; 0, or -1 after an Error line
// when it is not a mapping of texts.
int32_t read_session_options(py::handle section, const char* who, session_option_list* out) {
    if (!out || !section_has(section, "session_options")) return 0;
    py::object options = section["session_options"];
    if (options.is_none()) return 0;  // written out as "no options"
    // The "items" test is needed as well because PyMapping_Check also accepts objects such as
    // lists and texts, which have no items().
    if (!PyMapping_Check(options.ptr()) || !py::hasattr(options, "items")) {
        log_error("%s session_options must be a mapping of option names to values, not %s\n", who,
                  as_text(py::repr(options)).c_str());
        return -1;
    }
    for (py::handle item : options.attr("items")()) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        // Pairs are appended as they are read, so a refusal here leaves the earlier ones in out;
        // the caller should discard the list on -1.
        if (!PyUnicode_Check(pair[0].ptr())) {
            log_error("%s session_options: the option name %s is not a text\n", who,
                      as_text(py::repr(pair[0])).c_str());
            return -1;
        }
        out->emplace_back(pair[0].cast<std::string>(), py::reinterpret_borrow<py::object>(pair[1]));
    }
    return 0;
}

}  // namespace

int32_t Parse_onnx_config(const py::dict& config, int32_t& engine_major, int32_t& tensorrt,
                          session_option_list* session_options) {
    static const char* const kName = "vexa_py::Parse_onnx_config";
    log_debug("%s...\n", kName);
    engine_major = 1;
    tensorrt = 1;
    if (dict_has(config, "onnx")) {
        py::object section = config["onnx"];
        read_int(section, "engine_major", engine_major);
        // Read second, so "engine_version" overrides "engine_major" when a section has both.
        read_int(section, "engine_version", engine_major);
        read_int(section, "tensorrt", tensorrt);
        if (read_session_options(section, kName, session_options) != 0) return -1;
    }
    return 0;
}

int32_t Parse_trt_config(const py::dict& config, int32_t& engine_major, int32_t& enable_graph,
                         session_option_list* session_options) {
    log_debug("%s...\n", "vexa_py::Parse_trt_config");
    engine_major = 8;
    if (!dict_has(config, "trt")) return 0;
    py::object section = config["trt"];
    read_int(section, "engine_major", engine_major);
    if (section_has(section, "engine_minor")) {
        as_int32(section["engine_minor"]);  // refused when it is no integer, otherwise unused
    }
    if (engine_major != 7 && engine_major != 8) {
        log_error("%s tensorrt engine_version only support 7 8\n", "vexa_py::Parse_trt_config");
        return -1;
    }
    read_int(section, "enable_graph", enable_graph);
    return read_session_options(section, "vexa_py::Parse_trt_config", session_options);
}

// Only engine_major gets a default here. k, threshold and the two label switches keep the caller's
// values when the section or their key is missing, so they must be initialised before the call.
int32_t Parse_fasttext_config(const py::dict& config, int32_t& engine_major, int32_t& k,
                              float& threshold, int32_t& predict_label, int32_t& dump_label) {
    log_debug("%s...\n", "vexa_py::Parse_fasttext_config");
    engine_major = 8;
    if (dict_has(config, "fasttext")) {
        py::object section = config["fasttext"];
        read_int(section, "engine_major", engine_major);
        read_int(section, "engine_version", engine_major);
        if (section_has(section, "threshold")) threshold = section["threshold"].cast<float>();
        read_int(section, "k", k);
        read_int(section, "predict_label", predict_label);
        read_int(section, "dump_label", dump_label);
    }
    return 0;
}

}  // namespace orlith

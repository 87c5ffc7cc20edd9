#include "config/backend_config.h"

#include "common/log.h"
#include "config/py_access.h"

namespace orlith {

namespace {

void read_int(py::handle section, const char* key, int32_t& out) {
    if (section_has(section, key)) out = as_int32(section[key]);
}

}  // namespace

int32_t Parse_onnx_config(const py::dict& config, int32_t& engine_major, int32_t& tensorrt) {
    log_debug("%s...\n", "vexa_py::Parse_onnx_config");
    engine_major = 1;
    tensorrt = 1;
    if (dict_has(config, "onnx")) {
        py::object section = config["onnx"];
        read_int(section, "engine_major", engine_major);
        read_int(section, "engine_version", engine_major);
        read_int(section, "tensorrt", tensorrt);
    }
    return 0;
}

int32_t Parse_trt_config(const py::dict& config, int32_t& engine_major, int32_t* minor,
                         int32_t& enable_graph) {
    log_debug("%s...\n", "vexa_py::Parse_trt_config");
    engine_major = 8;
    if (!dict_has(config, "trt")) return 0;
    py::object section = config["trt"];
    read_int(section, "engine_major", engine_major);
    if (section_has(section, "engine_minor")) {
        const int32_t configured = as_int32(section["engine_minor"]);
        (void)configured;  // the plug-in file name always carries minor version 0
        (void)minor;
    }
    if (engine_major != 7 && engine_major != 8) {
        log_error("%s tensorrt engine_version only support 7 8\n", "vexa_py::Parse_trt_config");
        return -1;
    }
    read_int(section, "enable_graph", enable_graph);
    return 0;
}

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

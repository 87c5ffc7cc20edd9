/*
 * Turns the "tf" section of a configuration into the values an engine is built from, writing them
 * straight into the caller's variables. Keys are read in a fixed order, so where two spellings of
 * one setting are present, the later read wins. A refusal returns -1 at once and leaves in place
 * what was already written, so the outputs are meaningful after a 0 alone.
 */
#include "backends/tensorflow/tf_config.h"

#include "common/log.h"
#include "config/py_access.h"

namespace orlith {

int32_t Parse_tf_config(const py::dict& config, int32_t& engine_major, int32_t& is_reset_graph,
                        py::object& config_proto, int32_t& model_type, int32_t& fastertransformer,
                        int32_t& saved_model, std::string& signature_key,
                        std::vector<std::string>& tags) {
    static const char* const kName = "vexa_py::Parse_tf_config";
    log_debug("%s...\n", kName);
    if (!dict_has(config, "tf")) {
        log_error("%s config missing tf\n", kName);
        return -1;
    }
    py::object section = config["tf"];
    if (section_has(section, "engine_major")) engine_major = as_int32(section["engine_major"]);
    if (section_has(section, "is_reset_graph")) is_reset_graph = as_int32(section["is_reset_graph"]);
    // Read after engine_major and into the same variable: engine_major 2 with engine_version 1
    // gives 1.
    if (section_has(section, "engine_version")) engine_major = as_int32(section["engine_version"]);
    if (engine_major != 1 && engine_major != 2) {
        log_error("%s config.tf engine_version %d , not in [1,2]\n", kName, engine_major);
        return -1;
    }
    if (section_has(section, "ConfigProto")) config_proto = section["ConfigProto"];
    model_type = as_int32(section["model_type"]);
    // As unsigned, -1 becomes 4294967295, so one comparison refuses negative values too.
    if (uint32_t(model_type) > 1) {
        log_error("%s model_type not in [0,1]\n", kName);
        return -1;
    }
    if (section_has(section, "fastertransformer")) {
        py::object ft = section["fastertransformer"];
        if (section_has(ft, "enable")) fastertransformer = as_int32(ft["enable"]);
        // Here "use" is read last and wins, while under saved_model "enable" does: use 0 with
        // enable 1 gives 0 here and 1 there.
        if (section_has(ft, "use")) fastertransformer = as_int32(ft["use"]);
    }
    if (section_has(section, "saved_model")) {
        py::object sm = section["saved_model"];
        if (section_has(sm, "use")) saved_model = as_int32(sm["use"]);
        if (section_has(sm, "enable")) saved_model = as_int32(sm["enable"]);
        if (saved_model != 0) {
            if (section_has(sm, "signature_key")) signature_key = as_text(sm["signature_key"]);
            if (section_has(sm, "tags")) {
                for (py::handle tag : as_items(sm["tags"])) tags.push_back(as_text(tag));
            }
            log_info("saved_model tags size %d\n", int(tags.size()));
            for (const auto& tag : tags) log_info("tags: %s\n", tag.c_str());
        }
    }
    return 0;
}

}  // namespace orlith

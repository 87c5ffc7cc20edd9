/*
 * Reads the optional "trt" section into the caller's variables and refuses engine versions other
 * than 7 and 8 before the session options are read.
 */
#include "plugins/tensorrt/trt_config.h"

#include "common/log.h"
#include "config/py_access.h"

namespace orlith {

int32_t Parse_trt_config(const py::dict& config, int32_t& engine_major, int32_t& enable_graph,
                         session_option_list* session_options) {
    log_debug("%s...\n", "vexa_py::Parse_trt_config");
    // Set before the section is looked up, so a configuration without one gets 8, while
    // enable_graph keeps the caller's value.
    engine_major = 8;
    if (!dict_has(config, "trt")) return 0;
    py::object section = config["trt"];
    read_int32(section, "engine_major", engine_major);
    if (section_has(section, "engine_minor")) {
        as_int32(section["engine_minor"]);  // refused when it is no integer, otherwise unused
    }
    if (engine_major != 7 && engine_major != 8) {
        log_error("%s tensorrt engine_version only support 7 8\n", "vexa_py::Parse_trt_config");
        return -1;
    }
    read_int32(section, "enable_graph", enable_graph);
    return read_session_options(section, "vexa_py::Parse_trt_config", session_options);
}

}  // namespace orlith

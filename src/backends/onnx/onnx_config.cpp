/*
 * Fills the ONNX engine's settings from an optional config section, writing the defaults first so
 * that a config without the section still succeeds, with both numbers at 1.
 */
#include "backends/onnx/onnx_config.h"

#include "common/log.h"
#include "config/py_access.h"

namespace orlith {

int32_t Parse_onnx_config(const py::dict& config, int32_t& engine_major, int32_t& tensorrt,
                          session_option_list* session_options) {
    static const char* const kName = "vexa_py::Parse_onnx_config";
    log_debug("%s...\n", kName);
    engine_major = 1;
    tensorrt = 1;
    if (dict_has(config, "onnx")) {
        py::object section = config["onnx"];
        read_int32(section, "engine_major", engine_major);
        // Shares its target with the key above; being read second, it has the last word when both
        // are given.
        read_int32(section, "engine_version", engine_major);
        read_int32(section, "tensorrt", tensorrt);
        if (read_session_options(section, kName, session_options) != 0) return -1;
    }
    return 0;
}

}  // namespace orlith

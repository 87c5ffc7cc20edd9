// Engine 1: ONNX Runtime.
#include "backends/onnx/onnx_config.h"
#include "backends/onnx/onnx_resource.h"
#include "core/backend_table.h"

namespace orlith {

namespace {

std::unique_ptr<C_engine_base> create_onnx_engine(engine_settings& settings,
                                                  const pybind11::dict& config) {
    int32_t tensorrt = 0;
    session_option_list session_options;
    // Parsing precedes the log line and the construction because it writes settings.engine_major,
    // which both receive through settings. It also replaces the 0 in tensorrt with its own default
    // of 1.
    if (Parse_onnx_config(config, settings.engine_major, tensorrt, &session_options) != 0) {
        return nullptr;
    }
    log_engine_settings(settings);
    auto engine = construct_engine<C_onnx_resource>(settings, 2);
    // OnLoad fills the object table from which OnCreate takes the session class, so the order is
    // fixed.
    if (!engine->OnLoad()) return nullptr;
    if (engine->OnCreate(tensorrt, session_options) != 0) return nullptr;
    return engine;
}

}  // namespace

extern const backend_record onnx_backend = {
    1, "ONNX Runtime", "orlith_onnxruntime", "onnx", all_hosts, false, create_onnx_engine,
};

}  // namespace orlith

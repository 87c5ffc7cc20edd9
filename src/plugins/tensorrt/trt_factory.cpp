// Engine 2: TensorRT, through the zorrin plug-in.
#include "core/backend_table.h"
#include "plugins/tensorrt/trt_config.h"
#include "plugins/tensorrt/trt_resource.h"
#include "plugins/tensorrt/trt_session_options.h"

namespace orlith {

namespace {

// Returns null as soon as a step fails; an engine already constructed is then destroyed by its
// unique_ptr.
std::unique_ptr<C_engine_base> create_trt_engine(engine_settings& settings,
                                                 const pybind11::dict& config) {
    int32_t enable_graph = 0;
    session_option_list session_options;
    if (Parse_trt_config(config, settings.engine_major, enable_graph, &session_options) != 0) {
        return nullptr;
    }
    // Logged after parsing, so that the line can show the configured engine_major.
    log_engine_settings(settings);
    auto engine = construct_engine<C_trt_resource>(settings, 3);
    // The handover stays in scope across OnCreate, where the plug-in is loaded and the model
    // created, and ends with this function.
    trt_session_options_handover handover;
    if (!handover.hand_over(session_options)) return nullptr;
    if (engine->OnCreate(enable_graph) != 0) return nullptr;
    return engine;
}

}  // namespace

extern const backend_record tensorrt_backend = {
    2, "TensorRT", "orlith_tensorrt", "trt", all_hosts, false, create_trt_engine,
};

}  // namespace orlith

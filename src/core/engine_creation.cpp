#include "core/engine_creation.h"

#include <memory>
#include <string>
#include <vector>

#include "backends/onnx/onnx_resource.h"
#include "backends/tensorflow/tf_v1_resource.h"
#include "backends/tensorflow/tf_v2_resource.h"
#include "common/log.h"
#include "config/aes_config.h"
#include "config/backend_config.h"
#include "config/graph_config.h"
#include "config/py_access.h"
#include "config/tf_config.h"
#include "core/engine_registry.h"
#include "core/version.h"
#include "plugins/ft_resource.h"
#include "plugins/trt_resource.h"
#include "plugins/trt_session_options.h"

namespace orlith {

namespace {

// What creation holds while it builds the engine.
struct parsed_config {
    std::string model_dir;
    int32_t engine = 0;
    int32_t device_id = 0;
    int32_t engine_major = 1;
    C_aes_info aes;
    std::vector<C_sub_graph> stages;
};

void log_summary(const parsed_config& parsed) {
    log_info("model_dir %s,engine %d,engine_major %d,device_id=%d,ase.use=%d\n",
             parsed.model_dir.c_str(), parsed.engine, parsed.engine_major, parsed.device_id,
             int(parsed.aes.use));
}

template <class Engine>
std::unique_ptr<Engine> construct(const parsed_config& parsed, int32_t framework_kind) {
    return std::unique_ptr<Engine>(new Engine(parsed.model_dir, parsed.device_id, parsed.stages,
                                              parsed.engine_major, framework_kind, &parsed.aes));
}

std::unique_ptr<C_engine_base> create_tensorflow(const py::dict& config, parsed_config& parsed) {
    int32_t is_reset_graph = 1, model_type = 0, fastertransformer = 0, saved_model = 0;
    py::object config_proto;
    std::string signature_key = "serving_default";
    std::vector<std::string> tags;
    if (Parse_tf_config(config, parsed.engine_major, is_reset_graph, config_proto, model_type,
                        fastertransformer, saved_model, signature_key, tags) != 0) {
        return nullptr;
    }
    log_summary(parsed);
    if (parsed.engine_major == 1) {
        auto engine = construct<C_tf_v1_resource>(parsed, 1);
        if (!engine->OnLoad()) return nullptr;
        if (engine->OnCreate(model_type, is_reset_graph, config_proto, fastertransformer,
                             saved_model, tags, signature_key) != 0) {
            return nullptr;
        }
        return engine;
    }
    auto engine = construct<C_tf_v2_resource>(parsed, 1);
    if (!engine->OnLoad(config_proto)) return nullptr;
    // The 2.x engine runs saved models only, whatever the section's model form says.
    if (engine->OnCreate(tags, signature_key) != 0) return nullptr;
    return engine;
}

std::unique_ptr<C_engine_base> create_onnx(const py::dict& config, parsed_config& parsed) {
    int32_t tensorrt = 0;
    session_option_list session_options;
    if (Parse_onnx_config(config, parsed.engine_major, tensorrt, &session_options) != 0) return nullptr;
    log_summary(parsed);
    auto engine = construct<C_onnx_resource>(parsed, 2);
    if (!engine->OnLoad()) return nullptr;
    if (engine->OnCreate(tensorrt, session_options) != 0) return nullptr;
    return engine;
}

std::unique_ptr<C_engine_base> create_trt(const py::dict& config, parsed_config& parsed) {
    int32_t enable_graph = 0;
    session_option_list session_options;
    if (Parse_trt_config(config, parsed.engine_major, enable_graph, &session_options) != 0) {
        return nullptr;
    }
    log_summary(parsed);
    auto engine = construct<C_trt_resource>(parsed, 3);
    trt_session_options_handover handover;
    if (!handover.hand_over(session_options)) return nullptr;
    if (engine->OnCreate(enable_graph) != 0) return nullptr;
    return engine;
}

std::unique_ptr<C_engine_base> create_fasttext(const py::dict& config, parsed_config& parsed) {
    int32_t k = 1, predict_label = 0, dump_label = 1;
    float threshold = 0.0f;
    if (Parse_fasttext_config(config, parsed.engine_major, k, threshold, predict_label,
                              dump_label) != 0) {
        return nullptr;
    }
    log_summary(parsed);
    auto engine = construct<C_ft_resource>(parsed, 3);
    if (engine->OnCreate(k, threshold, predict_label, dump_label) != 0) return nullptr;
    return engine;
}

// False after an Error line for the first node whose configured type name is outside the table.
bool types_in_table(const std::vector<C_sub_graph>& stages, const char* caller) {
    for (size_t s = 0; s < stages.size(); ++s) {
        const std::pair<const char*, const std::vector<C_node_info>*> lists[] = {
            {"input", &stages[s].input}, {"output", &stages[s].output}};
        for (const auto& list : lists) {
            for (const C_node_info& node : *list.second) {
                if (node.dtype_known) continue;
                log_error("%s stage %d %s node %s: dtype %s is not supported here\n", caller,
                          int(s), list.first, node.name.c_str(), node.dtype_text.c_str());
                return false;
            }
        }
    }
    return true;
}

std::unique_ptr<C_engine_base> build_engine(const py::dict& config, type_names accepted) {
    parsed_config parsed;
    parsed.model_dir = as_text(config["model_dir"]);
    if (dict_has(config, "log_level")) set_log_level(as_int32(config["log_level"]));
    if (dict_has(config, "engine")) parsed.engine = as_int32(config["engine"]);
    if (dict_has(config, "device_id")) parsed.device_id = as_int32(config["device_id"]);
    if (accepted == type_names::table_only && parsed.engine == 3) {
        // Its inputs and outputs are texts, which no raw buffer carries: every call would fail.
        log_error(
            "%s engine 3 (fastText) takes and gives texts: text engines run through the "
            "Python path (orlith.sdk_process), not through the C and Java calls\n",
            "sdk_new_cc");
        return nullptr;
    }
    if (Parse_aes_config(config, parsed.aes) != 0) return nullptr;
    if (Parse_graph_config(config, parsed.stages) != 0) return nullptr;
    if (accepted == type_names::table_only && !types_in_table(parsed.stages, "sdk_new_cc")) {
        return nullptr;
    }
    switch (parsed.engine) {
        case 0: return create_tensorflow(config, parsed);
        case 1: return create_onnx(config, parsed);
        case 2: return create_trt(config, parsed);
        case 3: return create_fasttext(config, parsed);
        default:
            log_error("engine_type %d no support\n", parsed.engine);
            return nullptr;
    }
}

}  // namespace

int64_t create_engine(const py::dict& config) {
    return create_engine(config, type_names::fallback);
}

int64_t create_engine(const py::dict& config, type_names accepted) {
    log_info("vexa version: %s\n", library_version().c_str());
    set_log_level(8);
    std::unique_ptr<C_engine_base> engine = build_engine(config, accepted);
    const int64_t handle = engine ? register_engine(std::move(engine)) : 0;
    log_debug("%s %lld\n", "vexa_py::sdk_new", static_cast<long long>(handle));
    return handle;
}

bool delete_engine(int64_t handle) {
    engine_ref engine = unregister_engine(handle);
    if (!engine) return false;
    // A call still running on another thread holds its own reference: the engine is destroyed
    // when the last one goes, here or at the end of that call.
    engine.reset();
    return true;
}

}  // namespace orlith

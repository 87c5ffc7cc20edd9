#include "core/engine_creation.h"

#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "config/aes_config.h"
#include "config/graph_config.h"
#include "config/py_access.h"
#include "core/backend_table.h"
#include "core/engine_registry.h"
#include "core/version.h"

namespace orlith {

namespace {

// False after an Error line for the first node whose configured type name is outside the table.
bool types_in_table(const std::vector<C_sub_graph>& stages, const char* caller) {
    // Goes stage by stage, inputs before outputs, and stops at the first unknown type, so a
    // configuration with several gets one Error line. The message shows dtype_text, the name as
    // configured.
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
    engine_settings parsed;
    parsed.model_dir = as_text(config["model_dir"]);
    if (dict_has(config, "log_level")) set_log_level(as_int32(config["log_level"]));
    if (dict_has(config, "engine")) parsed.engine = as_int32(config["engine"]);
    if (dict_has(config, "device_id")) parsed.device_id = as_int32(config["device_id"]);
    const backend_record* backend = find_backend(parsed.engine);
    if (accepted == type_names::table_only && backend && !(backend->hosts & buffer_hosts)) {
        // Every call would fail.
        log_error(
            "%s engine %d (%s) takes and gives texts: text engines run through the "
            "Python path (orlith.sdk_process), not through the C and Java calls\n",
            "sdk_new_cc", int(backend->engine), backend->name);
        return nullptr;
    }
    if (Parse_aes_config(config, parsed.aes) != 0) return nullptr;
    if (Parse_graph_config(config, parsed.stages) != 0) return nullptr;
    if (accepted == type_names::table_only && !types_in_table(parsed.stages, "sdk_new_cc")) {
        return nullptr;
    }
    if (!backend) {
        log_error("engine_type %d no support\n", parsed.engine);
        return nullptr;
    }
    return backend->create(parsed, config);
}

}  // namespace

void log_engine_settings(const engine_settings& settings) {
    log_info("model_dir %s,engine %d,engine_major %d,device_id=%d,ase.use=%d\n",
             settings.model_dir.c_str(), settings.engine, settings.engine_major, settings.device_id,
             int(settings.aes.use));
}

int64_t create_engine(const py::dict& config) {
    return create_engine(config, type_names::fallback);
}

int64_t create_engine(const py::dict& config, type_names accepted) {
    log_info("vexa version: %s\n", library_version().c_str());
    set_log_level(8);
    const uint64_t& errors = error_lines_of_this_thread();
    const uint64_t errors_before = errors;
    std::unique_ptr<C_engine_base> engine = build_engine(config, accepted);
    // Every step that fails says why; this line stands for one that did not.
    if (!engine && errors == errors_before) {
        log_error("%s no engine was made, and no step said why\n", "vexa_py::sdk_new");
    }
    const int64_t handle = engine ? register_engine(std::move(engine)) : 0;
    log_debug("%s %lld\n", "vexa_py::sdk_new", static_cast<long long>(handle));
    return handle;
}

bool delete_engine(int64_t handle) {
    // A handle that yields no engine returns false and changes nothing else here.
    engine_ref engine = unregister_engine(handle);
    if (!engine) return false;
    // A call still running on another thread holds its own reference: the engine is destroyed
    // when the last one goes, here or at the end of that call.
    engine.reset();
    return true;
}

}  // namespace orlith

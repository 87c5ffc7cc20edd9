/*
 * Looks up an engine by its handle and reports on its configured stages. Both functions give up
 * when engine_of finds no engine, and the node lookup checks stage and side before it hands out a
 * pointer into the engine's own list.
 */
#include "core/stage_nodes.h"

#include "common/log.h"

namespace orlith {

int32_t stage_count(const char* caller, int64_t handle) {
    const engine_ref engine = engine_of(caller, handle);
    if (!engine) return -1;
    return int32_t(engine->get_configured_stages().size());
}

const std::vector<C_node_info>* stage_nodes(const char* caller, int64_t handle, int32_t stage,
                                            int32_t outputs, engine_ref& engine) {
    engine = engine_of(caller, handle);
    if (!engine) return nullptr;
    const auto& stages = engine->get_configured_stages();
    // Negative values are refused first, as the cast would turn -1 into a huge index.
    if (stage < 0 || size_t(stage) >= stages.size()) {
        log_error("%s bad stage %d , the engine has %d stages\n", caller, int(stage),
                  int(stages.size()));
        return nullptr;
    }
    if (outputs != 0 && outputs != 1) {
        log_error("%s outputs is %d , 0 asks for the inputs and 1 for the outputs\n", caller,
                  int(outputs));
        return nullptr;
    }
    const configured_stage& found = stages[size_t(stage)];
    return outputs ? &found.output : &found.input;
}

}  // namespace orlith

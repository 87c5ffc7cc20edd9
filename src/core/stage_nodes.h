// What a host may ask an engine about its stages: how many there are, and the tensors each one
// takes and gives, as configured.
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine_registry.h"

namespace orlith {

// The number of stages of the engine behind handle, or -1 after the Error line of a bad handle.
int32_t stage_count(const char* caller, int64_t handle);

// The configured input (outputs 0) or output (outputs 1) nodes of a stage. Null after the Error
// line of a bad handle, stage or side. engine keeps the nodes alive for as long as it is held.
const std::vector<C_node_info>* stage_nodes(const char* caller, int64_t handle, int32_t stage,
                                            int32_t outputs, engine_ref& engine);

}  // namespace orlith

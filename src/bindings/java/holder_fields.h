// What the holder call (jni.cpp) knows of a stage's nodes: the field of a node, the bytes an
// input must hold, and the engine and stage a call runs on.
#pragma once

#include <cstdint>
#include <string>

#include "config/records.h"
#include "core/engine_registry.h"

namespace orlith {

// The name of the process entry point, as every holder call's messages give it.
inline constexpr const char* kHolderProcessName = "Java_vexa_vexa_sdk_1process_1cc";

// The holder's field of a node: its name before any ":" suffix, with every character that cannot
// stand in a Java name replaced by "_", so that "gpu_0/data_0" and "softmax_11.tmp_0" have fields.
// Bytes of non-ASCII characters stay: Java names may hold letters of any script.
std::string field_name(const C_node_info& node);

// Bytes the C path reads from an input node for this batch; -1 when the shape leaves it open (no
// dimension, a negative one) or the count overflows: the C path refuses such an input itself.
int64_t input_bytes_needed(const C_node_info& node, int32_t batch);

// The Error line of an input array that holds less than the batch needs.
void log_input_too_short(const char* caller, const C_node_info& node, int64_t elements,
                         int32_t batch, int64_t needed_bytes);

// The engine behind handle and its stage, or an empty reference after the Error line of a bad
// handle or stage. The caller has checked the handle is not 0.
engine_ref find_holder_stage(const char* caller, int64_t handle, int32_t stage,
                             const C_sub_graph*& graph);

}  // namespace orlith

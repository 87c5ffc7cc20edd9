// The process call of the C and Java hosts: raw buffers in, raw buffers out.
#pragma once

#include <cstdint>

#include "core/engine_base.h"

namespace orlith {

// Statuses of the C path besides 0 and the engines' own failure statuses.
constexpr int32_t kStatusFailed = -1;          // no engine, bad stage, unusable buffers
constexpr int32_t kStatusOutputCount = -3;     // result item count differs from the outputs
constexpr int32_t kStatusOutputCast = -4;      // a result item is not an array
constexpr int32_t kStatusInputCast = -5;       // an input buffer cannot become an array

// Runs one stage of the engine behind handle on raw buffers; needs the interpreter lock.
// Input i holds the descriptor's elements for the shape with its first dimension replaced by
// batch, packed in C order. Output i receives the i-th result array's elements in C order.
// output_capacity, when given, holds the room of each output buffer in bytes (a negative entry
// means unknown): a result larger than its room fails the whole call with nothing written.
int32_t process_c(int64_t handle, int32_t stage, int32_t batch, void* const* inputs,
                  void* const* outputs, const int64_t* output_capacity = nullptr);

// The same for a caller that has resolved the engine and holds both its call lock
// (engine_call_lock) and the interpreter lock, for example to pin host memory in between.
int32_t process_c_locked(C_engine_base& engine, int32_t stage, int32_t batch,
                         void* const* inputs, void* const* outputs,
                         const int64_t* output_capacity);

}  // namespace orlith

// The process call of the C and Java hosts: raw buffers in, raw buffers out.
#pragma once

#include <cstdint>
#include <functional>

#include "core/engine_base.h"
#include "core/engine_call.h"
#include "orlith.h"

namespace orlith {

// Statuses of the C path besides 0 and the engines' own failure statuses.
constexpr int32_t kStatusFailed = -1;       // no engine, bad stage, unusable buffers
constexpr int32_t kStatusOutputCount = -3;  // result item count differs from the outputs
constexpr int32_t kStatusOutputCast = -4;   // a result item is not an array of the node's type
constexpr int32_t kStatusInputCast = -5;    // an input buffer cannot become an array

// Room of the output buffers of one call. Without capacities each output's room is its configured
// shape with batch as first dimension, in its configured element type (a stage with a free later
// dimension cannot be run so). With capacities, capacities[i] is the room of output i in bytes,
// and sizes (when given) receives the bytes each output needs: written for every output that was
// measured, also when the call is refused for want of room. written (when given) receives how
// many outputs, from the first on, hold their result when the call returns, whatever its status.
struct output_room {
    const int64_t* capacities = nullptr;
    int64_t* sizes = nullptr;
    int32_t* written = nullptr;
};

// Runs one stage of the engine behind handle on raw buffers; needs the interpreter lock. Input i
// holds the descriptor's elements for the shape with its first dimension replaced by batch,
// packed in C order. Output i receives the i-th result in C order, in the descriptor's element
// type; a result that does not fit its room fails the whole call with nothing written.
int32_t process_c(const char* caller, int64_t handle, int32_t stage, int32_t batch,
                  void* const* inputs, void* const* outputs, output_room room);

// The same for a caller that has entered the engine itself and holds the interpreter lock, for
// example to pin host memory in between.
int32_t process_c_entered(engine_call& call, const char* caller, int32_t stage, int32_t batch,
                          void* const* inputs, void* const* outputs, output_room room);

// Gives the buffer for output index of bytes bytes, once every result of a call is measured and
// before anything is written; a null buffer for a result that is not empty fails the call.
using output_allocator = std::function<void*(size_t index, int64_t bytes)>;

// Runs one stage on tensors that carry their own type, rank and shape (the contract of
// sdk_process_tensors_cc); needs the interpreter lock. Every output measured gets its type,
// rank, shape and size written. Without an allocator, outputs[i].data and .bytes are the room of
// output i; with one, the allocator gives each output a buffer of the result's size.
int32_t process_tensors(const char* caller, int64_t handle, int32_t stage,
                        const orlith_tensor* inputs, int32_t input_count, orlith_tensor* outputs,
                        int32_t output_count);
// The same with every output's buffer from the allocator, which gets each result's size.
int32_t process_tensors_allocated(const char* caller, int64_t handle, int32_t stage,
                                  const orlith_tensor* inputs, int32_t input_count,
                                  orlith_tensor* outputs, int32_t output_count,
                                  const output_allocator& allocate);
int32_t process_tensors_entered(engine_call& call, const char* caller, int32_t stage,
                                const orlith_tensor* inputs, int32_t input_count,
                                orlith_tensor* outputs, int32_t output_count,
                                const output_allocator* allocate);

}  // namespace orlith

// The binary interface between the engines and the plug-in libraries. Both sides include this one
// header, so a layout change cannot reach one side only; the static_asserts pin the layouts that
// the product's closed plug-ins were built against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orlith {
namespace plugin_abi {

// ---- TensorRT plug-in (zorrin_engine<major>.<minor>.so) -----------------------------------

// Per stage, per tensor descriptor in configuration order: the dimensions, or the element size.
using trt_shape_lists = std::vector<std::vector<std::vector<int32_t>>>;
using trt_size_lists = std::vector<std::vector<int32_t>>;

using cc_sdk_trt_new_fn = int32_t (*)(const char* model, int32_t model_size, int32_t device_id,
                                      uint8_t enable_graph, const trt_shape_lists* input_shapes,
                                      const trt_size_lists* input_sizes,
                                      const trt_shape_lists* output_shapes,
                                      const trt_size_lists* output_sizes, void** handle);
using cc_sdk_trt_delete_fn = void (*)(void* handle);
// outputs[j] is set to data laid out as output descriptor j with the batch as first dimension;
// it stays valid until the next call on the same handle.
using cc_sdk_trt_process_fn = int32_t (*)(void* handle, int32_t stage, void* const* inputs,
                                          int32_t input_count, int32_t batch, void** outputs,
                                          int32_t* output_sizes);
// Optional: the element type the model gives tensor index of a stage (an output when is_output is
// not 0), as its canonical name ("float32", "int64", ...), or null when unknown; valid as long as
// the handle. The sizes cc_sdk_trt_new receives cannot tell int32 from float32: a plug-in that
// offers this lets the engine refuse a configured type the model does not have. A plug-in
// without it (the product's closed ones) is trusted on element sizes alone.
using cc_sdk_trt_element_type_fn = const char* (*)(void* handle, int32_t stage, int32_t is_output,
                                                   int32_t index);

// ---- fastText plug-in (brannel.dll) ----------------------------------------------------------

struct ft_new_config {
    const char* model;                 // plain model bytes, valid during ft_new only
    int32_t model_size;
    int32_t reserved;                  // always 0
    int32_t dump_label;
    int32_t debug;                     // 1 when Debug messages are on
    int32_t vector_dim;                // written by the plug-in
    int32_t padding;                   // not written by the engine
    std::vector<std::string>* labels;  // filled by the plug-in
};
static_assert(sizeof(void*) == 8, "the plug-in records are laid out for 64-bit pointers");
static_assert(sizeof(ft_new_config) == 40, "ft_new_config is 40 bytes");
static_assert(offsetof(ft_new_config, model) == 0, "ft_new_config.model at 0");
static_assert(offsetof(ft_new_config, model_size) == 8, "ft_new_config.model_size at 8");
static_assert(offsetof(ft_new_config, reserved) == 12, "ft_new_config.reserved at 12");
static_assert(offsetof(ft_new_config, dump_label) == 16, "ft_new_config.dump_label at 16");
static_assert(offsetof(ft_new_config, debug) == 20, "ft_new_config.debug at 20");
static_assert(offsetof(ft_new_config, vector_dim) == 24, "ft_new_config.vector_dim at 24");
static_assert(offsetof(ft_new_config, labels) == 32, "ft_new_config.labels at 32");

struct ft_label_score {
    float score;
    int32_t label;
};
static_assert(sizeof(ft_label_score) == 8, "ft_label_score is 8 bytes");
static_assert(offsetof(ft_label_score, score) == 0, "ft_label_score.score at 0");
static_assert(offsetof(ft_label_score, label) == 4, "ft_label_score.label at 4");

// What one output slot of ft_process_label points to: one row per text of the batch.
using ft_label_rows = std::vector<std::vector<ft_label_score>>;

using ft_new_fn = int32_t (*)(ft_new_config* config, void** handle);
using ft_destroy_fn = void (*)(void* handle);
// inputs[0] is the address of an array of batch NUL-terminated UTF-8 texts.
using ft_process_fn = int32_t (*)(void* handle, void* const* inputs, int32_t input_count,
                                  int32_t batch, void** outputs, int32_t* output_sizes);
using ft_process_label_fn = int32_t (*)(void* handle, void* const* inputs, int32_t input_count,
                                        int32_t batch, void** outputs, int32_t k,
                                        int32_t threshold);

// Optional: the model as a stream instead of one buffer, so that the plug-in builds its
// structures straight from the file and the model is never held whole beside them. read fills up
// to size bytes of buffer and returns how many it gave, 0 at the end of the model, or -1 when
// the model cannot be read (a read error, a file changed meanwhile); rewind starts over at the
// first byte and returns 0, or -1 like read. size is the exact plain length, so a plug-in can walk
// the model once to check it before it parses it. The record and its functions are valid during
// ft_new_stream only, and are called on its thread. read gives the interpreter lock up while it
// waits for the file and holds it again when it returns: the plug-in must not count on the lock
// across a read, but it is held whenever the plug-in's own code runs.
struct ft_model_stream {
    void* source;
    int64_t size;
    int64_t (*read)(void* source, char* buffer, int64_t size);
    int32_t (*rewind)(void* source);
};

// Optional: ft_new with the model from stream; config->model is null and config->model_size the
// stream's size, everything else as for ft_new. A plug-in without it (the product's closed ones)
// is handed the model as one buffer through ft_new.
using ft_new_stream_fn = int32_t (*)(ft_new_config* config, const ft_model_stream* stream,
                                     void** handle);

}  // namespace plugin_abi
}  // namespace orlith

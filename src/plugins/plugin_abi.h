// The binary interface between the engines and the plug-in libraries. Both sides include this one
// header, so a layout change cannot reach one side only; the static_asserts pin the layouts.
//
// Two versions of it exist. A library that exports its kind's version entry speaks the version
// that entry reports; the loader takes it when the major is its own and the minor at least its
// own (a minor adds entry points or fields at the end of records, never changes one). A library
// without the entry speaks version 1, the interface the product's closed plug-ins were built
// against: the names of the contract, with standard-library vectors and strings inside its
// records, so that it only works with a plug-in built on the same standard library. Version 2
// passes C types alone (pointers with counts); its entry points whose version-1 form holds a
// standard-library type carry the suffix _v2, so that a loader that knows no version finds no
// entry point of the wrong form, and a library may offer both forms side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orlith {
namespace plugin_abi {

// ---- Versions ----------------------------------------------------------------------------------

// The version entry: writes the version the library speaks.
using interface_version_fn = void (*)(int32_t* major, int32_t* minor);

// What the loader speaks. 2.1: 2.0 with the TensorRT element-type query and the fastText model
// stream (both optional entry points in version 1) required.
constexpr int32_t kInterfaceMajor = 2;
constexpr int32_t kInterfaceMinor = 1;
// The version of a library without a version entry.
constexpr int32_t kUnversionedMajor = 1;
constexpr int32_t kUnversionedMinor = 0;

// A run of 32-bit integers (version 2).
struct int32_list {
    const int32_t* items;
    int32_t count;
    int32_t padding;
};
static_assert(sizeof(int32_list) == 16, "int32_list is 16 bytes");

// ---- TensorRT plug-in (zorrin_engine<major>.<minor>.so) -----------------------------------

constexpr const char* kTrtVersionEntry = "cc_sdk_trt_interface_version";

// Per stage, per tensor descriptor in configuration order: the dimensions, or the element size.
// Version 1.
using trt_shape_lists = std::vector<std::vector<std::vector<int32_t>>>;
using trt_size_lists = std::vector<std::vector<int32_t>>;

using cc_sdk_trt_new_fn = int32_t (*)(const char* model, int32_t model_size, int32_t device_id,
                                      uint8_t enable_graph, const trt_shape_lists* input_shapes,
                                      const trt_size_lists* input_sizes,
                                      const trt_shape_lists* output_shapes,
                                      const trt_size_lists* output_sizes, void** handle);

// The same lists in version 2: stages[s].tensors[i] is the shape of descriptor i of stage s;
// a size table's stages[s].items[i] its element size.
struct trt_stage_shapes {
    const int32_list* tensors;
    int32_t count;
    int32_t padding;
};
struct trt_shape_table {
    const trt_stage_shapes* stages;
    int32_t count;
    int32_t padding;
};
struct trt_size_table {
    const int32_list* stages;
    int32_t count;
    int32_t padding;
};
static_assert(sizeof(trt_stage_shapes) == 16 && sizeof(trt_shape_table) == 16 &&
                  sizeof(trt_size_table) == 16,
              "the TensorRT tables are 16 bytes each");

// The version-2 tables over version-1 lists, which must outlive them: what a caller that keeps
// its lists as vectors hands to cc_sdk_trt_new_v2.
struct trt_tables {
    std::vector<std::vector<int32_list>> shapes;
    std::vector<trt_stage_shapes> stages;
    std::vector<int32_list> sizes;
    trt_shape_table shape_table{};
    trt_size_table size_table{};

    trt_tables(const trt_shape_lists& shape_lists, const trt_size_lists& size_lists) {
        for (const auto& stage : shape_lists) {
            shapes.emplace_back();
            for (const auto& shape : stage) {
                shapes.back().push_back({shape.data(), int32_t(shape.size()), 0});
            }
        }
        for (const auto& tensors : shapes) {
            stages.push_back({tensors.data(), int32_t(tensors.size()), 0});
        }
        for (const auto& stage : size_lists) {
            sizes.push_back({stage.data(), int32_t(stage.size()), 0});
        }
        shape_table = {stages.data(), int32_t(stages.size()), 0};
        size_table = {sizes.data(), int32_t(sizes.size()), 0};
    }
    trt_tables(const trt_tables&) = delete;
    trt_tables& operator=(const trt_tables&) = delete;
};

// cc_sdk_trt_new of version 2: the model size is 64-bit, the lists are tables; everything, the
// model included, is valid during the call only.
using cc_sdk_trt_new_v2_fn = int32_t (*)(const char* model, int64_t model_size, int32_t device_id,
                                         uint8_t enable_graph, const trt_shape_table* input_shapes,
                                         const trt_size_table* input_sizes,
                                         const trt_shape_table* output_shapes,
                                         const trt_size_table* output_sizes, void** handle);
using cc_sdk_trt_delete_fn = void (*)(void* handle);
// outputs[j] is set to data laid out as output descriptor j with the batch as first dimension;
// it stays valid until the next call on the same handle.
using cc_sdk_trt_process_fn = int32_t (*)(void* handle, int32_t stage, void* const* inputs,
                                          int32_t input_count, int32_t batch, void** outputs,
                                          int32_t* output_sizes);
// The element type the model gives tensor index of a stage (an output when is_output is not 0), as
// its canonical name ("float32", "int64", ...), or null when unknown; valid as long as the handle.
// The sizes cc_sdk_trt_new receives cannot tell int32 from float32: a plug-in that offers this
// lets the engine refuse a configured type the model does not have. Required from version 2.1;
// optional in version 1, where a plug-in without it (the product's closed ones) is trusted on
// element sizes alone.
using cc_sdk_trt_element_type_fn = const char* (*)(void* handle, int32_t stage, int32_t is_output,
                                                   int32_t index);

// ---- fastText plug-in (brannel.dll) ----------------------------------------------------------

constexpr const char* kFtVersionEntry = "ft_interface_version";

// Version 1.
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

// What one output slot of ft_process_label points to: one row per text of the batch. Version 1.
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

// Optional in version 1: ft_new with the model from stream; config->model is null and
// config->model_size the stream's size, everything else as for ft_new. A plug-in without it (the
// product's closed ones) is handed the model as one buffer through ft_new.
using ft_new_stream_fn = int32_t (*)(ft_new_config* config, const ft_model_stream* stream,
                                     void** handle);

// ---- fastText, version 2 ----

// A text that need not end in a NUL.
struct ft_text {
    const char* data;
    int32_t size;
    int32_t padding;
};
struct ft_text_list {
    const ft_text* items;
    int32_t count;
    int32_t padding;
};
static_assert(sizeof(ft_text) == 16 && sizeof(ft_text_list) == 16, "ft_text(_list) are 16 bytes");

// ft_new_v2's record. The model comes as bytes (model, model_size; stream null) or, from 2.1, as a
// stream (stream set, model null, model_size the stream's size). The plug-in writes vector_dim and
// labels; the label texts are its own and stay valid while the handle lives.
struct ft_new_config_v2 {
    const char* model;
    int64_t model_size;
    const ft_model_stream* stream;
    int32_t dump_label;
    int32_t debug;       // 1 when Debug messages are on
    int32_t vector_dim;  // written by the plug-in
    int32_t padding;
    ft_text_list labels;  // written by the plug-in
};
static_assert(sizeof(ft_new_config_v2) == 56, "ft_new_config_v2 is 56 bytes");
static_assert(offsetof(ft_new_config_v2, labels) == 40, "ft_new_config_v2.labels at 40");

// What one output slot of ft_process_label_v2 points to: rows[r] holds the pairs of text r.
struct ft_label_row {
    const ft_label_score* scores;
    int32_t count;
    int32_t padding;
};
struct ft_label_table {
    const ft_label_row* rows;
    int32_t count;
    int32_t padding;
};
static_assert(sizeof(ft_label_row) == 16 && sizeof(ft_label_table) == 16,
              "ft_label_row and ft_label_table are 16 bytes");

using ft_new_v2_fn = int32_t (*)(ft_new_config_v2* config, void** handle);
// ft_process_label with each output slot set to an ft_label_table, valid until the next call on
// the same handle.
using ft_process_label_v2_fn = int32_t (*)(void* handle, void* const* inputs, int32_t input_count,
                                           int32_t batch, void** outputs, int32_t k,
                                           int32_t threshold);

// Optional in both versions: the engine has taken the last call's outputs (they may be freed) and
// the plug-in may hand back what it grew for a large batch. Without it, a plug-in keeps its
// workspace until ft_destroy.
constexpr const char* kFtReleaseEntry = "ft_release_workspace";
using ft_release_workspace_fn = void (*)(void* handle);

}  // namespace plugin_abi
}  // namespace orlith

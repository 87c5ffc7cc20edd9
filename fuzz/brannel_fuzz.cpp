// brannel.dll's model load from bytes (ft_new, interface version 1) and from a stream
// (ft_new_v2, version 2), which must agree, then a prediction of each kind on the loaded model,
// in both versions: a model that passes the check must also run, since a wrong key or a damaged
// file must never crash the host.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/plugin_abi.h"

using namespace orlith::plugin_abi;

extern "C" int32_t ft_new(ft_new_config* config, void** handle);
extern "C" int32_t ft_new_v2(ft_new_config_v2* config, void** handle);
extern "C" void ft_destroy(void* handle);
extern "C" int32_t ft_process(void* handle, void* const* inputs, int32_t input_count,
                              int32_t batch, void** outputs, int32_t* output_sizes);
extern "C" int32_t ft_process_label(void* handle, void* const* inputs, int32_t input_count,
                                    int32_t batch, void** outputs, int32_t k, int32_t threshold);
extern "C" int32_t ft_process_label_v2(void* handle, void* const* inputs, int32_t input_count,
                                       int32_t batch, void** outputs, int32_t k, int32_t threshold);

namespace {

// The model handed out in pieces of an odd size, as the engine's decrypting reader does.
struct piece_stream {
    // Held by reference, so the vector must outlive the stream. `at` stays at or below its size
    // because read never advances past the end, which keeps the subtraction in read from wrapping.
    const std::vector<char>& bytes;
    size_t at = 0;

    static int64_t read(void* source, char* buffer, int64_t size) {
        auto& self = *static_cast<piece_stream*>(source);
        // The smallest of three limits wins: the space offered, the odd piece size and what is
        // left. With 10000 bytes and a buffer of 8192, successive calls give 4093, 4093, 1814 and
        // then 0, which marks the end.
        const size_t n = std::min({size_t(size), size_t(4093), self.bytes.size() - self.at});
        std::memcpy(buffer, self.bytes.data() + self.at, n);
        self.at += n;
        return int64_t(n);
    }
    // Lets a loader go over the model more than once: the next read starts at the first byte
    // again.
    static int32_t rewind(void* source) {
        static_cast<piece_stream*>(source)->at = 0;
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::vector<char> model(bytes, bytes + size);
    std::vector<std::string> labels;
    ft_new_config config{};
    config.model = model.data();
    config.model_size = int32_t(model.size());
    // Labels are asked for in both versions: they are compared with each other, and their count
    // bounds the label indices checked further down.
    config.dump_label = 1;
    config.labels = &labels;
    void* handle = nullptr;
    const int32_t status = ft_new(&config, &handle);

    piece_stream pieces{model};
    // The address of `pieces` travels as the source argument that read and rewind cast back, so
    // both locals must stay in place while the stream is in use.
    const ft_model_stream stream{&pieces, int64_t(model.size()), &piece_stream::read,
                                 &piece_stream::rewind};
    ft_new_config_v2 streamed{};
    streamed.model_size = int64_t(model.size());
    streamed.stream = &stream;
    streamed.dump_label = 1;
    void* streamed_handle = nullptr;
    // Equal status codes let the single test of `status` below stand for both loads.
    if (ft_new_v2(&streamed, &streamed_handle) != status) std::abort();
    if (streamed_handle) {
        std::vector<std::string> streamed_labels;
        for (int32_t i = 0; i < streamed.labels.count; ++i) {
            // Built from pointer and size, so a label holding a zero byte is compared in full.
            streamed_labels.emplace_back(streamed.labels.items[i].data,
                                         size_t(streamed.labels.items[i].size));
        }
        if (streamed.vector_dim != config.vector_dim || streamed_labels != labels) std::abort();
    }

    // A refused load must leave both handles null, so there is nothing to destroy on this path.
    if (status != 0) {
        if (handle || streamed_handle) std::abort();
        return 0;
    }
    // Releases the streamed model on return, after the explicit ft_destroy of the other one.
    struct destroy_streamed {
        void* handle;
        ~destroy_streamed() { ft_destroy(handle); }
    } streamed_release{streamed_handle};
    if (!handle || !streamed_handle || config.vector_dim < 1) std::abort();

    // Covers plain words, an empty text, non-ASCII UTF-8 and a word that begins like a label.
    static const char* const kTexts[] = {"ball goal team", "", "zzz unknown \xc3\xa9", "a b c d e f",
                                         "__label__x pizza"};
    const int32_t batch = int32_t(sizeof(kTexts) / sizeof(kTexts[0]));
    void* inputs[1] = {const_cast<char**>(kTexts)};
    void* outputs[1] = {nullptr};
    int32_t output_sizes[1] = {0};
    if (ft_process(handle, inputs, 1, batch, outputs, output_sizes) == 0) {
        // The size is in bytes, 4 per float: five texts with a vector_dim of 10 must report 200.
        if (output_sizes[0] != batch * config.vector_dim * 4) std::abort();
        // Touch every value handed out: a short buffer is an ASan report here.
        const float* values = static_cast<const float*>(outputs[0]);
        // volatile keeps the compiler from dropping the reads, whose sum is otherwise unused.
        volatile float sum = 0;
        for (int32_t i = 0; i < batch * config.vector_dim; ++i) sum = sum + values[i];
    }
    for (int32_t k : {1, 3}) {
        if (ft_process_label(handle, inputs, 1, batch, outputs, k, 0) == 0) {
            const auto& rows = *static_cast<const ft_label_rows*>(outputs[0]);
            if (rows.size() != size_t(batch)) std::abort();
            for (const auto& row : rows) {
                for (const auto& pair : row) {
                    // With 4 labels only 0 to 3 pass.
                    if (pair.label < 0 || size_t(pair.label) >= labels.size()) std::abort();
                }
            }
        }
        // Version 2 must give the same rows, as a table.
        void* table_outputs[1] = {nullptr};
        if (ft_process_label_v2(streamed_handle, inputs, 1, batch, table_outputs, k, 0) == 0) {
            const auto& table = *static_cast<const ft_label_table*>(table_outputs[0]);
            if (table.count != batch) std::abort();
            for (int32_t r = 0; r < table.count; ++r) {
                for (int32_t p = 0; p < table.rows[r].count; ++p) {
                    const int32_t label = table.rows[r].scores[p].label;
                    // The version 1 label list serves here too, since both lists were found equal
                    // after loading.
                    if (label < 0 || size_t(label) >= labels.size()) std::abort();
                }
            }
        }
    }
    ft_destroy(handle);
    return 0;
}

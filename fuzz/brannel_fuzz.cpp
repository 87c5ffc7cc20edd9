// brannel.dll's model load from bytes (ft_new) and from a stream (ft_new_stream), which must
// agree, then a prediction of each kind on the loaded model: a model that passes the check must
// also run, since a wrong key or a damaged file must never crash the host.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/plugin_abi.h"

using namespace orlith::plugin_abi;

extern "C" int32_t ft_new(ft_new_config* config, void** handle);
extern "C" int32_t ft_new_stream(ft_new_config* config, const ft_model_stream* stream,
                                 void** handle);
extern "C" void ft_destroy(void* handle);
extern "C" int32_t ft_process(void* handle, void* const* inputs, int32_t input_count,
                              int32_t batch, void** outputs, int32_t* output_sizes);
extern "C" int32_t ft_process_label(void* handle, void* const* inputs, int32_t input_count,
                                    int32_t batch, void** outputs, int32_t k, int32_t threshold);

namespace {

// The model handed out in pieces of an odd size, as the engine's decrypting reader does.
struct piece_stream {
    const std::vector<char>& bytes;
    size_t at = 0;

    static int64_t read(void* source, char* buffer, int64_t size) {
        auto& self = *static_cast<piece_stream*>(source);
        const size_t n = std::min({size_t(size), size_t(4093), self.bytes.size() - self.at});
        std::memcpy(buffer, self.bytes.data() + self.at, n);
        self.at += n;
        return int64_t(n);
    }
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
    config.dump_label = 1;
    config.labels = &labels;
    void* handle = nullptr;
    const int32_t status = ft_new(&config, &handle);

    std::vector<std::string> streamed_labels;
    ft_new_config streamed = config;
    streamed.model = nullptr;
    streamed.labels = &streamed_labels;
    piece_stream pieces{model};
    const ft_model_stream stream{&pieces, int64_t(model.size()), &piece_stream::read,
                                 &piece_stream::rewind};
    void* streamed_handle = nullptr;
    if (ft_new_stream(&streamed, &stream, &streamed_handle) != status) std::abort();
    if (streamed_handle) {
        if (streamed.vector_dim != config.vector_dim || streamed_labels != labels) std::abort();
        ft_destroy(streamed_handle);
    }

    if (status != 0) {
        if (handle || streamed_handle) std::abort();
        return 0;
    }
    if (!handle || !streamed_handle || config.vector_dim < 1) std::abort();

    static const char* const kTexts[] = {"ball goal team", "", "zzz unknown \xc3\xa9", "a b c d e f",
                                         "__label__x pizza"};
    const int32_t batch = int32_t(sizeof(kTexts) / sizeof(kTexts[0]));
    void* inputs[1] = {const_cast<char**>(kTexts)};
    void* outputs[1] = {nullptr};
    int32_t output_sizes[1] = {0};
    if (ft_process(handle, inputs, 1, batch, outputs, output_sizes) == 0) {
        if (output_sizes[0] != batch * config.vector_dim * 4) std::abort();
        // Touch every value handed out: a short buffer is an ASan report here.
        const float* values = static_cast<const float*>(outputs[0]);
        volatile float sum = 0;
        for (int32_t i = 0; i < batch * config.vector_dim; ++i) sum = sum + values[i];
    }
    for (int32_t k : {1, 3}) {
        if (ft_process_label(handle, inputs, 1, batch, outputs, k, 0) == 0) {
            const auto& rows = *static_cast<const ft_label_rows*>(outputs[0]);
            if (rows.size() != size_t(batch)) std::abort();
            for (const auto& row : rows) {
                for (const auto& pair : row) {
                    if (pair.label < 0 || size_t(pair.label) >= labels.size()) std::abort();
                }
            }
        }
    }
    ft_destroy(handle);
    return 0;
}

// The TensorRT plug-in's creation entry point (cc_sdk_trt_new_v2, the interface version the engine
// calls) with fuzzed model bytes and fuzzed tensor descriptions, then a process call on every
// stage of an engine it accepted.
//
// Input layout (seeds come from make_seeds.py):
//   int8 device_id, uint8 enable_graph, uint8 batch (mod 4), uint8 stage count (mod 4);
//   per stage: uint8 input count (mod 5), uint8 output count (mod 5), then per tensor (inputs
//   first): uint8 rank (mod 5), rank int8 dimensions, int8 element size;
//   everything after that is the model.
// The plug-in trusts its caller for the size of each input buffer (the engine checks arrays
// against the descriptors); this harness sizes them from the descriptors as the engine does.
#include <pybind11/embed.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "plugins/plugin_abi.h"

namespace py = pybind11;
using namespace orlith::plugin_abi;

extern "C" int32_t cc_sdk_trt_new_v2(const char* model, int64_t model_size, int32_t device_id,
                                     uint8_t enable_graph, const trt_shape_table* input_shapes,
                                     const trt_size_table* input_sizes,
                                     const trt_shape_table* output_shapes,
                                     const trt_size_table* output_sizes, void** handle);
extern "C" void cc_sdk_trt_delete(void* handle);
extern "C" int32_t cc_sdk_trt_process(void* handle, int32_t stage, void* const* inputs,
                                      int32_t input_count, int32_t batch, void** outputs,
                                      int32_t* output_sizes);

namespace {

class bytes_in {
public:
    bytes_in(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool take(uint8_t& value) {
        if (at_ == size_) return false;
        value = data_[at_++];
        return true;
    }
    const uint8_t* rest() const { return data_ + at_; }
    size_t left() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

bool take_tensors(bytes_in& in, size_t count, std::vector<std::vector<int32_t>>& shapes,
                  std::vector<int32_t>& sizes) {
    for (size_t t = 0; t < count; ++t) {
        uint8_t rank = 0, size = 0;
        if (!in.take(rank)) return false;
        std::vector<int32_t> shape(rank % 5);
        for (int32_t& dim : shape) {
            uint8_t byte = 0;
            if (!in.take(byte)) return false;
            dim = int8_t(byte);
        }
        if (!in.take(size)) return false;
        shapes.push_back(shape);
        sizes.push_back(int8_t(size));
    }
    return true;
}

// Bytes of one input with the batch in front, or 0 when the description cannot be fed.
size_t input_bytes(const std::vector<int32_t>& shape, int32_t element_size, int32_t batch) {
    if (shape.empty() || element_size <= 0) return 0;
    size_t count = size_t(batch);
    for (size_t d = 1; d < shape.size(); ++d) {
        if (shape[d] < 0) return 0;
        count *= size_t(shape[d]);
    }
    return count * size_t(element_size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    py::initialize_interpreter();
    // Every session of a default build starts a thread pool of one thread per core: 10 ms a
    // creation, thirty times what a one-thread session costs, and the same again for a model that
    // fails to parse. The plug-in's own steps are unchanged; only the sessions it makes run on
    // the calling thread.
    py::exec(R"(
import onnxruntime
_session = onnxruntime.InferenceSession
def _one_thread_session(*args, sess_options=None, **kwargs):
    if sess_options is None:
        sess_options = onnxruntime.SessionOptions()
        sess_options.intra_op_num_threads = 1
        sess_options.inter_op_num_threads = 1
        sess_options.log_severity_level = 3
    return _session(*args, sess_options=sess_options, **kwargs)
onnxruntime.InferenceSession = _one_thread_session
)");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bytes_in in(data, size);
    uint8_t device = 0, graph = 0, batch_byte = 0, stages = 0;
    if (!in.take(device) || !in.take(graph) || !in.take(batch_byte) || !in.take(stages)) return 0;
    trt_shape_lists input_shapes, output_shapes;
    trt_size_lists input_sizes, output_sizes;
    for (int s = 0; s < stages % 4; ++s) {
        uint8_t inputs = 0, outputs = 0;
        if (!in.take(inputs) || !in.take(outputs)) return 0;
        input_shapes.emplace_back();
        input_sizes.emplace_back();
        output_shapes.emplace_back();
        output_sizes.emplace_back();
        if (!take_tensors(in, inputs % 5, input_shapes.back(), input_sizes.back()) ||
            !take_tensors(in, outputs % 5, output_shapes.back(), output_sizes.back())) {
            return 0;
        }
    }
    const std::vector<char> model(in.rest(), in.rest() + in.left());  // exact size

    void* handle = reinterpret_cast<void*>(1);
    const trt_tables input_tables(input_shapes, input_sizes);
    const trt_tables output_tables(output_shapes, output_sizes);
    const int32_t status = cc_sdk_trt_new_v2(
        model.empty() ? nullptr : model.data(), int64_t(model.size()), int8_t(device), graph,
        &input_tables.shape_table, &input_tables.size_table, &output_tables.shape_table,
        &output_tables.size_table, &handle);
    if (status != 0) {
        if (handle) std::abort();
        return 0;
    }
    if (!handle) std::abort();

    const int32_t batch = batch_byte % 4;
    for (size_t s = 0; s < input_shapes.size(); ++s) {
        std::vector<std::vector<uint8_t>> buffers;
        std::vector<void*> pointers;
        bool feedable = true;
        for (size_t i = 0; i < input_shapes[s].size(); ++i) {
            const size_t bytes = input_bytes(input_shapes[s][i], input_sizes[s][i], batch);
            feedable = feedable && (bytes > 0 || batch == 0) && bytes <= (size_t(1) << 24);
            buffers.emplace_back(bytes);
        }
        if (!feedable) continue;
        for (auto& buffer : buffers) pointers.push_back(buffer.data());
        std::vector<void*> outputs(output_shapes[s].size() + 1, nullptr);
        std::vector<int32_t> sizes(outputs.size(), -1);
        const int32_t processed = cc_sdk_trt_process(handle, int32_t(s), pointers.data(),
                                                     int32_t(pointers.size()), batch, outputs.data(),
                                                     sizes.data());
        if (processed == 0) {
            for (size_t j = 0; j < output_shapes[s].size(); ++j) {
                const size_t want = input_bytes(output_shapes[s][j], output_sizes[s][j], batch);
                if (output_shapes[s][j].empty() ? sizes[j] != output_sizes[s][j]
                                                : size_t(sizes[j]) != want) {
                    std::abort();
                }
                // Touch what was handed out: a short buffer is an ASan report here.
                volatile uint8_t sum = 0;
                for (int32_t b = 0; b < sizes[j]; ++b) sum = sum + static_cast<uint8_t*>(outputs[j])[b];
            }
        }
    }
    cc_sdk_trt_delete(handle);
    return 0;
}

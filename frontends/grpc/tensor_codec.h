// Tensors of ModelInfer as the native front end reads and writes them: inputs checked against a
// stage's configured tensors with the same rules and messages as the Python binding
// (serving/grpc_binding.py, serving/tensors.py), outputs encoded as raw contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "grpc_service.pb.h"

namespace orlith_grpc {

// A refused or failed request: the status the Python side's RequestError would carry (400, 404,
// 413, 500, 503), mapped to a gRPC code at the edge.
struct RequestFailure {
    int status;
    std::string message;
};

// One configured input or output; no shape accepts any shape, -1 is a free dimension.
struct TensorInfo {
    std::string name;
    std::string datatype;
    std::optional<std::vector<int64_t>> shape;
};

struct StageInfo {
    std::vector<TensorInfo> inputs;
    std::vector<TensorInfo> outputs;
};

// One decoded input: its elements are either a request's raw contents, read in place, or
// converted from its typed contents.
struct InputTensor {
    std::vector<int64_t> shape;
    const std::string* raw = nullptr;
    std::string converted;

    const char* data() const { return raw ? raw->data() : converted.data(); }
    size_t bytes() const { return raw ? raw->size() : converted.size(); }
};

struct OutputTensor {
    int32_t dtype = 0;  // enum orlith_data_type
    std::vector<int64_t> shape;
    std::string data;
};

// Bytes per element of a protocol datatype; 0 for BYTES and unknown names.
int element_size(const std::string& datatype);
// The protocol datatype of the library's element type code ("" when it has none).
const char* datatype_of_code(int32_t code);
// Whether the native side can carry the datatype (every numeric one).
bool is_numeric(const std::string& datatype);

// The outputs asked for, as indices into the stage's outputs, in the order asked (none named:
// every output). Fails as the Python binding does for an unknown name.
std::vector<size_t> wanted_outputs(const StageInfo& stage,
                                   const inference::ModelInferRequest& request,
                                   std::optional<RequestFailure>& failure);

// The request's inputs in configured order; on failure, none and failure set.
std::vector<InputTensor> decode_inputs(const StageInfo& stage,
                                       const inference::ModelInferRequest& request,
                                       std::optional<RequestFailure>& failure);

// Fills the response's outputs and raw contents from the engine's outputs.
void encode_outputs(const StageInfo& stage, const std::vector<size_t>& wanted,
                    std::vector<OutputTensor>& outputs, inference::ModelInferResponse& response);

// Python's repr() of a text, as the Python binding's messages show names.
std::string python_repr(const std::string& text);

}  // namespace orlith_grpc

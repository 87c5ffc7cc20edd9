/*
 * Translates between the protocol's tensors and the buffers the engine side works with, and
 * refuses requests that do not fit the model's stage. On the way in, decode_inputs matches tensors
 * to the stage's inputs by name, checks datatype and shape, then either points at the raw bytes in
 * the request or converts the typed values into a buffer of its own. On the way out,
 * wanted_outputs picks positions in the stage's outputs and encode_outputs writes those tensors as
 * raw contents. Failures are reported through an optional that the caller must test, since an
 * empty result can also be a valid one.
 */
#include "tensor_codec.h"

#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <type_traits>

#include "orlith.h"

namespace orlith_grpc {

namespace {

constexpr int64_t kMaxDimension = std::numeric_limits<int64_t>::max();
constexpr const char* kBeyondDimension = "more than 2**63";

struct DatatypeRow {
    const char* name;
    int size;
};

const DatatypeRow kDatatypes[] = {{"BOOL", 1},  {"INT8", 1},   {"UINT8", 1},  {"INT16", 2},
                                  {"UINT16", 2}, {"FP16", 2},   {"INT32", 4},  {"UINT32", 4},
                                  {"FP32", 4},   {"INT64", 8},  {"UINT64", 8}, {"FP64", 8}};

// The refusals in this file are all made here, so they carry the same status.
RequestFailure refused(std::string message) { return RequestFailure{400, std::move(message)}; }

// std::to_string has no overload for 128-bit integers, and the byte count from_raw reports can
// exceed 64 bits. Digits come out lowest first, hence the insertion at the front.
std::string int128_text(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value) {
        digits.insert(digits.begin(), char('0' + int(value % 10)));
        value /= 10;
    }
    return digits;
}

template <typename Numbers>
std::string list_text(const Numbers& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(values[i]);
    }
    return text + "]";
}

std::string names_text(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        text += python_repr(names[i]);
    }
    return text + "]";
}

// A shape for a message: a long one cut short (serving/tensors.py's shape_text).
std::string shape_text(const std::vector<int64_t>& shape) {
    // The request decides how long this shape is, so the message must not grow with it. Nine
    // dimensions show the first eight and then "... (9 dimensions)]".
    if (shape.size() <= 8) return list_text(shape);
    std::string text = "[";
    for (size_t i = 0; i < 8; ++i) text += std::to_string(shape[i]) + ", ";
    return text + "... (" + std::to_string(shape.size()) + " dimensions)]";
}

// The element count of a shape of non-negative dimensions, or nullopt beyond 2**63 - 1.
std::optional<int64_t> element_count_of(const std::vector<int64_t>& shape) {
    // Zeros are looked for first, so that [2**62, 4, 0] counts as 0 elements instead of
    // overflowing on the way to the zero.
    for (int64_t d : shape) {
        if (d == 0) return 0;
    }
    // Starting at 1 makes an empty shape, a scalar, hold one element.
    unsigned __int128 count = 1;
    for (int64_t d : shape) {
        count *= static_cast<unsigned __int128>(d);
        // Checking after every step keeps the product in range: count and d are both below 2**63,
        // so the next product stays below 2**126 and cannot wrap in 128 bits.
        if (count > static_cast<unsigned __int128>(kMaxDimension)) return std::nullopt;
    }
    return static_cast<int64_t>(count);
}

bool check_element_count(const TensorInfo& info, const std::vector<int64_t>& shape, size_t found,
                         std::optional<RequestFailure>& failure) {
    auto count = element_count_of(shape);
    // A count that does not fit 64 bits never matches. Shape [2, 3] with 5 values is refused as
    // holding 6 elements where the data has 5.
    if (count && static_cast<uint64_t>(*count) == found) return true;
    failure = refused("input " + info.name + ": shape " + shape_text(shape) + " holds " +
                      (count ? std::to_string(*count) : std::string(kBeyondDimension)) +
                      " elements, data has " + std::to_string(found));
    return false;
}

bool check_shape(const TensorInfo& info, const inference::ModelInferRequest::InferInputTensor& tensor,
                 std::vector<int64_t>& shape, std::optional<RequestFailure>& failure) {
    shape.assign(tensor.shape().begin(), tensor.shape().end());
    // Must come before any counting, because element_count_of casts dimensions to unsigned and a
    // negative one would turn into a huge number.
    for (int64_t d : shape) {
        if (d < 0) {
            failure = refused("input " + info.name +
                              ": shape must be a list of non-negative 64-bit integers");
            return false;
        }
    }
    if (info.shape) {
        const auto& want = *info.shape;
        bool matches = want.size() == shape.size();
        // When the ranks differ, matches is already false and the loop does not run, so shape[i]
        // stays within bounds. A wanted [-1, 3] accepts [5, 3] and refuses [5, 4].
        for (size_t i = 0; matches && i < want.size(); ++i) {
            matches = want[i] < 0 || want[i] == shape[i];
        }
        if (!matches) {
            failure = refused("input " + info.name + ": shape " + shape_text(shape) +
                              " does not match " + list_text(want));
            return false;
        }
    }
    return true;
}

// Typed contents of a datatype narrower than its field, range-checked as JSON numbers are.
template <typename Target, typename Values>
bool convert(const TensorInfo& info, const std::vector<int64_t>& shape, const Values& values,
             std::string& out, std::optional<RequestFailure>& failure) {
    // The count is settled before the buffer is sized, so the allocation follows the values
    // actually sent and not the dimensions the request claims.
    if (!check_element_count(info, shape, static_cast<size_t>(values.size()), failure)) {
        return false;
    }
    out.resize(static_cast<size_t>(values.size()) * sizeof(Target));
    char* at = out.data();
    for (auto value : values) {
        using Value = decltype(value);
        // Only integers narrower than their protocol field need the range check, such as INT8
        // carried in 32-bit values. INT32, INT64, floats and BOOL have the width of their field
        // and skip it at compile time.
        if constexpr (std::is_integral_v<Target> && !std::is_same_v<Target, bool> &&
                      sizeof(Target) < sizeof(Value)) {
            using Limits = std::numeric_limits<Target>;
            // 64 bits hold every value of the signed and unsigned 32-bit fields, so both limits
            // compare without a change of sign: 300 is refused for INT8, and 4294967295 for UINT8.
            // On refusal the buffer is left partly filled, and decode_inputs drops it.
            const int64_t wide = static_cast<int64_t>(value);
            if (wide < static_cast<int64_t>(Limits::min()) ||
                wide > static_cast<int64_t>(Limits::max())) {
                failure = refused("input " + info.name + ": a value is out of range for " +
                                  info.datatype);
                return false;
            }
        }
        Target element = static_cast<Target>(value);
        // The string's bytes carry no alignment promise for Target, so the element is copied in
        // and not stored through a cast pointer. The bytes are in the machine's own order.
        std::memcpy(at, &element, sizeof(Target));
        at += sizeof(Target);
    }
    return true;
}

bool from_typed(const TensorInfo& info, const inference::InferTensorContents& contents,
                const std::vector<int64_t>& shape, std::string& out,
                std::optional<RequestFailure>& failure) {
    const std::string& type = info.datatype;
    // The datatype alone decides which field is read. Values sent in another field are not seen,
    // so the count check finds 0 elements and refuses, unless the shape itself holds none.
    if (type == "BOOL") return convert<bool>(info, shape, contents.bool_contents(), out, failure);
    if (type == "INT8") return convert<int8_t>(info, shape, contents.int_contents(), out, failure);
    if (type == "INT16") return convert<int16_t>(info, shape, contents.int_contents(), out, failure);
    if (type == "INT32") return convert<int32_t>(info, shape, contents.int_contents(), out, failure);
    if (type == "INT64") return convert<int64_t>(info, shape, contents.int64_contents(), out, failure);
    if (type == "UINT8") return convert<uint8_t>(info, shape, contents.uint_contents(), out, failure);
    if (type == "UINT16") {
        return convert<uint16_t>(info, shape, contents.uint_contents(), out, failure);
    }
    if (type == "UINT32") {
        return convert<uint32_t>(info, shape, contents.uint_contents(), out, failure);
    }
    if (type == "UINT64") {
        return convert<uint64_t>(info, shape, contents.uint64_contents(), out, failure);
    }
    if (type == "FP32") return convert<float>(info, shape, contents.fp32_contents(), out, failure);
    if (type == "FP64") return convert<double>(info, shape, contents.fp64_contents(), out, failure);
    // FP16 ends up here, having no typed field to read from.
    failure = refused("input " + info.name + ": " + type + " comes only as raw contents");
    return false;
}

bool from_raw(const TensorInfo& info, const std::vector<int64_t>& shape, const std::string& raw,
              std::optional<RequestFailure>& failure) {
    // The multiplication is done in 128 bits because a valid count times the element size can pass
    // 64: FP32 with shape [2**62] needs 2**64 bytes, which would wrap to 0 and match empty data.
    const auto size = static_cast<unsigned __int128>(element_size(info.datatype));
    auto count = element_count_of(shape);
    if (count && static_cast<unsigned __int128>(*count) * size == raw.size()) return true;
    failure = refused("input " + info.name + ": shape " + shape_text(shape) + " of " +
                      info.datatype + " needs " +
                      (count ? int128_text(static_cast<unsigned __int128>(*count) * size)
                             : std::string(kBeyondDimension)) +
                      " bytes, binary data has " + std::to_string(raw.size()));
    return false;
}

}  // namespace

// Zero means the datatype is not in the table, and is_numeric relies on that.
int element_size(const std::string& datatype) {
    for (const auto& row : kDatatypes) {
        if (datatype == row.name) return row.size;
    }
    return 0;
}

bool is_numeric(const std::string& datatype) { return element_size(datatype) > 0; }

const char* datatype_of_code(int32_t code) {
    switch (code) {
        case ORLITH_INT8: return "INT8";
        case ORLITH_UINT8: return "UINT8";
        case ORLITH_INT16: return "INT16";
        case ORLITH_UINT16: return "UINT16";
        // Two engine codes share a name here and on the next line, so the mapping cannot be turned
        // round to get a code from a name.
        case ORLITH_INT32: case ORLITH_LONG: return "INT32";
        case ORLITH_UINT32: case ORLITH_ULONG: return "UINT32";
        case ORLITH_INT64: return "INT64";
        case ORLITH_UINT64: return "UINT64";
        case ORLITH_FLOAT: return "FP32";
        case ORLITH_DOUBLE: return "FP64";
        case ORLITH_FLOAT16: return "FP16";
        case ORLITH_BOOL: return "BOOL";
        default: return "";
    }
}

// Quotes text from the request for a message as Python's repr would. Bytes from 0x80 up pass
// through as they are, so UTF-8 names stay readable.
std::string python_repr(const std::string& text) {
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    // Double quotes are used only when the text has a single quote and no double one: it's becomes
    // "it's", while text with both stays in single quotes and has its single quotes escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string shown(1, quote);
    static const char* hex = "0123456789abcdef";
    // Unsigned, because a negative char would pass the test for control characters and index hex
    // out of bounds. Byte 0x1b is written as \x1b.
    for (unsigned char c : text) {
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            shown += '\\';
            shown += static_cast<char>(c);
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 15];
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown + quote;
}

// Gives positions in stage.outputs, in the order the request names them and with repeats kept. A
// request that names none gets all of them in the stage's order.
std::vector<size_t> wanted_outputs(const StageInfo& stage,
                                   const inference::ModelInferRequest& request,
                                   std::optional<RequestFailure>& failure) {
    std::vector<size_t> wanted;
    if (request.outputs_size() == 0) {
        for (size_t i = 0; i < stage.outputs.size(); ++i) wanted.push_back(i);
        return wanted;
    }
    for (const auto& output : request.outputs()) {
        size_t index = 0;
        while (index < stage.outputs.size() && stage.outputs[index].name != output.name()) ++index;
        if (index == stage.outputs.size()) {
            // The set puts the names in alphabetical order for the message, unlike the list of
            // inputs in decode_inputs, which follows the stage.
            std::set<std::string> sorted;
            for (const auto& info : stage.outputs) sorted.insert(info.name);
            failure = refused("unknown output " + python_repr(output.name()) +
                              "; the outputs are " +
                              names_text(std::vector<std::string>(sorted.begin(), sorted.end())));
            return {};
        }
        wanted.push_back(index);
    }
    return wanted;
}

// The result is in the stage's order, whatever order the request used. The first problem met ends
// the decoding, so the order of the checks decides which message the client gets.
std::vector<InputTensor> decode_inputs(const StageInfo& stage,
                                       const inference::ModelInferRequest& request,
                                       std::optional<RequestFailure>& failure) {
    const int raw_count = request.raw_input_contents_size();
    // Raw contents are all or nothing: one entry for every input, or none at all and typed
    // contents instead. This also keeps raw_input_contents(index) below within range.
    if (raw_count && raw_count != request.inputs_size()) {
        failure = refused(std::to_string(raw_count) + " raw input contents for " +
                          std::to_string(request.inputs_size()) + " inputs");
        return {};
    }
    std::vector<InputTensor> decoded(stage.inputs.size());
    std::vector<bool> given(stage.inputs.size(), false);
    for (int index = 0; index < request.inputs_size(); ++index) {
        const auto& tensor = request.inputs(index);
        size_t slot = 0;
        while (slot < stage.inputs.size() && stage.inputs[slot].name != tensor.name()) ++slot;
        if (slot == stage.inputs.size()) {
            std::vector<std::string> names;
            for (const auto& info : stage.inputs) names.push_back(info.name);
            failure = refused("unknown input " + python_repr(tensor.name()) +
                              "; the inputs are " + names_text(names));
            return {};
        }
        const TensorInfo& info = stage.inputs[slot];
        // Without this a repeated name would silently overwrite the slot filled before it.
        if (given[slot]) {
            failure = refused("input " + tensor.name() + " given twice");
            return {};
        }
        given[slot] = true;
        // Must match exactly, with no conversion between datatypes. The byte and value checks that
        // follow use the declared datatype, so they hold only once the two agree.
        if (tensor.datatype() != info.datatype) {
            failure = refused("input " + tensor.name() + ": datatype " +
                              python_repr(tensor.datatype()) + ", expected " + info.datatype);
            return {};
        }
        InputTensor& input = decoded[slot];
        if (!check_shape(info, tensor, input.shape, failure)) return {};
        if (raw_count) {
            // Raw entries pair with the request's inputs by position, not with the stage's. If the
            // request sends b then a, entry 0 belongs to b even when b is in slot 1.
            const std::string& raw = request.raw_input_contents(index);
            if (!from_raw(info, input.shape, raw, failure)) return {};
            // Only a pointer is kept, which spares a copy but means the request must outlive the
            // decoded inputs and stay unmodified.
            input.raw = &raw;
        } else if (!from_typed(info, tensor.contents(), input.shape, input.converted, failure)) {
            return {};
        }
    }
    // Unknown and repeated names were refused above, so an empty list here proves that each slot
    // was filled exactly once. All missing names are gathered, to be reported in one message.
    std::vector<std::string> missing;
    for (size_t slot = 0; slot < stage.inputs.size(); ++slot) {
        if (!given[slot]) missing.push_back(stage.inputs[slot].name);
    }
    if (!missing.empty()) {
        failure = refused("missing inputs " + names_text(missing));
        return {};
    }
    return decoded;
}

// Expects outputs in the order of stage.outputs, with every index in wanted valid for both. Each
// round adds one tensor and one raw entry, so the two lists of the response pair up by position.
void encode_outputs(const StageInfo& stage, const std::vector<size_t>& wanted,
                    std::vector<OutputTensor>& outputs, inference::ModelInferResponse& response) {
    for (size_t index : wanted) {
        OutputTensor& output = outputs[index];
        auto* tensor = response.add_outputs();
        tensor->set_name(stage.outputs[index].name);
        // Datatype and shape come from what the engine returned, and only the name from the
        // stage's description.
        tensor->set_datatype(datatype_of_code(output.dtype));
        for (int64_t d : output.shape) tensor->add_shape(d);
        // An output asked for twice keeps its bytes for the second time.
        response.add_raw_output_contents(output.data);
    }
}

}  // namespace orlith_grpc

// The "session_options" mapping that the "onnx" and "trt" sections share.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace orlith {

// The optional "session_options" mapping of the "onnx" and "trt" sections: attribute names of
// onnxruntime.SessionOptions with their values, in the mapping's order. The parser takes copies
// and checks only the mapping's form; the names and values are checked where the options object
// is made, once onnxruntime is imported.
using session_option_list = std::vector<std::pair<std::string, pybind11::object>>;

// Copies section's "session_options" mapping, if any, into out (nothing when out is null); 0, or
// -1 after an Error line, with who in front, when it is not a mapping of texts.
int32_t read_session_options(pybind11::handle section, const char* who, session_option_list* out);

}  // namespace orlith

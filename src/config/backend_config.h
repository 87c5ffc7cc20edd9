// The "onnx", "trt" and "fasttext" sections. Each is optional; only "trt" can be refused.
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

// session_options may be null (the mapping is then not read); a malformed mapping returns -1
// after an Error line.
int32_t Parse_onnx_config(const pybind11::dict& config, int32_t& engine_major, int32_t& tensorrt,
                          session_option_list* session_options = nullptr);

// A configured "engine_minor" is converted (and so checked) but not kept: the plug-in file name
// always carries minor version 0. session_options as for Parse_onnx_config.
int32_t Parse_trt_config(const pybind11::dict& config, int32_t& engine_major, int32_t& enable_graph,
                         session_option_list* session_options = nullptr);

int32_t Parse_fasttext_config(const pybind11::dict& config, int32_t& engine_major, int32_t& k,
                              float& threshold, int32_t& predict_label, int32_t& dump_label);

}  // namespace orlith

// The "onnx", "trt" and "fasttext" sections. Each is optional; only "trt" can be refused.
#pragma once

#include <pybind11/pybind11.h>

namespace orlith {

int32_t Parse_onnx_config(const pybind11::dict& config, int32_t& engine_major, int32_t& tensorrt);

// minor may be null; a configured "engine_minor" is converted (and so checked) but the plug-in
// file name always carries minor version 0.
int32_t Parse_trt_config(const pybind11::dict& config, int32_t& engine_major, int32_t* minor,
                         int32_t& enable_graph);

int32_t Parse_fasttext_config(const pybind11::dict& config, int32_t& engine_major, int32_t& k,
                              float& threshold, int32_t& predict_label, int32_t& dump_label);

}  // namespace orlith

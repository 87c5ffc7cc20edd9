// The "trt" section, optional; the one backend section that can be refused.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "config/session_options.h"

namespace orlith {

// A configured "engine_minor" is converted (and so checked) but not kept: the plug-in file name
// always carries minor version 0. session_options as for Parse_onnx_config.
int32_t Parse_trt_config(const pybind11::dict& config, int32_t& engine_major, int32_t& enable_graph,
                         session_option_list* session_options = nullptr);

}  // namespace orlith

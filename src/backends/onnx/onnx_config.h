// The "onnx" section, optional.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "config/session_options.h"

namespace orlith {

// session_options may be null (the mapping is then not read); a malformed mapping returns -1
// after an Error line.
int32_t Parse_onnx_config(const pybind11::dict& config, int32_t& engine_major, int32_t& tensorrt,
                          session_option_list* session_options = nullptr);

}  // namespace orlith

// The "fasttext" section, optional.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace orlith {

int32_t Parse_fasttext_config(const pybind11::dict& config, int32_t& engine_major, int32_t& k,
                              float& threshold, int32_t& predict_label, int32_t& dump_label);

}  // namespace orlith

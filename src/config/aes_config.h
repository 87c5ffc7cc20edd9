// The "aes" section: whether the model file is encrypted, and its key and IV (given, or read from
// a key file).
#pragma once

#include <pybind11/pybind11.h>

#include "config/records.h"

namespace orlith {

// 0 when absent, off or valid; -1 (logged) for a key or IV that is not 16 bytes, a key file that
// cannot be read, is not one or may be read by others, and a key file given beside key or iv.
int32_t Parse_aes_config(const pybind11::dict& config, C_aes_info& aes);

}  // namespace orlith

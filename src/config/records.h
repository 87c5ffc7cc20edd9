// Records that the configuration parsers fill and the engines keep (the AES settings record is
// the cipher's: crypto/aes_info.h).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/aes_info.h"

namespace orlith {

// One tensor of a stage.
struct C_node_info {
    std::string name;         // as configured (engines may rewrite it)
    int32_t dtype = 9;        // C_data_type code
    std::string dtype_name;   // canonical name, e.g. "float32"
    std::string format;       // one-letter NumPy type code, e.g. "f"
    std::vector<int64_t> shape;  // -1 for a dimension configured as None
    bool shape_given = false;    // false: no "shape" configured (an empty shape is a scalar)
    std::string dtype_text = "int64";  // the type name as configured
    bool dtype_known = true;  // false: dtype_text is outside the table, dtype fell back to INT64
};

// One stage. The slots hold what the engine makes for each descriptor (tensors or name objects),
// owned: each is released once, with the record, which goes with its engine under the
// interpreter lock.
struct C_sub_graph {
    std::vector<C_node_info> input;
    std::vector<pybind11::object> input_slots;
    std::vector<C_node_info> output;
    std::vector<pybind11::object> output_slots;
};

}  // namespace orlith

// Records that the configuration parsers fill and the engines keep.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/secure_wipe.h"

namespace orlith {

// One tensor of a stage.
struct C_node_info {
    std::string name;         // as configured (engines may rewrite it)
    int32_t dtype = 9;        // C_data_type code
    std::string dtype_name;   // canonical name, e.g. "float32"
    std::string format;       // one-letter NumPy type code, e.g. "f"
    std::vector<int64_t> shape;  // -1 for a dimension configured as None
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

// AES settings of the model file, packed without gaps. Every copy wipes its key and IV when it
// goes, so no released memory keeps the secret.
struct C_aes_info {
    uint8_t use = 0;
    uint8_t key[16] = {};
    uint8_t iv[16] = {};
    uint8_t sealed = 0;  // 1: only sealed model files are accepted

    C_aes_info() = default;
    C_aes_info(const C_aes_info&) = default;
    C_aes_info& operator=(const C_aes_info&) = default;
    ~C_aes_info() {
        secure_wipe(key, sizeof key);
        secure_wipe(iv, sizeof iv);
    }
};
static_assert(sizeof(C_aes_info) == 34, "C_aes_info is packed: use, key, iv, sealed");

}  // namespace orlith

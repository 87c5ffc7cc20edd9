// Records that the configuration parsers fill and the engines keep.
#pragma once

#include <Python.h>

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
};

// One stage. The slots are plain pointers that the engine fills (tensors or name objects); the
// record owns no Python reference through them, and copying it copies the pointers as they are.
struct C_sub_graph {
    std::vector<C_node_info> input;
    std::vector<PyObject*> input_slots;
    std::vector<C_node_info> output;
    std::vector<PyObject*> output_slots;
};

// AES settings of the model file, packed without gaps. Every copy wipes its key and IV when it
// goes, so no released memory keeps the secret.
struct C_aes_info {
    uint8_t use = 0;
    uint8_t key[16] = {};
    uint8_t iv[16] = {};

    C_aes_info() = default;
    C_aes_info(const C_aes_info&) = default;
    C_aes_info& operator=(const C_aes_info&) = default;
    ~C_aes_info() {
        secure_wipe(key, sizeof key);
        secure_wipe(iv, sizeof iv);
    }
};
static_assert(sizeof(C_aes_info) == 33, "C_aes_info is packed: use, key, iv");

}  // namespace orlith

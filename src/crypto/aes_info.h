// The AES settings record that the aes section fills and every engine keeps.
#pragma once

#include <cstdint>

#include "common/secure_wipe.h"

namespace orlith {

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

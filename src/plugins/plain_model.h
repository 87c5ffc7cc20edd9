// The model file as native bytes for a plug-in: read whole and, when asked, decrypted in place.
#pragma once

#include <string>

#include "config/records.h"

namespace orlith {

// False after the reader's message, or "aes decode failed" when decryption fails; an empty file
// is refused without a message.
bool read_plain_model(const std::string& path, const C_aes_info& ase, std::string& model);

}  // namespace orlith

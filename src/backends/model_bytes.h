// The model file as the Python bytes object that an interpreter-hosted framework is given.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "config/records.h"

namespace orlith {

// Reads the file straight into a new bytes object and, when the AES settings ask for it, decrypts
// it in place there: the model is held once, whether encrypted or not. Null after a failure: the
// reader's message, or decode_failed_message when decryption fails; an empty file is refused
// without a message. decode_trace, when given, is the owner named in a Debug line written once the
// file is read and before it is decrypted.
pybind11::object read_model_bytes(const std::string& path, const C_aes_info& ase,
                                  const char* decode_failed_message,
                                  const char* decode_trace = nullptr);

}  // namespace orlith

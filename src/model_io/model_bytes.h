// The model file as the Python bytes object that an interpreter-hosted framework is given.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "crypto/aes_info.h"
#include "model_io/model_reader.h"

namespace orlith {

// Owns the bytes object of one model. A decrypted model is wiped when released, provided nothing
// but us still holds the object (a framework that kept it keeps it whole). Needs the interpreter
// lock wherever it is released or destroyed.
class model_bytes {
public:
    model_bytes() = default;
    ~model_bytes() { release(); }
    model_bytes(model_bytes&& other) noexcept = default;
    model_bytes& operator=(model_bytes&& other) noexcept;
    model_bytes(const model_bytes&) = delete;
    model_bytes& operator=(const model_bytes&) = delete;

    explicit operator bool() const { return static_cast<bool>(bytes_); }
    const pybind11::object& object() const { return bytes_; }
    void release();

private:
    friend model_bytes read_model_bytes(const std::string&, const C_aes_info&,
                                        const model_messages&);
    pybind11::object bytes_;
    bool decrypted_ = false;
};

// Reads the file straight into a new bytes object and, when the AES settings ask for it, decrypts
// it in place there: the model is held once, whether encrypted or not. Empty after a failure: the
// reader's message, or messages.decode_failed when decryption fails.
model_bytes read_model_bytes(const std::string& path, const C_aes_info& ase,
                             const model_messages& messages);

}  // namespace orlith

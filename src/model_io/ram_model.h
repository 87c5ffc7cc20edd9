// An encrypted saved-model folder or checkpoint, decrypted file by file into TensorFlow's
// in-memory file system (ram://) for as long as loading takes: the plain model never touches a
// disk, and the copy goes as soon as the load has read it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "crypto/aes_info.h"

namespace orlith {

class ram_model_copy {
public:
    ram_model_copy() = default;
    ~ram_model_copy() { remove(); }
    ram_model_copy(const ram_model_copy&) = delete;
    ram_model_copy& operator=(const ram_model_copy&) = delete;

    // Every file of the tree under folder, decrypted under the same relative names. false after an
    // Error line (the reader's, decode_failed for a file that does not decrypt, or TensorFlow's
    // file system refusing a write); what was copied so far is removed again.
    bool copy_folder(const std::string& folder, const C_aes_info& ase, const char* decode_failed);
    // Every file in the prefix's folder whose name begins with the prefix's base name.
    bool copy_checkpoint(const std::string& prefix, const C_aes_info& ase,
                         const char* decode_failed);

    // What the loader is given in place of the model's own path.
    const std::string& model_path() const { return model_path_; }

    // Deletes the copy; safe to call again. Keeps an interpreter error pending at that moment.
    void remove();

private:
    bool start();
    bool copy_file(const std::string& source, const std::string& target, const C_aes_info& ase,
                   const char* decode_failed);

    pybind11::object gfile_;
    std::string root_;        // the unique ram:// folder of this copy
    std::string model_path_;  // inside root_
};

}  // namespace orlith

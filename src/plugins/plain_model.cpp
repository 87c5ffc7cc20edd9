/*
 * Turns a model file into plain bytes inside the caller's string, which serves as both source and
 * destination of the decryption.
 */
#include "plugins/plain_model.h"

#include "common/log.h"
#include "crypto/aes_codec.h"
#include "crypto/file_reader.h"

namespace orlith {

bool read_plain_model(const std::string& path, const C_aes_info& ase, std::string& model) {
    const int32_t size = readfile(path, model);
    if (size <= 0) return false;
    if (!ase.use) return true;
    auto* data = reinterpret_cast<uint8_t*>(&model[0]);
    const int64_t plain = aes_decode_to(data, model.size(), data, ase.key, ase.iv);
    if (plain < 0) {
        log_error("aes decode failed");
        return false;
    }
    // The string still has the file's length here, so cut it to the decoder's count.
    model.resize(size_t(plain));
    return true;
}

}  // namespace orlith

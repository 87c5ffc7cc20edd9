// The padded AES codec on arbitrary input: the first 32 bytes are key and IV, the rest the data.
//
// Decoding arbitrary bytes must refuse or return a plaintext no longer than the input, with all
// three decoders agreeing (string, out of place, in place); encoding any data and decoding it
// with the same key must give the data back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/aes_codec.h"

using namespace orlith;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 32) return 0;
    const uint8_t* key = bytes;
    const uint8_t* iv = bytes + 16;
    // Exact-size heap copies, so a read one byte past the data is an ASan report. Every caller
    // passes a real pointer, an empty bytes object's too: so does this one.
    std::vector<uint8_t> data(bytes + 32, bytes + size);
    const size_t length = data.size();
    data.reserve(1);
    const uint8_t* in = data.data();

    const int64_t plain = aes_decoded_length(in, length, key, iv);
    check(plain >= -1 && plain <= int64_t(length));
    check(plain < 0 || int64_t(length) - plain <= 16);

    std::string decoded = "untouched";
    const int32_t status = aes_decode(in, int32_t(length), decoded, key, iv);
    check(status == (plain < 0 ? -1 : 0));
    check(status == 0 ? int64_t(decoded.size()) == plain : decoded == "untouched");

    if (plain >= 0) {
        std::vector<uint8_t> out(static_cast<size_t>(plain));
        out.reserve(1);
        check(aes_decode_to(in, length, out.data(), key, iv) == plain);
        check(std::memcmp(out.data(), decoded.data(), size_t(plain)) == 0);
        std::vector<uint8_t> inplace(data);
        inplace.reserve(1);
        check(aes_decode_to(inplace.data(), length, inplace.data(), key, iv) == plain);
        check(std::memcmp(inplace.data(), decoded.data(), size_t(plain)) == 0);
    }

    std::string cipher;
    check(aes_encode(in, int32_t(length), cipher, key, iv) == 0);
    check(cipher.size() == aes_padded_length(length) && cipher.size() % 16 == 0);
    std::vector<uint8_t> exact(cipher.begin(), cipher.end());
    std::string back;
    check(aes_decode(exact.data(), int32_t(exact.size()), back, key, iv) == 0);
    check(back.size() == length && (length == 0 || std::memcmp(back.data(), in, length) == 0));
    return 0;
}

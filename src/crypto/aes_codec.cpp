#include "crypto/aes_codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "crypto/aes_cipher.h"

namespace orlith {

namespace {

// CBC decryption has no chain between blocks on the way back: block i needs only ciphertext
// blocks i and i-1. Large buffers are cut into pieces that worker threads decipher side by side,
// each starting from the ciphertext block before its piece (saved first: in place, the previous
// piece overwrites it). The workers live for this call only.
constexpr size_t kParallelFrom = size_t(16) << 20;
constexpr size_t kBytesPerWorker = size_t(8) << 20;

void cbc_decrypt_blocks(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                        size_t length) {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = length < kParallelFrom
                               ? 1
                               : std::min<size_t>({size_t(hardware), size_t(8), length / kBytesPerWorker});
    if (workers <= 1) {
        aes_context context;
        aes_init(context, key, iv);
        aes_cbc_transform(context, false, in, out, length);
        return;
    }
    const size_t blocks = length / 16;
    std::vector<size_t> starts(workers + 1);
    for (size_t w = 0; w <= workers; ++w) starts[w] = blocks * w / workers * 16;
    std::vector<std::array<uint8_t, 16>> chains(workers);
    std::memcpy(chains[0].data(), iv, 16);
    for (size_t w = 1; w < workers; ++w) std::memcpy(chains[w].data(), in + starts[w] - 16, 16);
    std::vector<std::exception_ptr> failures(workers);
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    auto piece = [&](size_t w) {
        try {
            aes_context context;
            aes_init(context, key, chains[w].data());
            aes_cbc_transform(context, false, in + starts[w], out + starts[w], starts[w + 1] - starts[w]);
        } catch (...) {
            failures[w] = std::current_exception();
        }
    };
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(piece, w);
    piece(0);
    for (auto& thread : threads) thread.join();
    for (auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace

void aes_encode_to(const uint8_t* data, size_t length, uint8_t* out, const uint8_t* key,
                   const uint8_t* iv) {
    const size_t full = length / 16 * 16;
    const size_t rest = length - full;
    aes_context context;
    aes_init(context, key, iv);
    // Whole blocks straight from the input; the padded tail block is built on the side, so the
    // input is read once and never copied.
    aes_cbc_transform(context, true, data, out, full);
    uint8_t tail[16];
    if (rest) std::memcpy(tail, data + full, rest);  // an empty input may come as a null pointer
    std::memset(tail + rest, rest ? int(16 - rest) : 0, 16 - rest);
    aes_cbc_transform(context, true, tail, out + full, 16);
}

namespace {

// Deciphers the last block into plain_tail; returns the plaintext length or -1.
int64_t decode_tail(const uint8_t* data, size_t length, const uint8_t* key, const uint8_t* iv,
                    uint8_t* plain_tail) {
    if (length < 1 || length % 16 != 0) return -1;
    const uint8_t* chain = length == 16 ? iv : data + length - 32;
    aes_context context;
    aes_init(context, key, chain);
    aes_cbc_transform(context, false, data + length - 16, plain_tail, 16);
    const uint8_t mark = plain_tail[15];
    if (mark >= 16) return -1;
    const int64_t plain = int64_t(length) - (mark == 0 ? 16 : mark);
    return plain < 0 ? -1 : plain;
}

}  // namespace

int64_t aes_decoded_length(const uint8_t* data, size_t length, const uint8_t* key,
                           const uint8_t* iv) {
    uint8_t tail[16];
    return decode_tail(data, length, key, iv, tail);
}

int64_t aes_decode_to(const uint8_t* data, size_t length, uint8_t* out, const uint8_t* key,
                      const uint8_t* iv) {
    uint8_t tail[16];
    const int64_t plain = decode_tail(data, length, key, iv, tail);
    if (plain < 0) return -1;
    cbc_decrypt_blocks(key, iv, data, out, length - 16);
    // plain >= length - 16: the tail block contributes its first plain - (length - 16) bytes.
    std::memcpy(out + (length - 16), tail, size_t(plain) - (length - 16));
    return plain;
}

int32_t aes_encode(const uint8_t* data, int32_t length, std::string& out, const uint8_t* key,
                   const uint8_t* iv) {
    const size_t n = length > 0 ? size_t(length) : 0;
    out.resize(aes_padded_length(n));
    aes_encode_to(data, n, reinterpret_cast<uint8_t*>(&out[0]), key, iv);
    return 0;
}

int32_t aes_decode(const uint8_t* data, int32_t length, std::string& out, const uint8_t* key,
                   const uint8_t* iv) {
    if (length < 1) return -1;
    const int64_t plain = aes_decoded_length(data, size_t(length), key, iv);
    if (plain < 0) return -1;
    std::string decoded(size_t(plain), '\0');
    aes_decode_to(data, size_t(length), reinterpret_cast<uint8_t*>(&decoded[0]), key, iv);
    out.swap(decoded);
    return 0;
}

}  // namespace orlith

#include "crypto/aes_codec.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <vector>

#include "common/secure_wipe.h"
#include "crypto/aes_cipher.h"
#include "crypto/worker_group.h"

namespace orlith {

namespace {

// CBC decryption has no chain between blocks on the way back: block i needs only ciphertext
// blocks i and i-1. Large buffers are cut into chunks that worker threads decipher side by side,
// each chunk starting from the ciphertext block before it (all saved first: in place, the chunk
// before overwrites it). Workers take the next chunk as they become free, so a worker that
// started late or runs on a busy core does less, rather than the whole call waiting for it. The
// workers live for this call only.
//
// One core deciphers about as fast as it can stream memory, so the gain comes from the memory
// bandwidth of several cores: it levels off near 16 workers, and each worker needs a few MiB to
// pay for its start.
constexpr size_t kParallelFrom = size_t(8) << 20;
constexpr size_t kBytesPerWorker = size_t(4) << 20;
constexpr size_t kMostWorkers = 16;
constexpr size_t kChunk = size_t(1) << 20;

void cbc_decrypt_blocks(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                        size_t length) {
    const size_t workers = length < kParallelFrom
                               ? 1
                               : std::min({usable_cores(), kMostWorkers, length / kBytesPerWorker});
    if (workers <= 1) {
        aes_context context;
        aes_init(context, key, iv);
        aes_cbc_transform(context, false, in, out, length);
        return;
    }
    const size_t chunks = (length + kChunk - 1) / kChunk;
    std::vector<std::array<uint8_t, 16>> chains(chunks);
    std::memcpy(chains[0].data(), iv, 16);
    for (size_t c = 1; c < chunks; ++c) std::memcpy(chains[c].data(), in + c * kChunk - 16, 16);
    std::atomic<size_t> next{0};
    std::vector<std::exception_ptr> failures(workers);
    // Never throws: a failure is kept for the caller, and the other workers finish their chunks.
    const std::function<void(size_t)> work = [&](size_t w) {
        try {
            aes_context context;
            for (size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
                const size_t at = c * kChunk;
                aes_init(context, key, chains[c].data());
                aes_cbc_transform(context, false, in + at, out + at, std::min(kChunk, length - at));
            }
        } catch (...) {
            failures[w] = std::current_exception();
        }
    };
    {
        worker_group group(work);
        group.start(workers);
        work(0);
    }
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
    secure_wipe(tail, sizeof tail);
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
    // Every padding byte must carry the mark, the whole block for mark 0: with the last byte
    // alone, one wrong key in sixteen passed and its garbage went on as a model.
    const size_t padding = mark == 0 ? 16 : mark;
    uint8_t differ = 0;
    for (size_t i = 16 - padding; i < 16; ++i) differ |= uint8_t(plain_tail[i] ^ mark);
    if (differ) return -1;
    const int64_t plain = int64_t(length) - int64_t(padding);
    return plain < 0 ? -1 : plain;
}

}  // namespace

int64_t aes_decoded_length(const uint8_t* data, size_t length, const uint8_t* key,
                           const uint8_t* iv) {
    uint8_t tail[16];
    const int64_t plain = decode_tail(data, length, key, iv, tail);
    secure_wipe(tail, sizeof tail);
    return plain;
}

int64_t aes_decode_to(const uint8_t* data, size_t length, uint8_t* out, const uint8_t* key,
                      const uint8_t* iv) {
    uint8_t tail[16];
    const int64_t plain = decode_tail(data, length, key, iv, tail);
    if (plain < 0) {
        secure_wipe(tail, sizeof tail);
        return -1;
    }
    cbc_decrypt_blocks(key, iv, data, out, length - 16);
    // plain >= length - 16: the tail block contributes its first plain - (length - 16) bytes.
    std::memcpy(out + (length - 16), tail, size_t(plain) - (length - 16));
    secure_wipe(tail, sizeof tail);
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

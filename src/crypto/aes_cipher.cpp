/*
 * Runs AES-128-CBC through OpenSSL's EVP interface, with set-up put off until data arrives.
 * aes_init only stores key and chaining value; the first aes_cbc_transform with a whole block
 * builds the EVP state from them. Later calls in the same direction continue inside that state,
 * while chain_ is kept current so a change of direction can start from it.
 */
#include "crypto/aes_cipher.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <stdexcept>

#include "common/secure_wipe.h"

namespace orlith {

aes_context::~aes_context() {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);  // OpenSSL wipes its own copy of the key schedule
    secure_wipe(key_, sizeof key_);
}

void aes_init(aes_context& context, const uint8_t* key, const uint8_t* iv) {
    std::memcpy(context.key_, key, 16);
    std::memcpy(context.chain_, iv, 16);
    // Forces the next transform to load the new key and chaining value; an EVP context already
    // allocated is reused, so one aes_context can serve many chunks.
    context.direction_ = -1;
}

void aes_cbc_transform(aes_context& context, bool encrypt, const uint8_t* in, uint8_t* out,
                       size_t length) {
    // A length of 40 becomes 32 and the last 8 bytes are not processed; below 16 nothing happens
    // and the chain stays as it was.
    length -= length % kAesBlock;
    if (length == 0) return;
    const int direction = encrypt ? 1 : 0;
    if (context.direction_ != direction) {
        if (!context.ctx_) context.ctx_ = EVP_CIPHER_CTX_new();
        if (!context.ctx_ ||
            EVP_CipherInit_ex(context.ctx_, EVP_aes_128_cbc(), nullptr, context.key_,
                              context.chain_, direction) != 1) {
            throw std::runtime_error("AES context initialisation failed");
        }
        // With padding on, EVP would hold back the last block when decrypting, and no final call
        // is made here to fetch it.
        EVP_CIPHER_CTX_set_padding(context.ctx_, 0);
        context.direction_ = direction;
    }
    // EVP takes int lengths; large buffers go through in block-aligned pieces.
    constexpr size_t kPiece = (size_t(INT_MAX) / kAesBlock) * kAesBlock;
    const uint8_t* last_cipher_block = encrypt ? nullptr : in + length - kAesBlock;
    uint8_t saved[16];
    if (!encrypt) std::memcpy(saved, last_cipher_block, 16);  // in may be overwritten
    size_t done = 0;
    while (done < length) {
        const size_t piece = length - done < kPiece ? length - done : kPiece;
        int written = 0;
        if (EVP_CipherUpdate(context.ctx_, out + done, &written, in + done,
                             static_cast<int>(piece)) != 1) {
            throw std::runtime_error("AES transform failed");
        }
        done += piece;
    }
    // Keep the chaining value for a later change of direction on the same context.
    std::memcpy(context.chain_, encrypt ? out + length - kAesBlock : saved, 16);
}

void aes_cbc_encrypt(aes_context& context, uint8_t* buffer, size_t length) {
    aes_cbc_transform(context, true, buffer, buffer, length);
}

void aes_cbc_decrypt(aes_context& context, uint8_t* buffer, size_t length) {
    aes_cbc_transform(context, false, buffer, buffer, length);
}

}  // namespace orlith

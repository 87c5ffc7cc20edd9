// AES-128 in CBC mode over whole 16-byte blocks, without padding (OpenSSL EVP underneath).
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace orlith {

constexpr size_t kAesBlock = 16;

// State of one encryption or decryption run. The chaining value carries over from call to call,
// so several calls on one context continue one chain.
class aes_context {
public:
    aes_context() = default;
    ~aes_context();
    aes_context(const aes_context&) = delete;
    aes_context& operator=(const aes_context&) = delete;

private:
    friend void aes_init(aes_context&, const uint8_t*, const uint8_t*);
    friend void aes_cbc_encrypt(aes_context&, uint8_t*, size_t);
    friend void aes_cbc_decrypt(aes_context&, uint8_t*, size_t);
    friend void aes_cbc_transform(aes_context&, bool, const uint8_t*, uint8_t*, size_t);

    uint8_t key_[16] = {};
    uint8_t chain_[16] = {};
    EVP_CIPHER_CTX* ctx_ = nullptr;
    int direction_ = -1;  // 1 encrypting, 0 decrypting, -1 not started
};

void aes_init(aes_context& context, const uint8_t* key, const uint8_t* iv);

// In place. Only whole blocks are processed: a trailing partial block is left untouched.
void aes_cbc_encrypt(aes_context& context, uint8_t* buffer, size_t length);
void aes_cbc_decrypt(aes_context& context, uint8_t* buffer, size_t length);

// Out of place (or exactly in place when out == in), whole blocks only.
void aes_cbc_transform(aes_context& context, bool encrypt, const uint8_t* in, uint8_t* out,
                       size_t length);

}  // namespace orlith

// What the in-place decryption drivers share: the key, the reference (one OpenSSL EVP
// AES-128-CBC call on one thread, in place), a timer, and the arguments MEBIBYTES ROUNDS with a
// buffer of that many random bytes.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace bench {

const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kIv[16] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

template <typename Call>
double seconds_of(Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline bool evp_decrypt_in_place(uint8_t* buffer, size_t length) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    const bool done = context &&
                      EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, kKey, kIv, 0) == 1 &&
                      EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                      EVP_CipherUpdate(context, buffer, &written, buffer, int(length)) == 1;
    EVP_CIPHER_CTX_free(context);
    return done;
}

struct arguments {
    size_t plain_length = 0;
    int rounds = 0;
    std::vector<uint8_t> plain;  // plain_length random bytes, the same for the same length
};

// false after the usage line.
inline bool read_arguments(int argc, char** argv, arguments& out) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MEBIBYTES ROUNDS\n", argv[0]);
        return false;
    }
    out.plain_length = size_t(std::atoll(argv[1])) << 20;
    out.rounds = std::atoi(argv[2]);
    out.plain.resize(out.plain_length);
    std::mt19937_64 random(out.plain_length);
    for (auto& byte : out.plain) byte = uint8_t(random());
    return true;
}

}  // namespace bench

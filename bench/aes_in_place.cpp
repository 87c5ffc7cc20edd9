// Times the engines' model decryption, aes_decode_to deciphering a buffer in place, against one
// OpenSSL EVP AES-128-CBC call on one thread over the same buffer, in place too. Rounds alternate
// which goes first; the ciphertext is restored (untimed) before every run.
// Usage: aes_in_place MEBIBYTES ROUNDS; prints one line per round: "ours_seconds evp_seconds".
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/memory_advice.h"
#include "crypto/aes_codec.h"

namespace {

const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kIv[16] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

template <typename Call>
double seconds_of(Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool evp_decrypt_in_place(uint8_t* buffer, size_t length) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    const bool done = context &&
                      EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, kKey, kIv, 0) == 1 &&
                      EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                      EVP_CipherUpdate(context, buffer, &written, buffer, int(length)) == 1;
    EVP_CIPHER_CTX_free(context);
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MEBIBYTES ROUNDS\n", argv[0]);
        return 2;
    }
    const size_t plain_length = size_t(std::atoll(argv[1])) << 20;
    const int rounds = std::atoi(argv[2]);
    std::vector<uint8_t> plain(plain_length);
    std::mt19937_64 random(plain_length);
    for (auto& byte : plain) byte = uint8_t(random());
    std::vector<uint8_t> cipher(orlith::aes_padded_length(plain_length));
    orlith::aes_encode_to(plain.data(), plain_length, cipher.data(), kKey, kIv);
    // Backed like the engines' model buffer (huge pages where the kernel gives them on request),
    // and touched once here: no page faults are timed.
    std::vector<uint8_t> buffer;
    buffer.reserve(cipher.size());
    orlith::advise_huge_pages(buffer.data(), cipher.size());
    buffer.resize(cipher.size());

    for (int round = 0; round < rounds; ++round) {
        double ours = 0, evp = 0;
        for (int turn = 0; turn < 2; ++turn) {
            std::memcpy(buffer.data(), cipher.data(), cipher.size());
            if ((turn == 0) == (round % 2 == 0)) {
                int64_t length = -1;
                ours = seconds_of([&] {
                    length = orlith::aes_decode_to(buffer.data(), buffer.size(), buffer.data(),
                                                   kKey, kIv);
                });
                if (length != int64_t(plain_length) ||
                    std::memcmp(buffer.data(), plain.data(), plain_length) != 0) {
                    std::fprintf(stderr, "aes_decode_to gave a wrong plaintext\n");
                    return 1;
                }
            } else {
                bool done = false;
                evp =
                    seconds_of([&] { done = evp_decrypt_in_place(buffer.data(), buffer.size()); });
                if (!done || std::memcmp(buffer.data(), plain.data(), plain_length) != 0) {
                    std::fprintf(stderr, "EVP gave a wrong plaintext\n");
                    return 1;
                }
            }
        }
        std::printf("%.9f %.9f\n", ours, evp);
    }
    return 0;
}

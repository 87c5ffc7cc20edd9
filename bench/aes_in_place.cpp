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
#include "in_place_driver.h"
#include "crypto/aes_codec.h"

using bench::evp_decrypt_in_place;
using bench::kIv;
using bench::kKey;
using bench::seconds_of;

int main(int argc, char** argv) {
    bench::arguments args;
    if (!bench::read_arguments(argc, argv, args)) return 2;
    const size_t plain_length = args.plain_length;
    const int rounds = args.rounds;
    std::vector<uint8_t>& plain = args.plain;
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

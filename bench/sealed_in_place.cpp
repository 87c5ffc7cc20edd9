// Times the engines' opening of a sealed model, every chunk authenticated and deciphered in place
// where the reader laid it out, against one OpenSSL EVP AES-128-CBC decryption call on one thread
// over the same memory, in place too. Rounds alternate which goes first; the buffer is refilled
// (untimed) before every run.
// Usage: sealed_in_place MEBIBYTES ROUNDS; prints one line per round: "ours_seconds evp_seconds".
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/memory_advice.h"
#include "in_place_driver.h"
#include "crypto/sealed_format.h"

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
    const std::string sealed = orlith::sealed_encode(plain.data(), plain_length, kKey, kIv);
    const auto* sealed_bytes = reinterpret_cast<const uint8_t*>(sealed.data());
    orlith::sealed_layout layout;
    orlith::sealed_failure failure;
    if (!orlith::sealed_layout_of(sealed_bytes, sealed.size(), layout, failure)) return 1;
    // The reader's layout: every chunk's ciphertext where its plain bytes belong, tags aside.
    std::vector<uint8_t> laid_out(plain_length), tags(layout.chunks * orlith::kSealedTagSize);
    for (size_t c = 0; c < layout.chunks; ++c) {
        const uint8_t* from = sealed_bytes + layout.sealed_offset(c);
        std::memcpy(&laid_out[c * layout.chunk_size], from, layout.plain_length(c));
        std::memcpy(&tags[c * orlith::kSealedTagSize], from + layout.plain_length(c),
                    orlith::kSealedTagSize);
    }
    std::vector<uint8_t> cbc(plain_length);  // the reference's ciphertext of the same bytes
    {
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int written = 0;
        EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, kKey, kIv, 1);
        EVP_CIPHER_CTX_set_padding(context, 0);
        EVP_CipherUpdate(context, cbc.data(), &written, plain.data(), int(plain_length));
        EVP_CIPHER_CTX_free(context);
    }
    // Backed like the engines' model buffer and touched once here: no page faults are timed.
    std::vector<uint8_t> buffer;
    buffer.reserve(plain_length);
    orlith::advise_huge_pages(buffer.data(), plain_length);
    buffer.resize(plain_length);
    const orlith::sealed_key key(kKey, kIv, sealed_bytes);

    for (int round = 0; round < rounds; ++round) {
        double ours = 0, evp = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 0)) {
                std::memcpy(buffer.data(), laid_out.data(), plain_length);
                bool opened = false;
                ours = seconds_of([&] {
                    opened = orlith::sealed_open_in_place(layout, key, buffer.data(), tags.data(),
                                                          failure);
                });
                if (!opened || std::memcmp(buffer.data(), plain.data(), plain_length) != 0) {
                    std::fprintf(stderr, "sealed_open_in_place gave a wrong plaintext\n");
                    return 1;
                }
            } else {
                std::memcpy(buffer.data(), cbc.data(), plain_length);
                bool done = false;
                evp = seconds_of([&] { done = evp_decrypt_in_place(buffer.data(), plain_length); });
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

// The sealed model decoder on arbitrary input and on tampered sealings.
//
// The first byte chooses the case:
// - even: the rest is a sealed file as it comes (the seeds are real sealings). Whole-buffer and
//   streamed decoding (pieces of the sizes the second byte gives) must agree: both refuse, at the
//   same chunk, or both give the same bytes;
// - odd: the rest, after three bytes that say what to change and where, is a model. It is sealed
//   in chunks of 64 bytes, must open to itself, and after the change (a flipped bit, a removed,
//   repeated or swapped chunk, a cut, a changed header byte, or a wrong key) must be refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/sealed_format.h"

using namespace orlith;

namespace {

const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kIv[16] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
constexpr unsigned kExponent = 6;
constexpr size_t kUnit = (size_t(1) << kExponent) + kSealedTagSize;

void check(bool condition) {
    if (!condition) std::abort();
}

struct outcome {
    bool opened;
    std::string plain;
    sealed_failure failure;
};

outcome whole(const std::string& sealed, const uint8_t* key) {
    outcome result;
    result.opened = sealed_decode(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(),
                                  key, kIv, result.plain, result.failure);
    return result;
}

outcome streamed(const std::string& sealed, size_t piece) {
    outcome result;
    sealed_decoder decoder(kKey, kIv);
    result.opened = true;
    for (size_t at = 0; result.opened && at < sealed.size(); at += piece) {
        // Exact-size copies: a read past a piece is an ASan report.
        std::vector<uint8_t> part(sealed.begin() + at,
                                  sealed.begin() + std::min(sealed.size(), at + piece));
        result.opened = decoder.update(part.data(), part.size(), result.plain, result.failure);
    }
    if (result.opened) result.opened = decoder.finish(result.plain, result.failure);
    return result;
}

void as_it_comes(const uint8_t* bytes, size_t size) {
    if (size < 1) return;
    const size_t piece = 1 + bytes[0] % 97;
    const std::string sealed(reinterpret_cast<const char*>(bytes + 1), size - 1);
    const outcome a = whole(sealed, kKey);
    const outcome b = streamed(sealed, piece);
    check(a.opened == b.opened);
    if (a.opened) {
        check(a.plain == b.plain);
    } else {
        check(a.failure.version == b.failure.version);
        // A cut at a chunk's end can only show once the input ends; both name a chunk then.
        check(a.failure.version != kSealedVersion || a.failure.chunk == b.failure.chunk ||
              a.failure.chunk + 1 >= b.failure.chunk);
    }
}

void tampered(const uint8_t* bytes, size_t size) {
    if (size < 3) return;
    const unsigned change = bytes[0] % 7;
    const size_t where = size_t(bytes[1]) << 8 | bytes[2];
    const std::string model(reinterpret_cast<const char*>(bytes + 3), size - 3);
    std::string sealed = sealed_encode(reinterpret_cast<const uint8_t*>(model.data()), model.size(),
                                       kKey, kIv, kExponent);
    const outcome fine = whole(sealed, kKey);
    check(fine.opened && fine.plain == model);
    const size_t chunks = (sealed.size() - kSealedHeaderSize + kUnit - 1) / kUnit;
    const size_t chunk = where % chunks;
    const size_t at = kSealedHeaderSize + chunk * kUnit;
    uint8_t other_key[16];
    std::memcpy(other_key, kKey, 16);
    switch (change) {
        case 0:  // a flipped bit anywhere after the magic
            sealed[kSealedMagicSize + where % (sealed.size() - kSealedMagicSize)] ^=
                char(1 << (where % 8));
            break;
        case 1:  // a removed chunk
            if (chunks < 2) return;
            sealed.erase(at, kUnit);
            break;
        case 2:                               // a repeated chunk
            if (chunk + 1 == chunks) return;  // the last chunk is shorter; repeat a full one
            sealed.insert(at, sealed.substr(at, kUnit));
            break;
        case 3:  // two chunks swapped
            if (chunks < 3 || chunk + 2 >= chunks) return;
            {
                const std::string first = sealed.substr(at, kUnit);
                sealed.replace(at, kUnit, sealed.substr(at + kUnit, kUnit));
                sealed.replace(at + kUnit, kUnit, first);
            }
            break;
        case 4:  // a cut anywhere
            sealed.resize(where % sealed.size());
            break;
        case 5:  // a changed header byte after the magic
            sealed[kSealedMagicSize + where % (kSealedHeaderSize - kSealedMagicSize)] ^=
                char(1 + where % 255);
            break;
        default:  // a wrong key
            other_key[where % 16] ^= uint8_t(1 + where % 255);
            break;
    }
    const outcome refused = whole(sealed, other_key);
    check(!refused.opened && refused.plain.empty());
    if (change != 6) check(!streamed(sealed, 1 + where % 200).opened);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 1) return 0;
    if (bytes[0] % 2 == 0) {
        as_it_comes(bytes + 1, size - 1);
    } else {
        tampered(bytes + 1, size - 1);
    }
    return 0;
}

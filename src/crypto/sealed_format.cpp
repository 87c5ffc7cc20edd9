/*
 * Seals a model as a header and a row of chunks, each encrypted and authenticated with
 * AES-128-GCM, and opens it again from a buffer or a stream. The chunk key comes from key, IV and
 * header, and a chunk's nonce holds its index and whether it is the last, so moved or missing
 * chunks make the opening fail. Buffers pass through sealed_layout_of, which checks the sizes, and
 * then open_chunks, which spreads the chunks over threads. The streaming classes hold a full chunk
 * back until they know whether it is the last.
 */
#include "crypto/sealed_format.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

#include "common/secure_wipe.h"
#include "crypto/worker_group.h"

namespace orlith {

const uint8_t kSealedMagic[kSealedMagicSize] = {0x89, 'o', 'r', 'l', 'i', 't', 'h',  ' ',
                                                's',  'e', 'a', 'l', 'e', 'd', '\r', '\n'};

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kKeyedHeaderSize = 20;  // magic, version, exponent, reserved: the rest is salt
constexpr size_t kSaltSize = kSealedHeaderSize - kKeyedHeaderSize;
constexpr char kInfo[] = "orlith sealed model v1";

// Opening runs side by side from a few MiB on: below that, starting threads costs more than it
// saves. Workers take a run of chunks at a time, about a MiB, so a slow worker holds up little.
constexpr size_t kParallelFrom = size_t(8) << 20;
// With enough cores, 8 MiB of plaintext gets 8 / 4 = 2 workers, 20 MiB gets 5, and from 64 MiB on
// kMostWorkers caps the number at 16.
constexpr size_t kBytesPerWorker = size_t(4) << 20;
constexpr size_t kMostWorkers = 16;
constexpr size_t kBytesPerTake = size_t(1) << 20;

// HKDF with SHA-256: key and IV together are the input material, the header's salt is the salt,
// and the label plus the first 20 header bytes are the info. Every header byte thus takes part,
// and changing one gives another chunk key, with which no chunk opens. The label goes in without
// its terminating null.
void derive_chunk_key(const uint8_t* key, const uint8_t* iv, const uint8_t* header, uint8_t* out) {
    uint8_t material[32];
    std::memcpy(material, key, 16);
    std::memcpy(material + 16, iv, 16);
    uint8_t info[sizeof kInfo - 1 + kKeyedHeaderSize];
    std::memcpy(info, kInfo, sizeof kInfo - 1);
    std::memcpy(info + sizeof kInfo - 1, header, kKeyedHeaderSize);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t length = 16;
    const bool derived =
        context && EVP_PKEY_derive_init(context) > 0 &&
        EVP_PKEY_CTX_set_hkdf_md(context, EVP_sha256()) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_salt(context, header + kKeyedHeaderSize, int(kSaltSize)) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_key(context, material, int(sizeof material)) > 0 &&
        EVP_PKEY_CTX_add1_hkdf_info(context, info, int(sizeof info)) > 0 &&
        EVP_PKEY_derive(context, out, &length) > 0 && length == 16;
    // Freed and wiped before the result is judged, so the throw below leaves neither the context
    // nor the joined key and IV behind.
    EVP_PKEY_CTX_free(context);
    secure_wipe(material, sizeof material);
    if (!derived) throw std::runtime_error("sealed model key derivation failed");
}

}  // namespace

// The length is tested first, so a buffer shorter than the magic is not read.
bool is_sealed(const uint8_t* data, size_t length) {
    return length >= kSealedMagicSize && std::memcmp(data, kSealedMagic, kSealedMagicSize) == 0;
}

std::string sealed_failure::message(const std::string& name) const {
    if (version != kSealedVersion) {
        return "sealed model " + name + " has format version " + std::to_string(version) +
               ", and this runtime reads version " + std::to_string(kSealedVersion) + "\n";
    }
    return "sealed model " + name + " failed authentication at chunk " + std::to_string(chunk) +
           "\n";
}

// Works out the chunk count and the last chunk's size from the total length alone. False leaves
// the reason in failure, and layout is then not to be used. header must hold as many readable
// bytes as total claims, up to the full header size.
bool sealed_layout_of(const uint8_t* header, size_t total, sealed_layout& layout,
                      sealed_failure& failure) {
    failure = sealed_failure{};
    if (!is_sealed(header, total)) return false;
    // A header of another version says so even when cut short.
    if (total > kSealedMagicSize && header[16] != kSealedVersion) {
        failure.version = header[16];
        return false;
    }
    if (total < kSealedHeaderSize) return false;
    const unsigned exponent = header[17];
    // A field out of range cannot have been written here; like any changed header byte it
    // leaves chunk 0 unopenable.
    if (exponent < kSealedSmallestExponent || exponent > kSealedLargestExponent || header[18] ||
        header[19])
        return false;
    layout.chunk_size = size_t(1) << exponent;
    const size_t unit = layout.chunk_size + kSealedTagSize;
    const size_t body = total - kSealedHeaderSize;
    // Rounds up, with at least one chunk: a body of two units and 100 bytes gives 3 chunks,
    // before_last is two units, and last_size is 100 less the tag. An empty body still counts as
    // one chunk and is then refused for lacking its tag.
    layout.chunks = std::max<size_t>(1, (body + unit - 1) / unit);
    const size_t before_last = (layout.chunks - 1) * unit;
    if (body - before_last < kSealedTagSize) {
        failure.chunk = layout.chunks - 1;  // a last chunk shorter than its tag
        return false;
    }
    layout.last_size = body - before_last - kSealedTagSize;
    if (layout.last_size == 0 && layout.chunks > 1) {
        failure.chunk = layout.chunks - 1;  // only an empty model has an empty chunk
        return false;
    }
    return true;
}

// Called after a layout was refused at a later chunk. If the first chunk does not open either, the
// key or the header is the more likely cause, so the blame moves to chunk 0; otherwise failure
// stays as it is.
void sealed_blame_first_chunk(const uint8_t* key, const uint8_t* iv, const uint8_t* header,
                              const uint8_t* body, size_t available, sealed_failure& failure) {
    if (failure.version != kSealedVersion || failure.chunk == 0) return;
    const size_t chunk_size = size_t(1) << header[17];  // in range: the layout checked it
    if (available < chunk_size + kSealedTagSize) return;
    // A copy, because open deciphers in place here and the caller's body is const. The chunk is
    // opened as not the last, which holds because the failing chunk comes after it.
    std::vector<uint8_t> first(body, body + chunk_size + kSealedTagSize);
    const sealed_key chunk_key(key, iv, header);
    if (!chunk_key.context(false)->open(0, false, first.data(), first.data(), chunk_size,
                                        first.data() + chunk_size))
        failure.chunk = 0;
    secure_wipe(first.data(), first.size());
}

// Sets cipher and key once; start() then changes only the nonce for each chunk, so the key
// schedule is not rebuilt. The destructor does not run when a constructor throws, hence the free
// before the throw.
gcm_context::gcm_context(const uint8_t* key, bool seal) : ctx_(EVP_CIPHER_CTX_new()), seal_(seal) {
    if (!ctx_ || EVP_CipherInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key, nullptr, seal) != 1) {
        EVP_CIPHER_CTX_free(ctx_);
        throw std::runtime_error("AES-GCM context initialisation failed");
    }
}

gcm_context::~gcm_context() { EVP_CIPHER_CTX_free(ctx_); }  // OpenSSL wipes its key schedule

// Bytes 0 to 2 of the nonce stay zero, bytes 3 to 10 hold the index with the highest byte first,
// and byte 11 is the last mark. Index 258 puts 1 in byte 9 and 2 in byte 10. Sealing and opening
// must build it alike, and an index must not be sealed twice under one key, as GCM breaks down
// when a nonce repeats.
void gcm_context::start(uint64_t index, bool last) {
    uint8_t nonce[kNonceSize] = {};
    for (int byte = 0; byte < 8; ++byte) nonce[10 - byte] = uint8_t(index >> (8 * byte));
    nonce[11] = last ? 1 : 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, seal_) != 1)
        throw std::runtime_error("AES-GCM nonce setting failed");
}

// Encrypts data in place and writes the tag separately. An empty chunk skips the update and yields
// just a tag, which still authenticates its index and last mark.
void gcm_context::seal(uint64_t index, bool last, uint8_t* data, size_t length, uint8_t* tag) {
    start(index, last);
    int written = 0;
    if (length && EVP_CipherUpdate(ctx_, data, &written, data, int(length)) != 1)
        throw std::runtime_error("AES-GCM sealing failed");
    if (EVP_CipherFinal_ex(ctx_, data + length, &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, int(kSealedTagSize), tag) != 1)
        throw std::runtime_error("AES-GCM sealing failed");
}

// The plaintext is written to out before the tag is checked in the final call. When this returns
// false, out may hold unauthenticated bytes, which the caller has to discard; the callers here
// wipe them.
bool gcm_context::open(uint64_t index, bool last, const uint8_t* in, uint8_t* out, size_t length,
                       const uint8_t* tag) {
    start(index, last);
    int written = 0;
    uint8_t expected[kSealedTagSize];
    std::memcpy(expected, tag, sizeof expected);  // the control call takes a writable pointer
    if (length && EVP_CipherUpdate(ctx_, out, &written, in, int(length)) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, int(kSealedTagSize), expected) == 1 &&
           EVP_CipherFinal_ex(ctx_, out + length, &written) == 1;
}

sealed_key::sealed_key(const uint8_t* key, const uint8_t* iv, const uint8_t* header) {
    derive_chunk_key(key, iv, header, key_);
}

sealed_key::~sealed_key() { secure_wipe(key_, sizeof key_); }

// Each call makes a new context, since one context carries the state of the chunk in progress and
// cannot be shared between threads.
std::unique_ptr<gcm_context> sealed_key::context(bool seal) const {
    return std::make_unique<gcm_context>(key_, seal);
}

// The fresh salt gives each sealed model its own chunk key, which is what lets the chunk indexes,
// and so the nonces, start from 0 every time.
void make_sealed_header(unsigned exponent, uint8_t* header) {
    if (exponent < kSealedSmallestExponent || exponent > kSealedLargestExponent)
        throw std::invalid_argument("chunk size exponent out of range");
    std::memcpy(header, kSealedMagic, kSealedMagicSize);
    header[16] = kSealedVersion;
    header[17] = uint8_t(exponent);
    header[18] = header[19] = 0;
    if (RAND_bytes(header + kKeyedHeaderSize, int(kSaltSize)) != 1)
        throw std::runtime_error("no random salt for a sealed model");
}

std::string sealed_encode(const uint8_t* data, size_t length, const uint8_t* key, const uint8_t* iv,
                          unsigned exponent) {
    sealed_encoder encoder(key, iv, exponent);
    std::string out = encoder.header();
    out += encoder.update(data, length);
    out += encoder.finish();
    return out;
}

namespace {

// Opens every chunk: chunk c's ciphertext from in_of(c) into plain + c * chunk_size (the same
// memory when opening in place), its tag from tag_of(c). Large models are opened side by side
// across the cores.
bool open_chunks(const sealed_layout& layout, const sealed_key& key, uint8_t* plain,
                 const std::function<const uint8_t*(size_t)>& in_of,
                 const std::function<const uint8_t*(size_t)>& tag_of, sealed_failure& failure) {
    const size_t chunks = layout.chunks;
    const size_t plain_size = layout.plain_size();
    const size_t workers =
        plain_size < kParallelFrom
            ? 1
            : std::min({usable_cores(), kMostWorkers, plain_size / kBytesPerWorker});
    // Chunks of 64 KiB are taken 16 at a time, while chunks of a MiB or more are taken singly.
    const size_t per_take = std::max<size_t>(1, kBytesPerTake / layout.chunk_size);
    std::atomic<size_t> next{0};
    // The first failing chunk is the one reported, whichever worker meets a failure first: chunks
    // after a known failure are skipped, those before it are still opened.
    std::atomic<uint64_t> first_failure{UINT64_MAX};
    std::vector<std::exception_ptr> errors(workers);
    const std::function<void(size_t)> work = [&](size_t w) {
        try {
            std::unique_ptr<gcm_context> context = key.context(false);
            for (size_t from = next.fetch_add(per_take); from < chunks;
                 from = next.fetch_add(per_take)) {
                const size_t to = std::min(chunks, from + per_take);
                // first_failure is read again before each chunk, so a worker stops as soon as an
                // earlier chunk is known to have failed.
                for (size_t c = from; c < to && c < first_failure.load(); ++c) {
                    if (context->open(c, c + 1 == chunks, in_of(c), plain + c * layout.chunk_size,
                                      layout.plain_length(c), tag_of(c)))
                        continue;
                    uint64_t known = first_failure.load();
                    // Lowers first_failure to c unless it is already as low. A failed exchange
                    // reloads known, so the loop ends once another worker has stored a smaller
                    // index: after failures at 7 and 3, in either order, 3 remains.
                    while (c < known && !first_failure.compare_exchange_weak(known, c)) {
                    }
                    break;
                }
            }
        } catch (...) {
            // An exception that left a thread function would end the process, so it is kept for
            // the calling thread to raise.
            errors[w] = std::current_exception();
        }
    };
    if (workers <= 1) {
        work(0);
    } else {
        // The calling thread works as worker 0. The group's scope closes before errors and
        // first_failure are judged, since reading errors while workers still run would be a race.
        worker_group group(work);
        group.start(workers);
        work(0);
    }
    for (auto& error : errors) {
        if (error) {
            // Other chunks may already have been opened, so the whole output is wiped and no part
            // of a refused model is left. When opening in place this destroys the ciphertext too.
            secure_wipe(plain, plain_size);
            std::rethrow_exception(error);
        }
    }
    if (first_failure.load() == UINT64_MAX) return true;
    failure = sealed_failure{};
    failure.chunk = first_failure.load();
    secure_wipe(plain, plain_size);
    return false;
}

}  // namespace

// Expects the chunks' ciphertext already packed together in plain, without the tags between them,
// and the tags in an array of their own in chunk order.
bool sealed_open_in_place(const sealed_layout& layout, const sealed_key& key, uint8_t* plain,
                          const uint8_t* tags, sealed_failure& failure) {
    return open_chunks(
        layout, key, plain, [&](size_t c) { return plain + c * layout.chunk_size; },
        [&](size_t c) { return tags + c * kSealedTagSize; }, failure);
}

// sealed starts at the header, from which the key is derived; each tag directly follows its
// chunk's ciphertext.
bool sealed_open_buffer(const sealed_layout& layout, const uint8_t* sealed, uint8_t* plain,
                        const uint8_t* key, const uint8_t* iv, sealed_failure& failure) {
    const sealed_key chunk_key(key, iv, sealed);
    return open_chunks(
        layout, chunk_key, plain, [&](size_t c) { return sealed + layout.sealed_offset(c); },
        [&](size_t c) { return sealed + layout.sealed_offset(c) + layout.plain_length(c); },
        failure);
}

// out is emptied first and filled only after every chunk has opened, so on failure it is empty.
// data must not point into out.
bool sealed_decode(const uint8_t* data, size_t length, const uint8_t* key, const uint8_t* iv,
                   std::string& out, sealed_failure& failure) {
    out.clear();
    sealed_layout layout;
    if (!sealed_layout_of(data, length, layout, failure)) {
        if (length > kSealedHeaderSize)
            sealed_blame_first_chunk(key, iv, data, data + kSealedHeaderSize,
                                     length - kSealedHeaderSize, failure);
        return false;
    }
    std::string plain(layout.plain_size(), '\0');
    if (!sealed_open_buffer(layout, data, reinterpret_cast<uint8_t*>(&plain[0]), key, iv, failure))
        return false;
    out.swap(plain);
    return true;
}

sealed_encoder::sealed_encoder(const uint8_t* key, const uint8_t* iv, unsigned exponent)
    : header_(kSealedHeaderSize, '\0'), chunk_size_(size_t(1) << exponent) {
    make_sealed_header(exponent, reinterpret_cast<uint8_t*>(&header_[0]));
    key_ = std::make_unique<sealed_key>(key, iv, reinterpret_cast<const uint8_t*>(header_.data()));
    context_ = key_->context(true);
    // pending_ holds at most one chunk, so this one reservation is enough for the whole stream.
    pending_.reserve(chunk_size_);
}

// Returns the pending bytes encrypted, followed by their tag. next_ moves on with each chunk,
// which keeps the nonces apart and fixes the order in which the decoder must meet them.
std::string sealed_encoder::seal_pending(bool last) {
    std::string out = pending_;
    out.resize(pending_.size() + kSealedTagSize);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&out[0]);
    context_->seal(next_++, last, bytes, pending_.size(), bytes + pending_.size());
    secure_wipe(&pending_[0], pending_.size());
    pending_.clear();
    return out;
}

// Returns whatever chunks became complete, often nothing. With C as the chunk size, 2C + 5 bytes
// given at once return two sealed chunks and keep 5 bytes, while exactly 2C return one and keep C.
std::string sealed_encoder::update(const uint8_t* data, size_t length) {
    if (finished_) throw std::logic_error("the sealed stream is finished");
    std::string out;
    size_t used = 0;
    // A full chunk stays pending until more data shows it is not the last.
    while (used < length) {
        if (pending_.size() == chunk_size_) out += seal_pending(false);
        const size_t take = std::min(chunk_size_ - pending_.size(), length - used);
        pending_.append(reinterpret_cast<const char*>(data) + used, take);
        used += take;
    }
    return out;
}

// Seals what is pending as the last chunk, even when it is empty, so a model without data still
// has one chunk to authenticate. The caller must append the result, or the stream will not open.
std::string sealed_encoder::finish() {
    if (finished_) throw std::logic_error("the sealed stream is finished");
    finished_ = true;
    return seal_pending(true);
}

// Key and IV are kept as they are, because the chunk key needs the salt from a header that has not
// come yet.
sealed_decoder::sealed_decoder(const uint8_t* key, const uint8_t* iv) {
    std::memcpy(key_material_, key, 16);
    std::memcpy(key_material_ + 16, iv, 16);
}

sealed_decoder::~sealed_decoder() { secure_wipe(key_material_, sizeof key_material_); }

// Opens the chunk at offset at inside pending_ and appends it to plain only after its tag has
// matched. At least a tag's worth of bytes must follow at, or the subtraction wraps around. A
// failure is remembered, so later calls report the same one.
bool sealed_decoder::open_at(size_t at, bool last, std::string& plain, sealed_failure& failure) {
    const size_t size = std::min(pending_.size() - at - kSealedTagSize, chunk_size_);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&pending_[at]);
    if (!context_->open(next_, last, bytes, bytes, size, bytes + size)) {
        secure_wipe(bytes, size);
        failure_ = sealed_failure{};
        failure_.chunk = next_;
        failure = failure_;
        failed_ = true;
        return false;
    }
    plain.append(pending_, at, size);
    secure_wipe(bytes, size);
    ++next_;
    return true;
}

// Accepts pieces of any length and returns true while nothing is wrong, even if no chunk could be
// opened yet. On false, plain may already hold earlier chunks, and even after true the model is
// complete only once finish() has succeeded.
bool sealed_decoder::update(const uint8_t* data, size_t length, std::string& plain,
                            sealed_failure& failure) {
    if (finished_) throw std::logic_error("the sealed stream is finished");
    if (failed_) {
        failure = failure_;
        return false;
    }
    pending_.append(reinterpret_cast<const char*>(data), length);
    if (!key_) {
        if (pending_.size() < kSealedHeaderSize) return true;
        const uint8_t* header = reinterpret_cast<const uint8_t*>(pending_.data());
        sealed_layout layout;
        // A layout for the header alone plus one tag: only the header's fields are judged here.
        if (!sealed_layout_of(header, kSealedHeaderSize + kSealedTagSize, layout, failure_)) {
            failure = failure_;
            failed_ = true;
            return false;
        }
        chunk_size_ = layout.chunk_size;
        key_ = std::make_unique<sealed_key>(key_material_, key_material_ + 16, header);
        context_ = key_->context(false);
        // Only now may the header go: header points into pending_, and the key was derived from it
        // above.
        pending_.erase(0, kSealedHeaderSize);
    }
    // A whole chunk may be the last one: it is opened only once a byte after it has come. The
    // opened chunks leave the buffer at once at the end, not one by one.
    const size_t unit = chunk_size_ + kSealedTagSize;
    size_t at = 0;
    bool fine = true;
    while (fine && pending_.size() - at > unit) {
        fine = open_at(at, false, plain, failure);
        at += unit;
    }
    pending_.erase(0, at);
    return fine;
}

// failed_ is tested before finished_, so asking again after a failure repeats that failure, while
// a second call after success throws.
bool sealed_decoder::finish(std::string& plain, sealed_failure& failure) {
    if (failed_) {
        failure = failure_;
        return false;
    }
    if (finished_) throw std::logic_error("the sealed stream is finished");
    finished_ = true;
    failure_ = sealed_failure{};
    failure_.chunk = next_;
    if (!key_) {
        // Cut inside the header; a header of another version still says so.
        if (pending_.size() >= 17 &&
            is_sealed(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size()) &&
            uint8_t(pending_[16]) != kSealedVersion)
            failure_.version = uint8_t(pending_[16]);
        failed_ = true;
        failure = failure_;
        return false;
    }
    // Too short for a tag means the stream was cut. A bare tag is an empty chunk, which only an
    // empty model may have, the same rule as in sealed_layout_of.
    if (pending_.size() < kSealedTagSize || (pending_.size() == kSealedTagSize && next_ > 0)) {
        failed_ = true;
        failure = failure_;
        return false;
    }
    // update() leaves at most one unit, which must be the last chunk. A stream cut exactly between
    // two chunks fails here, because its final chunk was sealed without the last mark and the
    // nonce differs.
    return open_at(0, true, plain, failure);
}

}  // namespace orlith

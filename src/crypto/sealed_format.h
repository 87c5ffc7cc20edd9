// Sealed model files: authenticated encryption in chunks (AES-128-GCM), opt-in beside the plain
// CBC format, which can tell neither a wrong key nor a damaged file from a model.
//
// Layout, all integers little-endian:
//   header, 52 bytes: magic (16: 0x89 "orlith sealed" CR LF), version (1: 1), chunk size exponent
//     e (1: 6..24, chunks of 2^e plain bytes), reserved (2: zero), salt (32: random per file);
//   then the chunks: each chunk's ciphertext followed by its 16-byte GCM tag. Every chunk but the
//     last holds exactly 2^e plain bytes; the last holds 1..2^e, or 0 when the model is empty.
// Chunk key: HKDF-SHA256 with the configured key and IV (32 bytes) as input key material, the salt
// as salt and "orlith sealed model v1" followed by the header's first 20 bytes as info; 16 bytes
// out. Any header change gives another key, so chunk 0 fails.
// Nonce of chunk i: i as an 11-byte big-endian number, then 1 for the last chunk and 0 for every
// other. A removed, repeated or reordered chunk fails at its position; a file cut after a whole
// chunk fails there, since that chunk was not sealed as the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace orlith {

constexpr size_t kSealedMagicSize = 16;
constexpr size_t kSealedHeaderSize = 52;
constexpr size_t kSealedTagSize = 16;
constexpr uint8_t kSealedVersion = 1;
constexpr unsigned kSealedSmallestExponent = 6;
constexpr unsigned kSealedLargestExponent = 24;
constexpr unsigned kSealedDefaultExponent = 16;
extern const uint8_t kSealedMagic[kSealedMagicSize];

// True when data begins with the sealed magic: the file is to be read as sealed, never as plain.
bool is_sealed(const uint8_t* data, size_t length);

// Why a sealed input was refused: the first chunk that failed (the header counts as chunk 0, since
// it keys every chunk), or a version this system does not read.
struct sealed_failure {
    uint64_t chunk = 0;
    unsigned version = kSealedVersion;
    // The Error line's text for a model named name, line end included.
    std::string message(const std::string& name) const;
};

// Where the chunks of a sealed input of a given total size lie.
struct sealed_layout {
    size_t chunk_size = 0;  // plain bytes of every chunk but the last
    size_t chunks = 0;      // at least 1
    size_t last_size = 0;   // plain bytes of the last chunk
    size_t plain_size() const { return (chunks - 1) * chunk_size + last_size; }
    size_t sealed_offset(size_t chunk) const {
        return kSealedHeaderSize + chunk * (chunk_size + kSealedTagSize);
    }
    size_t plain_length(size_t chunk) const { return chunk + 1 == chunks ? last_size : chunk_size; }
};

// The layout of total bytes that begin with header; false with failure filled for a header this
// system does not read or a size no sealing gives.
bool sealed_layout_of(const uint8_t* header, size_t total, sealed_layout& layout,
                      sealed_failure& failure);

// For an input whose size no sealing gives (failure then names its last chunk): when its first
// whole chunk does not open either, the failure moves to chunk 0, where a wrong key or a changed
// header shows. body: the bytes after the header, available of them.
void sealed_blame_first_chunk(const uint8_t* key, const uint8_t* iv, const uint8_t* header,
                              const uint8_t* body, size_t available, sealed_failure& failure);

class gcm_context;

// The chunk key of one file, derived from the configured key and IV and the file's header; wiped
// when it goes. One opener or sealer may serve several threads: each brings its own context.
class sealed_key {
public:
    sealed_key(const uint8_t* key, const uint8_t* iv, const uint8_t* header);
    ~sealed_key();
    sealed_key(const sealed_key&) = delete;
    sealed_key& operator=(const sealed_key&) = delete;

    // A cipher context keyed for this file, for opening (decrypting) or sealing.
    std::unique_ptr<gcm_context> context(bool seal) const;

private:
    uint8_t key_[16];
};

// An EVP cipher context with the chunk key set; chunks are sealed or opened in place.
class gcm_context {
public:
    gcm_context(const uint8_t* key, bool seal);
    ~gcm_context();
    gcm_context(const gcm_context&) = delete;
    gcm_context& operator=(const gcm_context&) = delete;

    void seal(uint64_t index, bool last, uint8_t* data, size_t length, uint8_t* tag);
    // Opens length bytes from in into out (in == out opens in place). false when the tag does
    // not check: out then holds bytes that must be wiped, never used.
    bool open(uint64_t index, bool last, const uint8_t* in, uint8_t* out, size_t length,
              const uint8_t* tag);

private:
    void start(uint64_t index, bool last);
    EVP_CIPHER_CTX* ctx_;
    bool seal_;
};

// A new header with a fresh random salt for chunks of 2^exponent bytes.
void make_sealed_header(unsigned exponent, uint8_t* header);

// Seals a whole buffer: header, then every chunk. exponent as make_sealed_header.
std::string sealed_encode(const uint8_t* data, size_t length, const uint8_t* key, const uint8_t* iv,
                          unsigned exponent = kSealedDefaultExponent);

// Opens every chunk of a sealed input whose ciphertext already lies in place: chunk i's
// ciphertext at plain + i * chunk_size, its tag at tags + 16 * i. Chunks are opened side by side
// across the cores for a large model. Returns true when every chunk checks; otherwise the
// failure names the first chunk that did not, and plain has been wiped.
bool sealed_open_in_place(const sealed_layout& layout, const sealed_key& key, uint8_t* plain,
                          const uint8_t* tags, sealed_failure& failure);

// Opens every chunk of a whole sealed buffer (header included) into plain, which has room for
// layout.plain_size() bytes; as sealed_open_in_place otherwise.
bool sealed_open_buffer(const sealed_layout& layout, const uint8_t* sealed, uint8_t* plain,
                        const uint8_t* key, const uint8_t* iv, sealed_failure& failure);

// Opens a whole sealed buffer into out (resized to the plain length). false with failure filled;
// out is then left empty.
bool sealed_decode(const uint8_t* data, size_t length, const uint8_t* key, const uint8_t* iv,
                   std::string& out, sealed_failure& failure);

// Seals a stream with bounded memory: header() first, then update() with the model's bytes in
// pieces of any size, then finish(). Each call returns the sealed bytes that are complete.
class sealed_encoder {
public:
    sealed_encoder(const uint8_t* key, const uint8_t* iv,
                   unsigned exponent = kSealedDefaultExponent);
    const std::string& header() const { return header_; }
    std::string update(const uint8_t* data, size_t length);
    std::string finish();

private:
    std::string seal_pending(bool last);
    std::string header_;
    std::unique_ptr<sealed_key> key_;
    std::unique_ptr<gcm_context> context_;
    std::string pending_;  // plain bytes of the chunk being filled
    size_t chunk_size_;
    uint64_t next_ = 0;
    bool finished_ = false;
};

// Opens a sealed stream with bounded memory: update() with the sealed bytes in pieces of any
// size (the header first), finish() once the input ends. Only verified chunks come out; the last
// full chunk is held back until more input shows it was not the last. false with failure filled
// on the first chunk that does not check, after which the decoder refuses everything.
class sealed_decoder {
public:
    sealed_decoder(const uint8_t* key, const uint8_t* iv);
    ~sealed_decoder();
    bool update(const uint8_t* data, size_t length, std::string& plain, sealed_failure& failure);
    bool finish(std::string& plain, sealed_failure& failure);

private:
    bool open_at(size_t at, bool last, std::string& plain, sealed_failure& failure);
    uint8_t key_material_[32];
    std::unique_ptr<sealed_key> key_;
    std::unique_ptr<gcm_context> context_;
    std::string pending_;  // sealed bytes not opened yet
    size_t chunk_size_ = 0;
    uint64_t next_ = 0;
    sealed_failure failure_;
    bool failed_ = false;
    bool finished_ = false;
};

}  // namespace orlith

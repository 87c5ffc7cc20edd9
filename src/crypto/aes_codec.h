// The encrypted model format: AES-128-CBC over the data and our padding, no header.
//
// Padding: with r = n mod 16, r > 0 appends 16 - r bytes of value 16 - r; r = 0 appends one block
// of zeros. The decoder reads the mark in the last plaintext byte (0 a whole padding block, 1..15
// that many padding bytes, 16 or more is refused) and refuses the block unless every padding byte
// equals the mark. Standard PKCS#7 output of a length that is not whole blocks decodes alike.
// Nothing here is authenticated: a wrong key still passes about once in 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orlith {

// Ciphertext length of n plaintext bytes: (n / 16 + 1) * 16.
inline size_t aes_padded_length(size_t length) { return (length / 16 + 1) * 16; }

// Encrypts length bytes into out, which has room for aes_padded_length(length) bytes.
void aes_encode_to(const uint8_t* data, size_t length, uint8_t* out, const uint8_t* key,
                   const uint8_t* iv);

// Plaintext length of a ciphertext, found by deciphering its last block only; -1 when the input is
// empty, not whole blocks, or its padding byte is invalid.
int64_t aes_decoded_length(const uint8_t* data, size_t length, const uint8_t* key,
                           const uint8_t* iv);

// Decrypts length bytes into out (out may be data itself). Returns the plaintext length, or -1
// (as aes_decoded_length) with out untouched. out needs room for the plaintext length when
// out != data, and for length bytes when out == data.
int64_t aes_decode_to(const uint8_t* data, size_t length, uint8_t* out, const uint8_t* key,
                      const uint8_t* iv);

// Byte-string forms. aes_encode always returns 0. aes_decode returns 0, or -1 with out unchanged.
int32_t aes_encode(const uint8_t* data, int32_t length, std::string& out, const uint8_t* key,
                   const uint8_t* iv);
int32_t aes_decode(const uint8_t* data, int32_t length, std::string& out, const uint8_t* key,
                   const uint8_t* iv);

}  // namespace orlith

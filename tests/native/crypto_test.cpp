// The cipher against the published vectors, the padded codec and the file reader.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/dtype.h"
#include "crypto/aes_cipher.h"
#include "crypto/aes_codec.h"
#include "model_io/file_reader.h"

namespace orlith {
namespace {

// Turns each pair of hex digits into one byte, so "2b7e" gives {0x2b, 0x7e}. The i + 1 bound
// leaves out a last digit without a partner and gives an empty vector for an empty text.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The codec tests and the helpers decrypt_raw and pkcs7_encrypt share this key and IV. What one of
// them enciphers, another deciphers, so they have to keep using the same pair.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

TEST(AesCipher, Fips197Aes128Example) {
    // A single CBC block under a zero IV is the plain block cipher.
    const auto key = hex("000102030405060708090a0b0c0d0e0f");
    const uint8_t zero_iv[16] = {};
    auto block = hex("00112233445566778899aabbccddeeff");
    aes_context context;
    aes_init(context, key.data(), zero_iv);
    aes_cbc_encrypt(context, block.data(), block.size());
    EXPECT_EQ(block, hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

// The cipher works in place, so one buffer goes from plain to cipher and back, and each step is
// compared with the vector of its direction.
TEST(AesCipher, Sp800_38aCbcAes128BothWaysAndInPieces) {
    const auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = hex("000102030405060708090a0b0c0d0e0f");
    const auto plain = hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const auto cipher = hex(
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");

    auto buffer = plain;
    aes_context encrypting;
    aes_init(encrypting, key.data(), iv.data());
    aes_cbc_encrypt(encrypting, buffer.data(), buffer.size());
    EXPECT_EQ(buffer, cipher);

    // Deciphering starts from the IV again. The encrypting context cannot serve here, because its
    // chain has moved on to the last cipher block.
    aes_context decrypting;
    aes_init(decrypting, key.data(), iv.data());
    aes_cbc_decrypt(decrypting, buffer.data(), buffer.size());
    EXPECT_EQ(buffer, plain);

    // One context carries the chain across calls: block by block equals all at once.
    buffer = plain;
    aes_context chained;
    aes_init(chained, key.data(), iv.data());
    for (size_t at = 0; at < buffer.size(); at += 16) aes_cbc_encrypt(chained, buffer.data() + at, 16);
    EXPECT_EQ(buffer, cipher);
    // The four 16-byte calls above left the chain at the end of the message, so the context is set
    // up afresh before it deciphers.
    aes_init(chained, key.data(), iv.data());
    // Two blocks a call: the second call starts at byte 32 and needs the cipher block of bytes 16
    // to 31, which the first call has already overwritten with plaintext. The context has to have
    // kept it.
    for (size_t at = 0; at < buffer.size(); at += 32) aes_cbc_decrypt(chained, buffer.data() + at, 32);
    EXPECT_EQ(buffer, plain);
}

// The cipher itself knows no padding: it handles whole blocks and ignores the rest. Filling up the
// last block is the codec's work.
TEST(AesCipher, ZeroLengthAndPartialTailAreLeftAlone) {
    std::vector<uint8_t> buffer(20, 0xAB);
    aes_context context;
    aes_init(context, kKey, kIv);
    aes_cbc_encrypt(context, buffer.data(), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(20, 0xAB));
    aes_cbc_encrypt(context, buffer.data(), 20);  // one whole block; the 4 trailing bytes untouched
    EXPECT_NE(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 16), std::vector<uint8_t>(16, 0xAB));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 16, buffer.end()), std::vector<uint8_t>(4, 0xAB));
}

// Deciphers without checking or removing the padding, so that a test can look at the padding bytes
// that aes_decode would strip.
std::vector<uint8_t> decrypt_raw(const std::string& cipher) {
    std::vector<uint8_t> plain(cipher.begin(), cipher.end());
    aes_context context;
    aes_init(context, kKey, kIv);
    aes_cbc_decrypt(context, plain.data(), plain.size());
    return plain;
}

// The padding fills up to the next multiple of 16 and each of its bytes holds the count: 10 bytes
// get six bytes of value 6. A length that is already a multiple gets a whole extra block, marked
// with zeros instead of 16, so 16 bytes become 32 with sixteen zeros at the end.
TEST(AesCodec, PaddingTable) {
    struct row {
        size_t length;
        size_t cipher_length;
        uint8_t pad_value;
        size_t pad_count;
    };
    for (const row& r : {row{0, 16, 0, 16}, row{10, 16, 6, 6}, row{15, 16, 1, 1}, row{16, 32, 0, 16},
                         row{17, 32, 15, 15}, row{31, 32, 1, 1}, row{32, 48, 0, 16}}) {
        SCOPED_TRACE(r.length);
        std::vector<uint8_t> data(r.length, 0x5A);
        std::string out;
        ASSERT_EQ(aes_encode(data.data(), int32_t(data.size()), out, kKey, kIv), 0);
        ASSERT_EQ(out.size(), r.cipher_length);
        const auto plain = decrypt_raw(out);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin()));
        // Starts at the first byte after the data: for length 17 the plaintext has 32 bytes, and
        // 32 - 15 = 17.
        for (size_t i = plain.size() - r.pad_count; i < plain.size(); ++i) EXPECT_EQ(plain[i], r.pad_value);
    }
}

// Lengths 0 to 33 take in the empty input and both sides of the block boundaries at 16 and 32,
// where the padding changes between one byte and a whole block.
TEST(AesCodec, EveryLengthRoundTripsThroughBothForms) {
    for (int32_t length = 0; length <= 33; ++length) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> data(static_cast<size_t>(length));
        // Up to index 32 the values stay below 256 (32 * 7 + 3 = 227), so no two bytes of a buffer
        // are equal and a misplaced byte shows.
        for (int32_t i = 0; i < length; ++i) data[size_t(i)] = uint8_t(i * 7 + 3);
        std::string cipher, plain;
        aes_encode(data.data(), length, cipher, kKey, kIv);
        ASSERT_EQ(aes_decode(reinterpret_cast<const uint8_t*>(cipher.data()), int32_t(cipher.size()), plain, kKey, kIv), 0);
        EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), data);
        // In place, as the engines decrypt a model buffer.
        std::vector<uint8_t> buffer(cipher.begin(), cipher.end());
        // The two forms report differently: aes_decode returns 0 and sizes its string, while
        // aes_decode_to returns the plaintext length. The buffer keeps its padded size, so the
        // comparison below covers the first length bytes.
        ASSERT_EQ(aes_decode_to(buffer.data(), buffer.size(), buffer.data(), kKey, kIv), length);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    }
}

// The length leaves a remainder of 9 when divided by 16, so the ciphertext ends with 7 bytes of
// padding. The same ciphertext is deciphered as one chain, then into a second buffer, then in
// place.
TEST(AesCodec, LargeBuffersDecodeInPiecesExactlyAsOneChain) {
    // Past the size where deciphering is split across workers, and not a multiple of the split.
    const size_t length = (size_t(40) << 20) + 12345;
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = uint8_t((i * 2654435761u) >> 13);
    std::vector<uint8_t> cipher(aes_padded_length(length));
    aes_encode_to(data.data(), length, cipher.data(), kKey, kIv);

    std::vector<uint8_t> reference = cipher;  // one chain, start to end
    aes_context context;
    aes_init(context, kKey, kIv);
    aes_cbc_decrypt(context, reference.data(), reference.size());
    // Shows first that the ciphertext is one correct chain, so that a mismatch further down points
    // to aes_decode_to and not to the encoding.
    ASSERT_TRUE(std::equal(data.begin(), data.end(), reference.begin()));

    // This buffer has room for the plaintext alone. The decoder must keep the 7 padding bytes out
    // of it, or it would write past the end.
    std::vector<uint8_t> out(length);
    ASSERT_EQ(aes_decode_to(cipher.data(), cipher.size(), out.data(), kKey, kIv), int64_t(length));
    EXPECT_TRUE(out == data);
    // In place comes last because it destroys the ciphertext. It is also the harder case for a
    // split: each piece needs the last cipher block of the piece before it, which that piece
    // overwrites with plaintext.
    ASSERT_EQ(aes_decode_to(cipher.data(), cipher.size(), cipher.data(), kKey, kIv), int64_t(length));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), cipher.begin()));
}

// Enciphers with OpenSSL's own padding, as a source of ciphertext that does not depend on the
// codec under test.
std::string pkcs7_encrypt(const std::vector<uint8_t>& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv);  // PKCS#7 padding on
    // PKCS#7 adds 1 to 16 bytes, so 16 spare bytes are enough for any input. The resize at the end
    // cuts the string to what was written: 30 bytes reserve 46 and keep 32.
    std::string out(plain.size() + 16, '\0');
    int written = 0, last = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(&out[0]), &written, plain.data(), int(plain.size()));
    // The final call writes the padded last block, which has to go right behind the bytes that the
    // update call reported.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(&out[0]) + written, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(written + last));
    return out;
}

// The two paddings differ just for a whole block: PKCS#7 marks it with sixteen bytes of 16, the
// codec with zeros. So 32 bytes of plaintext are refused, while 30 bytes end in two bytes of value
// 2 under both and decode.
TEST(AesCodec, StandardPkcs7FilesDecodeOnlyWhereThePaddingsAgree) {
    std::string plain = "unchanged";
    const std::string kept = plain;
    const std::string whole_block_padded = pkcs7_encrypt(std::vector<uint8_t>(32, 1));  // ends in 16 x 0x10
    EXPECT_EQ(aes_decode(reinterpret_cast<const uint8_t*>(whole_block_padded.data()), int32_t(whole_block_padded.size()), plain, kKey, kIv), -1);
    EXPECT_EQ(plain, kept);  // refused output stays as it was

    const std::vector<uint8_t> thirty(30, 9);
    const std::string two_byte_padded = pkcs7_encrypt(thirty);
    ASSERT_EQ(aes_decode(reinterpret_cast<const uint8_t*>(two_byte_padded.data()), int32_t(two_byte_padded.size()), plain, kKey, kIv), 0);
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), thirty);
}

// A ciphertext has at least one block, since even empty data is padded to 16 bytes, so length 0 is
// refused together with the lengths that are no multiple of 16.
TEST(AesCodec, MalformedCiphertextIsRefused) {
    std::string out = "kept";
    std::vector<uint8_t> data(64, 0x11);
    for (int32_t length : {0, 1, 15, 17, 33, 63}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(aes_decode(data.data(), length, out, kKey, kIv), -1);
        EXPECT_EQ(aes_decoded_length(data.data(), size_t(length), kKey, kIv), -1);
    }
    // -16 passes a test for multiples of 16, so it needs a check of its sign. It is tried on
    // aes_decode alone because aes_decoded_length takes an unsigned size.
    EXPECT_EQ(aes_decode(data.data(), -16, out, kKey, kIv), -1);
    EXPECT_EQ(out, "kept");
}

// Works out independently, for each wrong key, whether the deciphered bytes happen to end in a
// valid padding, and expects aes_decode to accept exactly those.
TEST(AesCodec, WrongKeysPassOnlyWithAWholeValidPadding) {
    std::vector<uint8_t> data(100, 0x42);
    std::string cipher;
    aes_encode(data.data(), int32_t(data.size()), cipher, kKey, kIv);
    int passed = 0;
    for (int k = 1; k <= 4096; ++k) {
        // Spreads k over the first two bytes and leaves the others zero, which gives 4096
        // different keys, none of them equal to kKey.
        uint8_t wrong[16] = {uint8_t(k), uint8_t(k >> 8)};
        std::string plain;
        const int32_t status = aes_decode(reinterpret_cast<const uint8_t*>(cipher.data()),
                                          int32_t(cipher.size()), plain, wrong, kIv);
        std::vector<uint8_t> raw(cipher.begin(), cipher.end());
        aes_context context;
        aes_init(context, wrong, kIv);
        aes_cbc_decrypt(context, raw.data(), raw.size());
        const uint8_t mark = raw.back();
        const size_t padding = mark == 0 ? 16 : mark;
        // The test of mark has to come first: the 100 data bytes make a ciphertext of 112, and a
        // mark such as 200 would otherwise put the start of the range before the buffer.
        const bool valid = mark < 16 && std::all_of(raw.end() - long(padding), raw.end(),
                                                    [mark](uint8_t b) { return b == mark; });
        ASSERT_EQ(status, valid ? 0 : -1) << "key " << k;
        passed += valid;
    }
    // About one key in 255 (a last byte of 1 with nothing to compare); the last byte alone let
    // one in sixteen through.
    EXPECT_LT(passed, 4096 / 64);
}

// Gives each test a new directory of its own. A test may create "file" and "fifo" there; another
// name has to be added to TearDown, because rmdir removes a directory only when it is empty.
class FileReader : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/orlith_reader_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Not every test makes both entries, so the results are ignored: removing a name that does
        // not exist just fails.
        std::remove((dir_ + "/file").c_str());
        std::remove((dir_ + "/fifo").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(FileReader, ReadsWholeFilesAndRefusesWhatIsNotOne) {
    const std::string path = dir_ + "/file";
    // Starts with text in it, so that reading the empty file shows that old content is cleared and
    // that 0 is a success, distinct from the -1 of a refusal.
    std::string content = "stale";
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fclose(file);
    EXPECT_EQ(readfile(path, content), 0);
    EXPECT_TRUE(content.empty());

    file = std::fopen(path.c_str(), "wb");
    // The zero byte inside the literal would end a C string after 5 bytes, so the length 11 is
    // given here and in the comparison. It shows that the reader goes by size and not by a
    // terminator.
    std::fwrite("model\0bytes", 1, 11, file);
    std::fclose(file);
    EXPECT_EQ(readfile(path, content), 11);
    EXPECT_EQ(content, std::string("model\0bytes", 11));

    testing::internal::CaptureStdout();
    EXPECT_EQ(readfile(dir_ + "/missing", content), -1);
    EXPECT_EQ(readfile(dir_, content), -1);
    // A FIFO without a writer would block a plain open forever.
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(readfile(dir_ + "/fifo", content), -1);
    EXPECT_EQ(readfile("/dev/null", content), -1);
    // Pushes log text that is still in the stdio buffer into the capture before it is read back.
    std::fflush(stdout);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("VEXA Error: \treadfile " + dir_ + "/missing failed\n"), std::string::npos);
    EXPECT_NE(log.find("VEXA Error: \t" + dir_ + " except is a directory"), std::string::npos);
    EXPECT_NE(log.find("VEXA Error: \t" + dir_ + "/fifo except is a FIFO, not a model file\n"),
              std::string::npos);
    EXPECT_NE(log.find("VEXA Error: \t/dev/null except is a device, not a model file\n"),
              std::string::npos);
}

// The size limit is checked before the buffer is asked for, so the refused file never reaches the
// callback. The accepted one does, and the exception thrown there must come back as -1 with its
// text in the log.
TEST_F(FileReader, TheLargestFileIsOneByteShortOfTwoGiB) {
    // Sparse files: the sizes cost no disk. The reader stops in the buffer callback, so nothing is read.
    const std::string path = dir_ + "/file";
    std::fclose(std::fopen(path.c_str(), "wb"));
    size_t offered = 0;
    auto stop = [&offered](size_t size) -> char* {
        offered = size;
        throw std::runtime_error("stopped before reading");
    };
    testing::internal::CaptureStdout();
    ASSERT_EQ(truncate(path.c_str(), off_t(1) << 31), 0);
    EXPECT_EQ(readfile_into(path, stop), -1);
    // Still 0 because the callback was not called. The oversized file has to come first, as the
    // next call sets offered.
    EXPECT_EQ(offered, 0u);
    ASSERT_EQ(truncate(path.c_str(), (off_t(1) << 31) - 1), 0);
    EXPECT_EQ(readfile_into(path, stop), -1);
    // (1 << 31) - 1 = 2147483647, the largest size that an int32_t can hold.
    EXPECT_EQ(offered, size_t(INT32_MAX));
    std::fflush(stdout);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("VEXA Error: \t" + path + " except file of 2 GiB or more\n"), std::string::npos);
    EXPECT_NE(log.find("VEXA Error: \t" + path + " except stopped before reading\n"), std::string::npos);
}

// Several names lead to one code, and case does not matter: "INT32", "Int" and "LONG" all give 5.
// Here long means 32 bits, and 64 bits need longlong. Going back from a code gives one canonical
// name.
TEST(DataTypes, NamesCodesFormatsAndSizes) {
    struct row {
        const char* name;
        int32_t code;
        const char* format;
        const char* canonical;
    };
    for (const row& r : {row{"INT32", 5, "i", "int32"}, row{"Int", 5, "i", "int32"}, row{"LONG", 5, "i", "int32"},
                         row{"ulong", 6, "I", "uint32"}, row{"longlong", 9, "q", "int64"},
                         row{"ulonglong", 10, "Q", "uint64"}, row{"float", 11, "f", "float32"},
                         row{"Float32", 11, "f", "float32"}, row{"double", 12, "d", "float64"},
                         row{"str", 18, "s", "str"}, row{"INT8", 1, "b", "int8"},
                         row{"uint8", 2, "B", "uint8"}, row{"int16", 3, "h", "int16"},
                         row{"uint16", 4, "H", "uint16"}, row{"Float16", 13, "e", "float16"},
                         row{"bool", 14, "?", "bool"}}) {
        SCOPED_TRACE(r.name);
        const int32_t code = Get_dtype_from_string(r.name);
        EXPECT_EQ(code, r.code);
        std::string format, canonical;
        Get_dtype_format(code, format, canonical);
        EXPECT_EQ(format, r.format);
        EXPECT_EQ(canonical, r.canonical);
    }
    // Codes without an entry are described as int64, just like 9 itself. Joining the two strings
    // checks the format "q" and the name "int64" in one comparison.
    for (int32_t code : {0, 7, 8, 9, 100}) {
        std::string format, canonical;
        Get_dtype_format(code, format, canonical);
        EXPECT_EQ(format + canonical, "qint64");
    }
    for (int32_t code : {9, 10, 12, 18}) EXPECT_EQ(Get_dtype_size(code), 8);
    // For the codes without an entry the size falls back to 4, although their format falls back to
    // the 8-byte int64. Code that uses both must not derive one from the other.
    for (int32_t code : {0, 5, 6, 7, 8, 11, 100}) EXPECT_EQ(Get_dtype_size(code), 4);
    for (int32_t code : {3, 4, 13}) EXPECT_EQ(Get_dtype_size(code), 2);
    for (int32_t code : {1, 2, 14}) EXPECT_EQ(Get_dtype_size(code), 1);
}

// Names must match whole apart from case: "boolean" is not taken for "bool", and the leading space
// of " int32" is not trimmed. Such a name is no error; it yields code 9 and two log lines.
TEST(DataTypes, UnknownNamesFallBackToInt64WithTheirMessages) {
    for (const char* name : {"int4", "boolean", "", " int32"}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Get_dtype_from_string(name), 9);
        std::fflush(stdout);
        const std::string log = testing::internal::GetCapturedStdout();
        // Compares the entire output, so the order of the two lines and the list of names count
        // too. A newly supported name has to be added to this text as well.
        EXPECT_EQ(log, std::string("VEXA Warn: \tGet_dtype_from_string get a dtype ") + name +
                           " no support and set to int64\nVEXA Info: \tsupport int int32 int64 long "
                           "longlong uint uint32 uint64 ulong ulonglong float float32 float64 double str int8 uint8 "
                           "int16 uint16 float16 bool\n");
    }
}

}  // namespace
}  // namespace orlith

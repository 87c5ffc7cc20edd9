// The fastText model walk on models written field by field, so each test can break one field.
#include "brannel/model_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A supervised version-12 model of dim 8 with a quantized input matrix of four 2-wide
// sub-quantizers and no norm codes, one word and one label, no buckets; rows is the input
// matrix's row count and codes its code bytes.
class quantized_model {
public:
    int64_t rows = 1;
    int32_t codes = 4;
    int32_t maxn = 0;

    std::string bytes() const {
        std::string out;
        put(out, int32_t(793712314));
        put(out, int32_t(12));
        // dim ws epoch minCount neg wordNgrams loss model bucket minn maxn lrUpdateRate, t
        for (int32_t field : {8, 5, 1, 1, 5, 1, 1, 3, 0, 0, maxn, 100}) put(out, field);
        put(out, 1e-4);
        put(out, int32_t(2));  // dictionary: entries, words, labels, tokens, prune size
        put(out, int32_t(1));
        put(out, int32_t(1));
        put(out, int64_t(2));
        put(out, int64_t(-1));
        for (const char* entry : {"word", "__label__x"}) {
            out.append(entry, std::strlen(entry) + 1);
            put(out, int64_t(1));
            put(out, int8_t(std::strcmp(entry, "word") == 0 ? 0 : 1));
        }
        put(out, uint8_t(1));  // quantized input
        put(out, uint8_t(0));  // no norm codes
        put(out, rows);
        put(out, int64_t(8));
        put(out, codes);
        out.append(size_t(codes > 0 ? codes : 0), '\0');
        for (int32_t field : {8, 4, 2, 2}) put(out, field);  // dim nsubq dsub lastdsub
        out.append(size_t(8) * 256 * 4, '\0');                // centroids
        put(out, uint8_t(0));                                // dense output: one label row
        put(out, int64_t(1));
        put(out, int64_t(8));
        out.append(8 * 4, '\0');
        return out;
    }

private:
    template <class T>
    static void put(std::string& out, T value) {
        out.append(reinterpret_cast<const char*>(&value), sizeof(value));
    }
};

bool accepted(const quantized_model& model, std::string& why) {
    const std::string bytes = model.bytes();
    return brannel::check_model(bytes.data(), bytes.size(), why);
}

TEST(ModelCheck, QuantizedModelWhoseCodesCoverItsRows) {
    std::string why;
    EXPECT_TRUE(accepted(quantized_model{}, why)) << why;
}

// rows * nsubq wraps to the code size when rows is 2^62 + 1: the codes would have been taken
// for a matrix of 2^62 rows, read far past their end at prediction time.
TEST(ModelCheck, RowCountWhoseCodeSizeOverflowsIsRefused) {
    for (const quantized_model& model :
         {quantized_model{(int64_t(1) << 62) + 1, 4}, quantized_model{2, 4},
          quantized_model{1, 5}, quantized_model{INT64_MAX, 4}}) {
        std::string why;
        EXPECT_FALSE(accepted(model, why)) << model.rows;
        EXPECT_EQ(why, "truncated or invalid quantized codes do not cover the matrix") << model.rows;
    }
}

// A negative maxn hashes subwords of every length, which without buckets divides by zero in
// the loader's dictionary set-up.
TEST(ModelCheck, NegativeMaxnWithoutBucketsIsRefused) {
    for (int32_t maxn : {-1, -1879048192, 3}) {
        std::string why;
        EXPECT_FALSE(accepted(quantized_model{1, 4, maxn}, why)) << maxn;
        EXPECT_EQ(why, "truncated or invalid bucket") << maxn;
    }
}

// A stream that hands out a few bytes a read and cannot seek, as a pipe or a decrypting reader.
class trickle_source : public brannel::model_source {
public:
    explicit trickle_source(const std::string& bytes) : bytes_(bytes) {}
    size_t read(char* buffer, size_t size) override {
        size = std::min({size, size_t(7), bytes_.size() - at_});
        std::memcpy(buffer, bytes_.data() + at_, size);
        at_ += size;
        return size;
    }

private:
    const std::string& bytes_;
    size_t at_ = 0;
};

// The walk over a stream takes the same decision, for the same reason, as over the bytes in
// memory: for a good model, one cut at every length, and the broken models above.
TEST(ModelCheck, StreamedWalkAgreesWithTheWalkInMemory) {
    std::vector<std::string> models;
    const std::string good = quantized_model{}.bytes();
    for (size_t cut = 0; cut <= good.size(); ++cut) models.push_back(good.substr(0, cut));
    models.push_back(good + "x");
    for (const quantized_model& model : {quantized_model{2, 4}, quantized_model{1, 5},
                                         quantized_model{1, 4, -1}, quantized_model{INT64_MAX, 4}})
        models.push_back(model.bytes());
    size_t accepted_count = 0;
    for (const std::string& bytes : models) {
        std::string in_memory, streamed;
        const bool memory_verdict = brannel::check_model(bytes.data(), bytes.size(), in_memory);
        trickle_source source(bytes);
        EXPECT_EQ(brannel::check_model(source, bytes.size(), streamed), memory_verdict)
            << bytes.size();
        EXPECT_EQ(streamed, in_memory) << bytes.size();
        accepted_count += memory_verdict;
    }
    EXPECT_EQ(accepted_count, 1u);  // the whole good model alone
}

// A stream that ends before the size it was announced with is a truncated model.
TEST(ModelCheck, StreamShorterThanItsSizeIsRefused) {
    const std::string good = quantized_model{}.bytes();
    const std::string cut = good.substr(0, good.size() - 10);
    trickle_source source(cut);
    std::string why;
    EXPECT_FALSE(brannel::check_model(source, good.size(), why));
    EXPECT_FALSE(why.empty());
}

}  // namespace

/*
 * Walks the model bytes once from front to back with a cursor that moves only after a bounds
 * check. check_model takes the header, arguments, dictionary, prune index, input matrix and output
 * matrix in file order, and judges later sections by values read earlier: dim fixes the matrix
 * width, the word and label counts fix the rows. Dictionary text and matrix data are skipped, not
 * copied. The first failure the reader records becomes the caller's reason.
 */
#include "model_check.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace brannel {

namespace {

constexpr int32_t kMagic = 793712314;
constexpr int32_t kOldestVersion = 11;
constexpr int32_t kNewestVersion = 12;
constexpr int64_t kCentroidsPerSubquantizer = 256;  // 8-bit codes

// Bounded reads over the model bytes; every failure names the field.
class reader {
public:
    reader(const char* data, size_t size) : data_(data), size_(size) {}

    // Copies with memcpy because a field can sit at an address that is not aligned for T. On
    // failure neither value nor the position changes.
    template <class T>
    bool take(T& value, const char* field) {
        if (left() < sizeof(T)) return fail(field);
        std::memcpy(&value, data_ + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }

    // count elements of width bytes each.
    bool skip(int64_t count, size_t width, const char* field) {
        // Dividing what is left keeps count * width from overflowing: with 10 bytes left and width
        // 4, 10 / 4 = 2, so a count of 3 is refused. width must not be zero.
        if (count < 0 || uint64_t(count) > left() / width) return fail(field);
        at_ += size_t(count) * width;
        return true;
    }

    bool skip_text(const char* field) {
        const void* end = std::memchr(data_ + at_, 0, left());
        if (!end) return fail(field);
        at_ = size_t(static_cast<const char*>(end) - data_) + 1;
        return true;
    }

    // Cannot wrap below zero, because at_ moves only after a check against this value.
    size_t left() const { return size_ - at_; }
    // A later failure does not replace the first reason. Returns false so that a check can end
    // with return fail(...).
    bool fail(const char* field) {
        if (why_.empty()) why_ = std::string("truncated or invalid ") + field;
        return false;
    }
    bool fail(const std::string& text) {
        if (why_.empty()) why_ = text;
        return false;
    }
    const std::string& why() const { return why_; }

private:
    const char* data_;
    size_t size_;
    size_t at_ = 0;
    std::string why_;
};

struct model_args {
    int32_t dim, ws, epoch, min_count, neg, word_ngrams, loss, model, bucket, minn, maxn,
        lr_update_rate;
    double t;
};

struct matrix_shape {
    int64_t rows = 0;
    int64_t cols = 0;
};

// Reads one product quantizer and moves past its centroids. Each subquantizer covers dsub
// dimensions except the last, which covers lastdsub: for dim 10, the values nsubq 4, dsub 3 and
// lastdsub 1 pass because 3 * 3 + 1 = 10, and 10 * 256 * 4 = 10240 bytes of centroids must follow.
bool check_quantizer(reader& in, int32_t dim) {
    int32_t qdim = 0, nsubq = 0, dsub = 0, lastdsub = 0;
    if (!in.take(qdim, "quantizer dim") || !in.take(nsubq, "quantizer nsubq") ||
        !in.take(dsub, "quantizer dsub") || !in.take(lastdsub, "quantizer lastdsub")) {
        return false;
    }
    // Centroid lookups index centroids by these three; they must tile the dimension exactly.
    if (qdim != dim || nsubq < 1 || dsub < 1 || lastdsub < 1 || lastdsub > dsub ||
        int64_t(nsubq - 1) * dsub + lastdsub != dim) {
        return in.fail("inconsistent product quantizer");
    }
    return in.skip(int64_t(qdim) * kCentroidsPerSubquantizer, 4, "quantizer centroids");
}

bool check_quant_matrix(reader& in, int32_t dim, matrix_shape& shape) {
    uint8_t qnorm = 0;
    int32_t codesize = 0;
    if (!in.take(qnorm, "qnorm") || !in.take(shape.rows, "matrix rows") ||
        !in.take(shape.cols, "matrix columns") || !in.take(codesize, "code size")) {
        return false;
    }
    if (shape.rows < 0 || shape.cols != dim) return in.fail("quantized matrix shape");
    if (qnorm > 1) return in.fail("qnorm");
    if (!in.skip(codesize, 1, "codes")) return false;
    int32_t subquantizers = 0;
    {
        // nsubq follows the codes; peek at it through a copy of the reader state.
        reader probe = in;
        int32_t qdim = 0;
        if (!probe.take(qdim, "quantizer dim") || !probe.take(subquantizers, "quantizer nsubq")) {
            // The probe records its failure only in the copy, so in needs a reason of its own.
            return in.fail("quantizer");
        }
    }
    // Has to come before the division below: it refuses nsubq under 1, which could otherwise be a
    // zero divisor.
    if (!check_quantizer(in, dim)) return false;
    // rows comes from the file: divide rather than multiply, which could overflow.
    if (codesize % subquantizers != 0 || codesize / subquantizers != shape.rows) {
        return in.fail("quantized codes do not cover the matrix");
    }
    if (qnorm) {
        if (!in.skip(shape.rows, 1, "norm codes")) return false;
        if (!check_quantizer(in, 1)) return false;
    }
    return true;
}

bool check_dense_matrix(reader& in, int32_t dim, matrix_shape& shape) {
    if (!in.take(shape.rows, "matrix rows") || !in.take(shape.cols, "matrix columns")) return false;
    if (shape.rows < 0 || shape.cols != dim) return in.fail("matrix shape");
    // dim must be at least 1 here, which check_model ensures. With 1000 bytes left and dim 100, at
    // most 1000 / 4 / 100 = 2 rows pass; the bound also keeps the product on the next line from
    // overflowing.
    if (uint64_t(shape.rows) > in.left() / 4 / uint64_t(dim)) return in.fail("matrix data");
    return in.skip(shape.rows * shape.cols, 4, "matrix data");
}

}  // namespace

bool check_model(const char* data, size_t size, std::string& why) {
    reader in(data, size);
    auto failed = [&]() {
        why = in.why();
        return false;
    };
    auto refuse = [&](const char* field) {
        in.fail(field);
        return failed();
    };
    int32_t magic = 0, version = 0;
    if (!in.take(magic, "header") || !in.take(version, "header")) return failed();
    if (magic != kMagic) {
        why = "not a fastText model (wrong magic number)";
        return false;
    }
    if (version < kOldestVersion || version > kNewestVersion) {
        why = "unsupported fastText model version " + std::to_string(version);
        return false;
    }
    model_args args{};
    if (!in.take(args.dim, "dim") || !in.take(args.ws, "ws") || !in.take(args.epoch, "epoch") ||
        !in.take(args.min_count, "minCount") || !in.take(args.neg, "neg") ||
        !in.take(args.word_ngrams, "wordNgrams") || !in.take(args.loss, "loss") ||
        !in.take(args.model, "model") || !in.take(args.bucket, "bucket") ||
        !in.take(args.minn, "minn") || !in.take(args.maxn, "maxn") ||
        !in.take(args.lr_update_rate, "lrUpdateRate") || !in.take(args.t, "t")) {
        return failed();
    }
    const bool supervised = args.model == 3;
    if (version == 11 && supervised) args.maxn = 0;  // as the loader treats old supervised models
    if (args.dim < 1) return refuse("dim");
    if (args.loss < 1 || args.loss > 4) return refuse("loss");
    if (args.model < 1 || args.model > 3) return refuse("model");
    // Hashes are taken modulo bucket: none may be used without buckets. The loader compares
    // subword lengths with maxn as unsigned numbers, so a negative maxn hashes every length.
    if (args.bucket < 0 || (args.bucket == 0 && (args.maxn != 0 || args.word_ngrams > 1))) {
        return refuse("bucket");
    }

    int32_t entries = 0, nwords = 0, nlabels = 0;
    int64_t ntokens = 0, prune_size = 0;
    if (!in.take(entries, "dictionary size") || !in.take(nwords, "word count") ||
        !in.take(nlabels, "label count") || !in.take(ntokens, "token count") ||
        !in.take(prune_size, "prune index size")) {
        return failed();
    }
    if (entries < 0 || nwords < 0 || nlabels < 0 || int64_t(nwords) + nlabels != entries) {
        return refuse("dictionary counts");
    }
    // entries needs no upper bound of its own: an entry takes at least 10 bytes (terminator,
    // 8-byte count, 1-byte type), so an inflated number runs out of data and ends the loop.
    for (int32_t i = 0; i < entries; ++i) {
        int64_t count = 0;
        int8_t type = 0;
        if (!in.skip_text("dictionary entry") || !in.take(count, "entry count") ||
            !in.take(type, "entry type")) {
            return failed();
        }
        // Words come first, labels after them: label ids index past the words.
        if (type != (i < nwords ? 0 : 1) || count < 0) return refuse("dictionary entry");
    }
    // -1 stands for a model without pruning, while 0 is a pruned one that keeps no bucket rows.
    if (prune_size < -1) return refuse("prune index size");
    std::vector<int32_t> pruned_rows;
    if (prune_size > 0) {
        // A pair takes 8 bytes. This check limits the reservation to what the file can hold, and
        // it is why the results of the reads in the loop can be ignored.
        if (uint64_t(prune_size) > in.left() / 8) return refuse("prune index");
        pruned_rows.reserve(size_t(prune_size));
        for (int64_t i = 0; i < prune_size; ++i) {
            int32_t first = 0, second = 0;
            in.take(first, "prune index");
            in.take(second, "prune index");
            pruned_rows.push_back(second);
        }
    }

    uint8_t quant_input = 0;
    if (!in.take(quant_input, "input kind")) return failed();
    if (quant_input > 1) return refuse("input kind");
    matrix_shape input;
    if (quant_input ? !check_quant_matrix(in, args.dim, input)
                    : !check_dense_matrix(in, args.dim, input)) {
        return failed();
    }
    // Rows used: every word, then a bucket row (or a pruned row) per hashed subword or n-gram.
    if (prune_size >= 0) {
        for (int32_t row : pruned_rows) {
            // The stored row counts from the end of the words: with 1000 words, row 5 is input row
            // 1005 and needs at least 1006 rows.
            if (row < 0 || int64_t(nwords) + row >= input.rows) return refuse("prune index row");
        }
        // Still needed when the prune index is empty and the loop above checks nothing.
        if (input.rows < nwords) return refuse("input matrix rows");
    } else if (input.rows < int64_t(nwords) + args.bucket) {
        return refuse("input matrix rows");
    }

    uint8_t quant_output = 0;
    if (!in.take(quant_output, "output kind")) return failed();
    if (quant_output > 1) return refuse("output kind");
    matrix_shape output;
    // The output is read as quantized only when the input is quantized too; after a dense input it
    // is read as dense whatever quant_output says.
    if (quant_input && quant_output ? !check_quant_matrix(in, args.dim, output)
                                    : !check_dense_matrix(in, args.dim, output)) {
        return failed();
    }
    // Supervised models have one output row per label, the others one per word.
    if (output.rows != (supervised ? nlabels : nwords)) return refuse("output matrix rows");
    if (in.left() != 0) {
        why = "trailing bytes after the model";
        return false;
    }
    return true;
}

}  // namespace brannel

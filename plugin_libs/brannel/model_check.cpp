#include "model_check.h"

#include <algorithm>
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

constexpr size_t kWindow = size_t(64) << 10;

// Bounded reads over the model, through a window of the source; every failure names the field.
// Lengths are checked against the bytes the model has left, known from its size, before
// anything is read for them.
class reader {
public:
    reader(model_source& source, size_t size) : source_(source), size_(size), window_(kWindow) {}
    ~reader() {
        // The window held plain model bytes, of a model that may have been encrypted.
        volatile char* bytes = window_.data();
        for (size_t i = 0; i < window_.size(); ++i) bytes[i] = 0;
    }
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    template <class T>
    bool take(T& value, const char* field) {
        if (!peek(value, 0, field)) return false;
        begin_ += sizeof(T);
        return true;
    }

    // The value at offset bytes ahead, leaving it to be read.
    template <class T>
    bool peek(T& value, size_t offset, const char* field) {
        if (left() < offset + sizeof(T) || !fill(offset + sizeof(T))) return fail(field);
        std::memcpy(&value, window_.data() + begin_ + offset, sizeof(T));
        return true;
    }

    // count elements of width bytes each.
    bool skip(int64_t count, size_t width, const char* field) {
        if (count < 0 || uint64_t(count) > left() / width) return fail(field);
        size_t bytes = size_t(count) * width;
        const size_t buffered = std::min(bytes, end_ - begin_);
        begin_ += buffered;
        bytes -= buffered;
        if (bytes == 0) return true;
        passed_ += end_;  // the window is used up
        begin_ = end_ = 0;
        if (source_.skip(bytes) != bytes) return fail(field);
        passed_ += bytes;
        return true;
    }

    bool skip_text(const char* field) {
        for (;;) {
            const char* start = window_.data() + begin_;
            const void* end = std::memchr(start, 0, end_ - begin_);
            if (end) {
                begin_ += size_t(static_cast<const char*>(end) - start) + 1;
                return true;
            }
            // No terminator yet: nothing buffered is needed any more.
            passed_ += end_;
            begin_ = end_ = 0;
            if (left() == 0 || !fill(1)) return fail(field);
        }
    }

    size_t left() const { return size_ - (passed_ + begin_); }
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
    // At least count bytes buffered from begin_ on (count <= kWindow); false when the source
    // ends first.
    bool fill(size_t count) {
        if (end_ - begin_ >= count) return true;
        if (begin_ > 0) {
            std::memmove(window_.data(), window_.data() + begin_, end_ - begin_);
            passed_ += begin_;
            end_ -= begin_;
            begin_ = 0;
        }
        size_t unread = size_ - (passed_ + end_);  // the source stands at passed_ + end_
        while (end_ < count && unread > 0) {
            const size_t got =
                source_.read(window_.data() + end_, std::min(window_.size() - end_, unread));
            if (got == 0) return false;
            end_ += got;
            unread -= got;
        }
        return end_ >= count;
    }

    model_source& source_;
    size_t size_;
    std::vector<char> window_;  // [begin_, end_) buffered and not yet read
    size_t begin_ = 0, end_ = 0;
    size_t passed_ = 0;  // model bytes before the window's start
    std::string why_;
};

// The model in memory: skipping costs nothing.
class memory_source : public model_source {
public:
    memory_source(const char* data, size_t size) : data_(data), size_(size) {}
    size_t read(char* buffer, size_t size) override {
        size = std::min(size, size_ - at_);
        std::memcpy(buffer, data_ + at_, size);
        at_ += size;
        return size;
    }
    size_t skip(size_t size) override {
        size = std::min(size, size_ - at_);
        at_ += size;
        return size;
    }

private:
    const char* data_;
    size_t size_;
    size_t at_ = 0;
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
    // nsubq follows the codes, after the quantizer's dim.
    int32_t subquantizers = 0;
    if (!in.peek(subquantizers, sizeof(int32_t), "quantizer")) return false;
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

size_t model_source::skip(size_t size) {
    char scratch[4096];
    size_t done = 0;
    while (done < size) {
        const size_t got = read(scratch, std::min(sizeof scratch, size - done));
        if (got == 0) break;
        done += got;
    }
    return done;
}

bool check_model(const char* data, size_t size, std::string& why) {
    memory_source source(data, size);
    return check_model(source, size, why);
}

bool check_model(model_source& source, size_t size, std::string& why) {
    reader in(source, size);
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
    if (prune_size < -1) return refuse("prune index size");
    std::vector<int32_t> pruned_rows;
    if (prune_size > 0) {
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
            if (row < 0 || int64_t(nwords) + row >= input.rows) return refuse("prune index row");
        }
        if (input.rows < nwords) return refuse("input matrix rows");
    } else if (input.rows < int64_t(nwords) + args.bucket) {
        return refuse("input matrix rows");
    }

    uint8_t quant_output = 0;
    if (!in.take(quant_output, "output kind")) return failed();
    if (quant_output > 1) return refuse("output kind");
    matrix_shape output;
    if (quant_input && quant_output ? !check_quant_matrix(in, args.dim, output)
                                    : !check_dense_matrix(in, args.dim, output)) {
        return failed();
    }
    if (output.rows != (supervised ? nlabels : nwords)) return refuse("output matrix rows");
    if (in.left() != 0) {
        why = "trailing bytes after the model";
        return false;
    }
    return true;
}

}  // namespace brannel

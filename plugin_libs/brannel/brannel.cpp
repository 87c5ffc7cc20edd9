// brannel.dll: the fastText plug-in of the vexa package, built on libfasttext. It speaks plug-in
// interface 2.1 and offers the version-1 entry points beside it, for loaders that know no version.
//
// Statuses: 0 success; 1 bad arguments; 2 model refused; 3 the model failed on the input (for
// example label prediction asked of a model that was not trained supervised).
#include <fasttext/fasttext.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <istream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "model_check.h"
#include "plugins/plugin_abi.h"

namespace {

using orlith::plugin_abi::ft_label_row;
using orlith::plugin_abi::ft_label_rows;
using orlith::plugin_abi::ft_label_score;
using orlith::plugin_abi::ft_label_table;
using orlith::plugin_abi::ft_model_stream;
using orlith::plugin_abi::ft_new_config;
using orlith::plugin_abi::ft_new_config_v2;
using orlith::plugin_abi::ft_text;

constexpr int32_t kBadArguments = 1;
constexpr int32_t kModelRefused = 2;
constexpr int32_t kModelFailed = 3;

// Reads the model bytes where they are: the plain model never goes to disk or into a copy.
class memory_buffer : public std::streambuf {
public:
    // The stream only borrows the bytes, so they must outlive it. Just the get area is set, so
    // reading past size falls through to the default underflow, which reports end of file. The
    // const_cast is there because setg takes char*; nothing here writes through it.
    memory_buffer(const char* data, size_t size) {
        char* start = const_cast<char*>(data);
        setg(start, start, start + size);
    }
};

constexpr size_t kStreamPiece = size_t(1) << 20;

// The plain model, when it was encrypted: nothing of it stays behind in freed memory.
void wipe(std::vector<char>& bytes) {
    volatile char* at = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) at[i] = 0;
}

bool read_stream(const ft_model_stream& stream, char* buffer, size_t size, size_t& got) {
    const int64_t n = stream.read(stream.source, buffer, int64_t(size));
    if (n < 0 || uint64_t(n) > size) return false;
    got = size_t(n);
    return true;
}

// The engine's stream as the model walk reads it.
class stream_source : public brannel::model_source {
public:
    explicit stream_source(const ft_model_stream& stream) : stream_(stream) {}
    size_t read(char* buffer, size_t size) override {
        size_t got = 0;
        return read_stream(stream_, buffer, size, got) ? got : 0;
    }
    // The matrices pass through in large pieces: each read of the stream is a call into the
    // engine and a read of the file.
    size_t skip(size_t size) override {
        std::vector<char> scratch(std::min(size, kStreamPiece));
        size_t done = 0;
        while (done < size) {
            const size_t got = read(scratch.data(), std::min(scratch.size(), size - done));
            if (got == 0) break;
            done += got;
        }
        wipe(scratch);
        return done;
    }

private:
    const ft_model_stream& stream_;
};

// The engine's stream as libfasttext parses it, a piece at a time. The walk has checked the
// model, so the parser never needs a byte past its end; if it asks for one all the same (the
// stream failed, or gave other bytes than the walk saw), the parse ends with an exception rather
// than on an end of file that libfasttext would read on past.
class stream_buffer : public std::streambuf {
public:
    explicit stream_buffer(const ft_model_stream& stream) : stream_(stream), piece_(kStreamPiece) {}
    ~stream_buffer() override { wipe(piece_); }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        size_t got = 0;
        if (!read_stream(stream_, piece_.data(), piece_.size(), got) || got == 0) {
            throw std::runtime_error("the model stream ended before the model");
        }
        setg(piece_.data(), piece_.data(), piece_.data() + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    const ft_model_stream& stream_;
    std::vector<char> piece_;
};

// One text followed by a line end: fastText tokenises a line up to and including its end, as
// `fasttext predict-prob` and `print-sentence-vectors` read them from a file.
class line_buffer : public std::streambuf {
public:
    // The text is not copied and must stay alive until its line has been read. Lowering the flag
    // lets the line end be supplied again for this text.
    void reset(const char* text) {
        char* start = const_cast<char*>(text);
        setg(start, start, start + std::strlen(text));
        line_end_given_ = false;
    }

protected:
    // Runs when the get area is used up. For "ab" the reader gets a, b, then the line end from
    // line_end_, then end of file; an empty text gives the line end at once. The flag stops a
    // second line end from following the first.
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (line_end_given_) return traits_type::eof();
        line_end_given_ = true;
        setg(line_end_, line_end_, line_end_ + 1);
        return traits_type::to_int_type(*gptr());
    }

private:
    char line_end_[1] = {'\n'};
    bool line_end_given_ = false;
};

// checkModel reads the header and records the format version that loadModel depends on.
class model_loader : public fasttext::FastText {
public:
    bool read_header(std::istream& in) { return checkModel(in); }
};

struct ft_model {
    model_loader fasttext;
    std::shared_ptr<const fasttext::Dictionary> dictionary;
    int32_t dim = 0;
    line_buffer line;
    std::istream stream{&line};
    std::vector<int32_t> words, labels;
    fasttext::Predictions predictions;
    std::unique_ptr<fasttext::Vector> sentence;
    std::vector<float> vectors;
    ft_label_rows rows;  // version 1's output
    // Version 2's output: every text's pairs one after the other, and a view of each text's run.
    std::vector<ft_label_score> scores;
    // The model's labels (when asked for), and the forms of version 2 that point into them.
    std::vector<std::string> labels_kept;
    std::vector<ft_text> label_texts;
    std::vector<ft_label_row> row_views;
    ft_label_table table{};

    // Reading the previous text can leave end-of-file or fail bits on the shared stream; clear()
    // removes them so that the next text can be read.
    void start_text(const char* text) {
        line.reset(text);
        stream.clear();
    }
};

// Returns the text array, or null for arguments the callers answer with kBadArguments. Each
// pointer is checked up front, so the loops over the batch need no null test of their own.
const char* const* texts_of(void* const* inputs, int32_t input_count, int32_t batch) {
    if (!inputs || input_count != 1 || batch < 0) return nullptr;
    const auto* texts = static_cast<const char* const*>(inputs[0]);
    if (!texts && batch > 0) return nullptr;
    for (int32_t i = 0; i < batch; ++i) {
        if (!texts[i]) return nullptr;
    }
    return texts;
}

}  // namespace

#define BRANNEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Parses a checked model from in, keeping its labels when dump_label asks for them; null with
// why on failure.
std::unique_ptr<ft_model> load_checked(std::istream& in, int32_t dump_label, int32_t debug,
                                       std::string& why) {
    try {
        auto model = std::make_unique<ft_model>();
        if (!model->fasttext.read_header(in)) throw std::invalid_argument("bad header");
        model->fasttext.loadModel(in);
        model->dictionary = model->fasttext.getDictionary();
        model->dim = model->fasttext.getDimension();
        model->sentence = std::make_unique<fasttext::Vector>(model->dim);
        if (dump_label) {
            const int32_t count = model->dictionary->nlabels();
            model->labels_kept.reserve(size_t(count));
            for (int32_t i = 0; i < count; ++i) {
                model->labels_kept.push_back(model->dictionary->getLabel(i));
            }
        }
        if (debug) {
            std::printf("brannel: model dim %d, %d words, %d labels\n", model->dim,
                        model->dictionary->nwords(), model->dictionary->nlabels());
        }
        return model;
    } catch (const std::exception& error) {
        why = error.what();
        return nullptr;
    }
}

// Hands a loaded model to a version-1 caller: its labels go into the caller's list.
int32_t give_v1(std::unique_ptr<ft_model> model, ft_new_config* config, void** handle) {
    config->vector_dim = model->dim;
    if (config->labels) *config->labels = model->labels_kept;
    *handle = model.release();
    return 0;
}

// Hands a loaded model to a version-2 caller: its labels stay ours, pointed to.
int32_t give_v2(std::unique_ptr<ft_model> model, ft_new_config_v2* config, void** handle) {
    config->vector_dim = model->dim;
    model->label_texts.clear();
    for (const std::string& label : model->labels_kept) {
        model->label_texts.push_back({label.data(), int32_t(label.size()), 0});
    }
    config->labels = {model->label_texts.data(), int32_t(model->label_texts.size()), 0};
    *handle = model.release();
    return 0;
}

int32_t refused(const std::string& why) {
    std::fprintf(stderr, "brannel: model refused: %s\n", why.c_str());
    return kModelRefused;
}

}  // namespace

namespace {

// The model from bytes: checked, then parsed where it lies.
std::unique_ptr<ft_model> load_bytes(const char* data, size_t size, int32_t dump_label,
                                     int32_t debug, std::string& why) {
    if (!data || size == 0) {
        why = "no model bytes";
        return nullptr;
    }
    if (!brannel::check_model(data, size, why)) return nullptr;
    memory_buffer bytes(data, size);
    std::istream in(&bytes);
    return load_checked(in, dump_label, debug, why);
}

// The model walked twice from the engine's stream: checked first, then parsed. Memory stays
// what libfasttext builds plus a piece of the stream.
std::unique_ptr<ft_model> load_stream(const ft_model_stream& stream, int32_t dump_label,
                                      int32_t debug, std::string& why) {
    if (stream.size <= 0) {
        why = "no model bytes";
        return nullptr;
    }
    try {
        stream_source source(stream);
        if (!brannel::check_model(source, size_t(stream.size), why)) return nullptr;
    } catch (const std::exception& error) {
        why = error.what();
        return nullptr;
    }
    if (stream.rewind(stream.source) != 0) {
        why = "the model stream cannot start over";
        return nullptr;
    }
    stream_buffer bytes(stream);
    std::istream in(&bytes);
    // A failure of the stream surfaces from the parse as an exception, never as an end of file.
    in.exceptions(std::ios::badbit);
    return load_checked(in, dump_label, debug, why);
}

bool usable(const ft_model_stream* stream) { return stream && stream->read && stream->rewind; }

}  // namespace

BRANNEL_EXPORT void ft_interface_version(int32_t* major, int32_t* minor) {
    if (major) *major = orlith::plugin_abi::kInterfaceMajor;
    if (minor) *minor = orlith::plugin_abi::kInterfaceMinor;
}

BRANNEL_EXPORT int32_t ft_new(ft_new_config* config, void** handle) {
    if (!config || !handle) return kBadArguments;
    *handle = nullptr;
    const size_t size = config->model_size > 0 ? size_t(config->model_size) : 0;
    std::string why;
    auto model = load_bytes(config->model, size, config->dump_label, config->debug, why);
    return model ? give_v1(std::move(model), config, handle) : refused(why);
}

BRANNEL_EXPORT int32_t ft_new_stream(ft_new_config* config, const ft_model_stream* stream,
                                     void** handle) {
    if (!config || !handle || !usable(stream)) return kBadArguments;
    *handle = nullptr;
    std::string why;
    auto model = load_stream(*stream, config->dump_label, config->debug, why);
    return model ? give_v1(std::move(model), config, handle) : refused(why);
}

BRANNEL_EXPORT int32_t ft_new_v2(ft_new_config_v2* config, void** handle) {
    if (!config || !handle || (config->stream && !usable(config->stream))) return kBadArguments;
    *handle = nullptr;
    config->labels = {nullptr, 0, 0};
    std::string why;
    auto model =
        config->stream
            ? load_stream(*config->stream, config->dump_label, config->debug, why)
            : load_bytes(config->model, config->model_size > 0 ? size_t(config->model_size) : 0,
                         config->dump_label, config->debug, why);
    return model ? give_v2(std::move(model), config, handle) : refused(why);
}

BRANNEL_EXPORT void ft_destroy(void* handle) { delete static_cast<ft_model*>(handle); }

BRANNEL_EXPORT int32_t ft_process(void* handle, void* const* inputs, int32_t input_count,
                                  int32_t batch, void** outputs, int32_t* output_sizes) {
    auto* model = static_cast<ft_model*>(handle);
    const char* const* texts = texts_of(inputs, input_count, batch);
    if (!model || !texts || !outputs || !output_sizes) return kBadArguments;
    // Computed in size_t and checked before anything is allocated, because the size is reported as
    // int32_t. A batch of 5 with dim 100 gives 5 * 100 * 4 = 2000 bytes.
    const size_t bytes = size_t(batch) * size_t(model->dim) * sizeof(float);
    if (bytes > size_t(std::numeric_limits<int32_t>::max())) return kBadArguments;
    try {
        // Resizing may move the storage, so a pointer from an earlier ft_process call is no longer
        // valid.
        model->vectors.resize(size_t(batch) * size_t(model->dim));
        float* row = model->vectors.data();
        for (int32_t i = 0; i < batch; ++i, row += model->dim) {
            model->start_text(texts[i]);
            model->fasttext.getSentenceVector(model->stream, *model->sentence);
            std::memcpy(row, model->sentence->data(), size_t(model->dim) * sizeof(float));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brannel: ft_process: %s\n", error.what());
        return kModelFailed;
    }
    // The call does not say how many outputs the stage has: the one it is sure of is the first.
    outputs[0] = model->vectors.data();
    output_sizes[0] = int32_t(bytes);
    return 0;
}

namespace {

// Calls take(text index, predictions) with the best k labels of each text, in order.
template <typename Take>
int32_t predict_labels(ft_model* model, const char* const* texts, int32_t batch, int32_t k,
                       int32_t threshold, Take take) {
    try {
        for (int32_t i = 0; i < batch; ++i) {
            model->start_text(texts[i]);
            model->dictionary->getLine(model->stream, model->words, model->labels);
            model->predictions.clear();
            model->fasttext.predict(k, model->words, model->predictions, float(threshold));
            take(size_t(i), model->predictions);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brannel: ft_process_label: %s\n", error.what());
        return kModelFailed;
    }
    return 0;
}

// fastText keeps log-probabilities; the scores are probabilities.
ft_label_score score_of(const std::pair<fasttext::real, int32_t>& prediction) {
    return ft_label_score{std::exp(prediction.first), prediction.second};
}

// Buffers the engine may ask back: a batch's worth beyond this is freed once the engine has the
// results, so a single large batch does not stay resident for the life of the model. Below it
// the buffers stay, and calls of ordinary batches allocate nothing.
constexpr size_t kKeptWorkspaceBytes = size_t(4) << 20;

template <typename T>
void release_if_large(std::vector<T>& buffer) {
    if (buffer.capacity() * sizeof(T) > kKeptWorkspaceBytes) std::vector<T>().swap(buffer);
}

}  // namespace

BRANNEL_EXPORT int32_t ft_process_label(void* handle, void* const* inputs, int32_t input_count,
                                        int32_t batch, void** outputs, int32_t k,
                                        int32_t threshold) {
    auto* model = static_cast<ft_model*>(handle);
    const char* const* texts = texts_of(inputs, input_count, batch);
    if (!model || !texts || !outputs) return kBadArguments;
    model->rows.resize(size_t(batch));
    const int32_t status = predict_labels(
        model, texts, batch, k, threshold,
        [model](size_t text, const fasttext::Predictions& predictions) {
            auto& row = model->rows[text];
            row.resize(predictions.size());
            for (size_t p = 0; p < row.size(); ++p) row[p] = score_of(predictions[p]);
        });
    if (status != 0) return status;
    outputs[0] = &model->rows;
    return 0;
}

BRANNEL_EXPORT int32_t ft_process_label_v2(void* handle, void* const* inputs, int32_t input_count,
                                           int32_t batch, void** outputs, int32_t k,
                                           int32_t threshold) {
    auto* model = static_cast<ft_model*>(handle);
    const char* const* texts = texts_of(inputs, input_count, batch);
    if (!model || !texts || !outputs) return kBadArguments;
    // One buffer for all pairs rather than one per text: a large batch costs two allocations,
    // and hands its memory back whole when released. The views hold each text's count first and
    // get their addresses once the buffer has stopped growing.
    model->scores.clear();
    model->row_views.resize(size_t(batch));
    const int32_t status = predict_labels(
        model, texts, batch, k, threshold,
        [model](size_t text, const fasttext::Predictions& predictions) {
            for (const auto& prediction : predictions) model->scores.push_back(score_of(prediction));
            model->row_views[text] = {nullptr, int32_t(predictions.size()), 0};
        });
    if (status != 0) return status;
    const ft_label_score* at = model->scores.data();
    for (ft_label_row& row : model->row_views) {
        row.scores = at;
        at += row.count;
    }
    model->table = {model->row_views.data(), int32_t(model->row_views.size()), 0};
    outputs[0] = &model->table;
    return 0;
}

BRANNEL_EXPORT void ft_release_workspace(void* handle) {
    auto* model = static_cast<ft_model*>(handle);
    if (!model) return;
    release_if_large(model->vectors);
    release_if_large(model->scores);
    release_if_large(model->row_views);
    // Version 1's rows: the outer list and, counted with it, one small buffer per text.
    if (model->rows.capacity() * (sizeof(std::vector<ft_label_score>) + 2 * sizeof(ft_label_score)) >
        kKeptWorkspaceBytes) {
        ft_label_rows().swap(model->rows);
    }
    model->table = {nullptr, 0, 0};
}

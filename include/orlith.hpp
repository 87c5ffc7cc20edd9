/*
 * orlith for C++: the C interface (orlith.h) as objects, with exceptions. Header only, C++17.
 *
 *   orlith::Runtime runtime;                        // starts the interpreter
 *   orlith::Engine engine(config_text);             // the text sdk_new_cc takes
 *   std::vector<int64_t> ids = ..., mask = ...;
 *   auto outputs = engine.run(0, {{"input_ids", orlith::Tensor::view(ids.data(), {1, 8})},
 *                                 {"attention_mask", orlith::Tensor::view(mask.data(), {1, 8})}});
 *   const float* hidden = outputs.at("last_hidden_state").data<float>();
 *
 * Every failure throws orlith::Error, whose what() is the library's Error line that says why.
 * Inputs are views of the caller's memory, read during run(); results own their storage, sized
 * from the shapes the model really gave. An engine is used by the thread that made the Runtime,
 * as the C interface asks (orlith.h says how several threads hand the interpreter lock over).
 */
#ifndef ORLITH_HPP
#define ORLITH_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orlith.h"

namespace orlith {

/* A failure of the library or of a call made through this header. */
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& reason, int32_t status = ORLITH_FAILED)
        : std::runtime_error(reason), status_(status) {}
    /* The C status of the failed call (ORLITH_FAILED, ORLITH_INPUT_CAST, ...). */
    int32_t status() const noexcept { return status_; }

private:
    int32_t status_;
};

namespace detail {

/* The calling thread's last Error line; fallback when the library reported none. */
inline std::string last_error(const char* fallback) {
    char line[1024];
    const int64_t length = sdk_last_error_cc(line, sizeof line);
    if (length <= 0) return fallback;
    if (length < int64_t(sizeof line)) return std::string(line, size_t(length));
    std::string whole(size_t(length) + 1, '\0');
    const int64_t again = sdk_last_error_cc(&whole[0], int64_t(whole.size()));
    whole.resize(size_t(std::min(again, length)));
    return whole;
}

[[noreturn]] inline void fail(const char* fallback, int32_t status = ORLITH_FAILED) {
    throw Error(last_error(fallback), status);
}

/* Element widths of the type codes, 0 for a code no buffer carries. */
inline int64_t width_of(int32_t dtype) noexcept {
    switch (dtype) {
        case ORLITH_INT8:
        case ORLITH_UINT8:
        case ORLITH_BOOL:
            return 1;
        case ORLITH_INT16:
        case ORLITH_UINT16:
        case ORLITH_FLOAT16:
            return 2;
        case ORLITH_INT32:
        case ORLITH_UINT32:
        case ORLITH_LONG:
        case ORLITH_ULONG:
        case ORLITH_FLOAT:
            return 4;
        case ORLITH_INT64:
        case ORLITH_UINT64:
        case ORLITH_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

/* The type code of the elements T: a view of another type does not compile. */
template <class T>
constexpr int32_t code_of() {
    if constexpr (std::is_same_v<T, int8_t>)
        return ORLITH_INT8;
    else if constexpr (std::is_same_v<T, uint8_t>)
        return ORLITH_UINT8;
    else if constexpr (std::is_same_v<T, int16_t>)
        return ORLITH_INT16;
    else if constexpr (std::is_same_v<T, uint16_t>)
        return ORLITH_UINT16;
    else if constexpr (std::is_same_v<T, int32_t>)
        return ORLITH_INT32;
    else if constexpr (std::is_same_v<T, uint32_t>)
        return ORLITH_UINT32;
    else if constexpr (std::is_same_v<T, int64_t>)
        return ORLITH_INT64;
    else if constexpr (std::is_same_v<T, uint64_t>)
        return ORLITH_UINT64;
    else if constexpr (std::is_same_v<T, float>)
        return ORLITH_FLOAT;
    else if constexpr (std::is_same_v<T, double>)
        return ORLITH_DOUBLE;
    else if constexpr (std::is_same_v<T, bool>)
        return ORLITH_BOOL;
    else
        static_assert(sizeof(T) == 0, "no orlith type code for this element type");
}

/* Whether elements of type code dtype are read as T: its own code, the 32-bit LONG and ULONG
 * as int32_t and uint32_t, and FLOAT16 as its uint16_t bit pattern. */
template <class T>
bool reads_as(int32_t dtype) noexcept {
    const int32_t own = code_of<T>();
    return dtype == own || (own == ORLITH_INT32 && dtype == ORLITH_LONG) ||
           (own == ORLITH_UINT32 && dtype == ORLITH_ULONG) ||
           (own == ORLITH_UINT16 && dtype == ORLITH_FLOAT16);
}

/* Small arrays of C records on the stack, the heap only for stages of many tensors. */
template <class Record, size_t kOnStack = 8>
class records {
public:
    /* Not cleared: every record used is written whole first. */
    explicit records(size_t count) : count_(count) {
        if (count > kOnStack) heap_.reset(new Record[count]);
    }
    Record* data() noexcept { return heap_ ? heap_.get() : stack_; }
    Record& operator[](size_t i) noexcept { return data()[i]; }
    size_t size() const noexcept { return count_; }

private:
    size_t count_;
    Record stack_[kOnStack];
    std::unique_ptr<Record[]> heap_;
};

}  // namespace detail

/* One tensor of a stage, as the configuration describes it. */
struct Node {
    std::string name;
    int32_t dtype = ORLITH_INT64; /* enum orlith_data_type */
    std::vector<int64_t> shape;   /* -1 for a free dimension; empty for a scalar or no shape */
    bool has_shape = false;       /* false when the configuration gives no shape */
};

/* A tensor: a view of someone else's elements (an input), or elements of its own (a result). */
class Tensor {
public:
    Tensor() = default;

    /* A view of count(shape) elements at data, read while it is used; nothing is copied. At
     * most ORLITH_MAX_RANK dimensions (Error otherwise). */
    template <class T>
    static Tensor view(const T* data, std::vector<int64_t> shape) {
        return view(data, detail::code_of<T>(), std::move(shape));
    }
    /* The same for elements given by their type code (FLOAT16 bit patterns, say). */
    static Tensor view(const void* data, int32_t dtype, std::vector<int64_t> shape) {
        Tensor tensor;
        tensor.data_ = const_cast<void*>(data);
        tensor.dtype_ = dtype;
        tensor.set_shape(shape.data(), shape.size());
        tensor.bytes_ = tensor.count() * detail::width_of(dtype);
        return tensor;
    }

    Tensor(const Tensor& other) { *this = other; }
    Tensor& operator=(const Tensor& other) {
        if (this == &other) return *this;
        dtype_ = other.dtype_;
        rank_ = other.rank_;
        std::copy_n(other.dims_, ORLITH_MAX_RANK, dims_);
        if (other.owned_) {
            allocate(other.bytes_);
            if (other.bytes_) std::memcpy(data_, other.data_, size_t(other.bytes_));
        } else {
            storage_.reset();
            owned_ = false;
            data_ = other.data_;
            bytes_ = other.bytes_;
        }
        return *this;
    }
    /* A moved-from tensor is empty. */
    Tensor(Tensor&& other) noexcept { *this = std::move(other); }
    Tensor& operator=(Tensor&& other) noexcept {
        if (this == &other) return *this;
        bytes_ = std::exchange(other.bytes_, 0);
        dtype_ = std::exchange(other.dtype_, 0);
        rank_ = std::exchange(other.rank_, 0);
        std::copy_n(other.dims_, ORLITH_MAX_RANK, dims_);
        owned_ = std::exchange(other.owned_, false);
        storage_ = std::move(other.storage_);
        if (other.data_ == other.inline_) {
            std::memcpy(inline_, other.inline_, size_t(bytes_));
            data_ = inline_;
            other.data_ = nullptr;
        } else {
            data_ = std::exchange(other.data_, nullptr);
        }
        return *this;
    }

    /* The elements as T; Error when T is not the tensor's element type. */
    template <class T>
    const T* data() const {
        if (!detail::reads_as<T>(dtype_)) {
            throw Error("the tensor holds elements of type " + std::to_string(dtype_) +
                        ", not of type " + std::to_string(detail::code_of<T>()));
        }
        return static_cast<const T*>(data_);
    }
    template <class T>
    T* data() {
        return const_cast<T*>(static_cast<const Tensor&>(*this).data<T>());
    }
    const void* raw() const noexcept { return data_; }
    int64_t bytes() const noexcept { return bytes_; }
    int32_t dtype() const noexcept { return dtype_; }
    /* The dimensions (a copy: they are kept inline, so a result needs no allocation for them). */
    std::vector<int64_t> shape() const { return std::vector<int64_t>(dims_, dims_ + rank_); }
    int32_t rank() const noexcept { return rank_; }
    /* Dimension d, 0 <= d < rank(). */
    int64_t dim(size_t d) const noexcept { return dims_[d]; }
    /* The number of elements: the product of the dimensions, 1 for a scalar. */
    int64_t count() const noexcept {
        int64_t elements = 1;
        for (int32_t d = 0; d < rank_; ++d) elements *= dims_[d];
        return elements;
    }
    /* True for a tensor that owns its elements (a result). */
    bool owns_data() const noexcept { return owned_; }

private:
    friend class Engine;

    void* data_ = nullptr;
    int64_t bytes_ = 0;
    int32_t dtype_ = 0;
    int32_t rank_ = 0;
    int64_t dims_[ORLITH_MAX_RANK] = {};
    bool owned_ = false;
    // A small result's elements live in the tensor itself: a result of a tiny model otherwise
    // pays a heap block of its own besides its map node.
    static constexpr int64_t kInlineBytes = 64;
    alignas(16) unsigned char inline_[kInlineBytes];
    std::unique_ptr<unsigned char[]> storage_;

    // The room for a result of bytes bytes, uninitialised: the library writes all of it.
    void* allocate(int64_t bytes) {
        if (bytes <= kInlineBytes) {
            storage_.reset();
            data_ = inline_;
        } else {
            storage_.reset(new unsigned char[size_t(bytes)]);
            data_ = storage_.get();
        }
        owned_ = true;
        bytes_ = bytes;
        return data_;
    }
    void describe(const orlith_tensor& result) {
        dtype_ = result.dtype;
        set_shape(result.shape, size_t(result.rank));
    }
    void set_shape(const int64_t* dims, size_t rank) {
        if (rank > ORLITH_MAX_RANK) {
            throw Error("a tensor of " + std::to_string(rank) +
                        " dimensions: the library takes at "
                        "most " +
                        std::to_string(ORLITH_MAX_RANK));
        }
        rank_ = int32_t(rank);
        std::copy_n(dims, rank, dims_);
    }
    orlith_tensor as_input() const noexcept {
        orlith_tensor given{};
        given.data = data_;
        given.bytes = bytes_;
        given.dtype = dtype_;
        given.rank = rank_;
        std::copy_n(dims_, ORLITH_MAX_RANK, given.shape);
        return given;
    }
};

/* The interpreter, for the life of the process's orlith use: the first Runtime starts it, the
 * last one to go ends it. After that it cannot start again (orlith.h, "Lifetime"). */
class Runtime {
public:
    Runtime() {
        if (users() == 0 && sdk_init_cc() != 0) detail::fail("the interpreter cannot be started");
        ++users();
    }
    ~Runtime() {
        if (--users() == 0) sdk_uninit_cc();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

private:
    static int& users() {
        static int count = 0;
        return count;
    }
};

/* An engine: made from a configuration text, deleted with the object. Move-only. */
class Engine {
public:
    /* config: the UTF-8 text of the configuration dictionary, as sdk_new_cc takes it. */
    explicit Engine(const std::string& config) : handle_(sdk_new_cc(config.c_str())) {
        if (handle_ <= 0) {
            handle_ = 0;
            detail::fail("no engine was made from the configuration");
        }
        try {
            const int32_t count = sdk_stage_count_cc(handle_);
            if (count < 0) detail::fail("the engine's stages are unknown");
            stages_.resize(size_t(count));
            for (int32_t stage = 0; stage < count; ++stage) {
                stage_nodes& nodes = stages_[size_t(stage)];
                nodes.inputs = read_nodes(stage, 0);
                nodes.outputs = read_nodes(stage, 1);
                nodes.inputs_by_name.resize(nodes.inputs.size());
                for (size_t i = 0; i < nodes.inputs.size(); ++i) nodes.inputs_by_name[i] = i;
                std::stable_sort(nodes.inputs_by_name.begin(), nodes.inputs_by_name.end(),
                                 [&nodes](size_t a, size_t b) {
                                     return nodes.inputs[a].name < nodes.inputs[b].name;
                                 });
            }
        } catch (...) {
            sdk_delete_cc(handle_);
            throw;
        }
    }
    ~Engine() {
        if (handle_) sdk_delete_cc(handle_);
    }
    Engine(Engine&& other) noexcept
        : handle_(std::exchange(other.handle_, 0)), stages_(std::move(other.stages_)) {}
    Engine& operator=(Engine&& other) noexcept {
        if (this != &other) {
            if (handle_) sdk_delete_cc(handle_);
            handle_ = std::exchange(other.handle_, 0);
            stages_ = std::move(other.stages_);
        }
        return *this;
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    /* The handle the C functions take; 0 once moved from. */
    int64_t handle() const noexcept { return handle_; }
    int32_t stage_count() const noexcept { return int32_t(stages_.size()); }
    /* A stage's input and output nodes, in configured order. */
    const std::vector<Node>& inputs(int32_t stage = 0) const { return stage_at(stage).inputs; }
    const std::vector<Node>& outputs(int32_t stage = 0) const { return stage_at(stage).outputs; }

    /* Runs a stage on its inputs by node name; returns its outputs by node name. Every input
     * of the stage must be given, and no other name. */
    std::map<std::string, Tensor> run(int32_t stage, const std::map<std::string, Tensor>& inputs) {
        const stage_nodes& nodes = stage_at(stage);
        const size_t n = nodes.inputs.size();
        if (inputs.size() != n) throw Error(names_refused(stage, nodes, inputs));
        detail::records<orlith_tensor> given(n);
        auto named_input = inputs.begin();
        for (size_t k = 0; k < n; ++k, ++named_input) {
            const size_t i = nodes.inputs_by_name[k];
            if (named_input->first != nodes.inputs[i].name) {
                throw Error(names_refused(stage, nodes, inputs));
            }
            given[i] = named_input->second.as_input();
        }
        // The results are made in place, in the map's own nodes.
        std::map<std::string, Tensor> named;
        detail::records<Tensor*> results(nodes.outputs.size());
        for (size_t i = 0; i < results.size(); ++i) {
            results[i] = &named.try_emplace(named.end(), nodes.outputs[i].name)->second;
        }
        call(stage, given, results);
        return named;
    }

    /* Runs a stage on its inputs in configured order; returns its outputs in configured order. */
    std::vector<Tensor> run(int32_t stage, const std::vector<Tensor>& inputs) {
        const stage_nodes& nodes = stage_at(stage);
        if (inputs.size() != nodes.inputs.size()) {
            throw Error("stage " + std::to_string(stage) + " takes " +
                        std::to_string(nodes.inputs.size()) + " inputs, " +
                        std::to_string(inputs.size()) + " given");
        }
        detail::records<orlith_tensor> given(inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) given[i] = inputs[i].as_input();
        std::vector<Tensor> outputs(nodes.outputs.size());
        detail::records<Tensor*> results(outputs.size());
        for (size_t i = 0; i < outputs.size(); ++i) results[i] = &outputs[i];
        call(stage, given, results);
        return outputs;
    }
    /* run(stage, {a, b}): without it a braced pair of tensors would also read as a std::map's
     * iterator range. */
    std::vector<Tensor> run(int32_t stage, std::initializer_list<Tensor> inputs) {
        return run(stage, std::vector<Tensor>(inputs));
    }

private:
    struct stage_nodes {
        std::vector<Node> inputs;
        std::vector<Node> outputs;
        // The inputs' indexes in the order of their names, as a std::map of them iterates: a
        // call walks its map and the stage's names side by side, one comparison per input.
        std::vector<size_t> inputs_by_name;
    };

    int64_t handle_ = 0;
    std::vector<stage_nodes> stages_;

    std::vector<Node> read_nodes(int32_t stage, int32_t outputs) const {
        const int32_t count = sdk_stage_nodes_cc(handle_, stage, outputs, nullptr, 0);
        if (count < 0) detail::fail("the stage's nodes are unknown");
        std::vector<orlith_node> records(static_cast<size_t>(count));
        if (count && sdk_stage_nodes_cc(handle_, stage, outputs, records.data(), count) != count) {
            detail::fail("the stage's nodes are unknown");
        }
        std::vector<Node> nodes(records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            nodes[i].name = records[i].name;
            nodes[i].dtype = records[i].dtype;
            nodes[i].has_shape = records[i].rank >= 0;
            if (records[i].rank > 0) {
                nodes[i].shape.assign(records[i].shape, records[i].shape + records[i].rank);
            }
        }
        return nodes;
    }

    const stage_nodes& stage_at(int32_t stage) const {
        if (!handle_) throw Error("the engine was moved from");
        if (stage < 0 || size_t(stage) >= stages_.size()) {
            throw Error("bad stage " + std::to_string(stage) + " , the engine has " +
                        std::to_string(stages_.size()) + " stages");
        }
        return stages_[size_t(stage)];
    }

    // Each result gets the room of its own size, given by the library once it measured them.
    static void* allocate(void* context, int32_t index, int64_t bytes) noexcept {
        try {
            return static_cast<Tensor* const*>(context)[index]->allocate(bytes);
        } catch (...) {
            return nullptr;  // the call fails with the library's Error line
        }
    }

    void call(int32_t stage, detail::records<orlith_tensor>& given,
              detail::records<Tensor*>& results) {
        detail::records<orlith_tensor> described(results.size());
        const int32_t status = sdk_process_tensors_alloc_cc(
            handle_, stage, given.data(), int32_t(given.size()), described.data(),
            int32_t(described.size()), &Engine::allocate, results.data());
        if (status != ORLITH_OK) detail::fail("the stage failed", status);
        for (size_t i = 0; i < results.size(); ++i) results[i]->describe(described[i]);
    }

    // "stage 0 misses its inputs 'b'; its inputs are 'a', 'b'", and the names given beyond them.
    static std::string names_refused(int32_t stage, const stage_nodes& nodes,
                                     const std::map<std::string, Tensor>& inputs) {
        auto quoted = [](const std::vector<std::string>& names) {
            std::string text;
            for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
            return text;
        };
        std::vector<std::string> missing, unknown, all;
        for (const Node& node : nodes.inputs) {
            all.push_back(node.name);
            if (!inputs.count(node.name)) missing.push_back(node.name);
        }
        for (const auto& given : inputs) {
            if (std::find(all.begin(), all.end(), given.first) == all.end()) {
                unknown.push_back(given.first);
            }
        }
        std::string reason = "stage " + std::to_string(stage);
        if (!missing.empty()) reason += " misses its inputs " + quoted(missing);
        if (!missing.empty() && !unknown.empty()) reason += " and";
        if (!unknown.empty()) reason += " has no inputs named " + quoted(unknown);
        return reason + "; its inputs are " + quoted(all);
    }
};

}  // namespace orlith

#endif /* ORLITH_HPP */

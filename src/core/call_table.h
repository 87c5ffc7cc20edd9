// Per-call tables: stages have few nodes, so their tables live on the stack; larger ones on the
// heap. A call on a tiny model is otherwise a good part heap allocations.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace orlith {

template <class T>
class call_table {
public:
    explicit call_table(size_t count) : size_(count) {
        if (count > kInline) {
            heap_.reset(new (std::nothrow) T[count]());
            data_ = heap_.get();
        }
    }
    call_table(const call_table&) = delete;
    call_table& operator=(const call_table&) = delete;
    bool ok() const { return data_ != nullptr; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* data() { return size_ ? data_ : nullptr; }
    size_t size() const { return size_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }

private:
    static constexpr size_t kInline = 8;
    size_t size_;
    T inline_[kInline] = {};
    std::unique_ptr<T[]> heap_;
    T* data_ = inline_;
};

}  // namespace orlith

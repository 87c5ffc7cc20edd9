// Per-call tables: stages have few nodes, so their tables live on the stack; larger ones on the
// heap. A call on a tiny model is otherwise a good part heap allocations.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace orlith {

template <class T>
class call_table {
public:
    // count value-initialised elements (zeros, null objects). Tables of small trivial elements
    // are cleared whole, one fixed-size clear of the inline room; other elements are made one by
    // one, only count of them, as making and destroying all of the room (or a loop bounded by a
    // member) was a good part of a tiny call's work.
    explicit call_table(size_t count) : size_(count) {
        if (count > kInline) {
            heap_.reset(new (std::nothrow) T[count]());
            data_ = heap_.get();
            return;
        }
        data_ = reinterpret_cast<T*>(inline_);
        if constexpr (kClearedWhole) {
            std::memset(inline_, 0, sizeof inline_);
        } else {
            for (size_t i = 0; i < count; ++i) new (data_ + i) T();
            made_ = count;
        }
    }
    ~call_table() {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (size_t i = made_; i > 0; --i) data_[i - 1].~T();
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
    static constexpr bool kClearedWhole = std::is_trivial_v<T> && sizeof(T) * kInline <= 64;
    size_t size_;
    size_t made_ = 0;  // elements made in the inline room
    alignas(T) unsigned char inline_[kInline * sizeof(T)];
    std::unique_ptr<T[]> heap_;
    T* data_ = nullptr;
};

}  // namespace orlith

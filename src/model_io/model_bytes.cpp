#include "model_io/model_bytes.h"

#include <cstring>

#include "common/memory_advice.h"
#include "common/py_ref.h"
#include "common/secure_wipe.h"

namespace orlith {

namespace py = pybind11;

namespace {

// Below this a bytes object may come from the interpreter's small-object allocator, whose resize
// moves it and frees the old block unwiped; such models are copied and the original wiped.
constexpr size_t kResizeInPlaceFrom = size_t(1) << 16;

}  // namespace

model_bytes& model_bytes::operator=(model_bytes&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::move(other.bytes_);
        decrypted_ = other.decrypted_;
    }
    return *this;
}

void model_bytes::release() {
    if (bytes_ && decrypted_ && Py_REFCNT(bytes_.ptr()) == 1) {
        secure_wipe(PyBytes_AS_STRING(bytes_.ptr()), size_t(PyBytes_GET_SIZE(bytes_.ptr())));
    }
    bytes_ = py::object();
    decrypted_ = false;
}

model_bytes read_model_bytes(const std::string& path, const C_aes_info& ase,
                             const model_messages& messages) {
    model_bytes model;
    const int64_t plain = read_model(
        path, ase,
        [&model, &ase](size_t length) {
            model.bytes_ = steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(length)));
            if (!model.bytes_) throw py::error_already_set();
            model.decrypted_ = ase.use != 0;
            advise_huge_pages(PyBytes_AS_STRING(model.bytes_.ptr()), length);
            return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(model.bytes_.ptr()));
        },
        messages);
    if (plain < 0) {
        model.release();
        return model;
    }
    const size_t have = size_t(PyBytes_GET_SIZE(model.bytes_.ptr()));
    if (size_t(plain) == have) return model;
    if (have < kResizeInPlaceFrom) {
        model_bytes shorter;
        shorter.bytes_ = steal(
            PyBytes_FromStringAndSize(PyBytes_AS_STRING(model.bytes_.ptr()), Py_ssize_t(plain)));
        if (!shorter.bytes_) throw py::error_already_set();
        shorter.decrypted_ = true;
        return shorter;  // model wipes the longer original on its way out
    }
    // The padding after the plain bytes is no secret; the allocator shrinks a block this large
    // where it lies. The resize replaces the reference it is given (by null when it fails).
    if (_PyBytes_Resize(&model.bytes_.ptr(), Py_ssize_t(plain)) != 0) throw py::error_already_set();
    return model;
}

}  // namespace orlith

/*
 * Gives Python the sealed model format in two forms: functions that seal or open a whole buffer,
 * and two classes that take a stream in pieces. Arguments are bound against the parameter lists,
 * and key and IV sizes are checked before raw pointers go to the format code. Input that fails to
 * open fills a sealed_failure, which refuse turns into a ValueError naming the model; a
 * std::logic_error from a streaming object becomes a ValueError too. A stream is sealed in the
 * order header, updates, finish, and opened with updates, then finish. Only the whole-buffer calls
 * release the interpreter lock here, and only for large input.
 */
#include "bindings/python/sealed_functions.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "bindings/python/checked_arguments.h"
#include "common/interpreter_lock.h"
#include "common/memory_advice.h"
#include "common/py_ref.h"
#include "common/secure_wipe.h"
#include "crypto/sealed_format.h"

namespace py = pybind11;

namespace orlith {
namespace {

// Buffers this large are sealed or opened with the interpreter lock released: the input is an
// immutable bytes object that we hold, the output is not shared yet.
constexpr size_t kReleaseLockFrom = 1 << 16;

// The pointer is borrowed: it is good only while the bytes object lives, so callers keep that
// object in a local for as long as they use it.
const uint8_t* bytes_of(const py::bytes& value) {
    return reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value.ptr()));
}

size_t size_of(const py::bytes& value) { return size_t(PyBytes_GET_SIZE(value.ptr())); }

// Must run before the key or IV pointer is passed on, as the sealing and opening calls take no
// length for either. Unlike sdk_aes_encode_decode, which returns a status, a wrong size raises
// here.
void check_key(const py::bytes& key, const py::bytes& iv) {
    if (size_of(key) != 16 || size_of(iv) != 16)
        throw py::value_error("key and iv must be 16 bytes each");
}

// Finds the exponent by comparing with each allowed power of two, so 65536 gives 16, while 65535,
// zero and negative sizes match nothing and reach the error. Comparing in int64_t lets the
// caller's value be tested before anything narrows it.
unsigned exponent_of(int64_t chunk_size) {
    for (unsigned e = kSealedSmallestExponent; e <= kSealedLargestExponent; ++e) {
        if (chunk_size == int64_t(1) << e) return e;
    }
    throw py::value_error("chunk_size must be a power of two from " +
                          std::to_string(size_t(1) << kSealedSmallestExponent) + " to " +
                          std::to_string(size_t(1) << kSealedLargestExponent));
}

constexpr int64_t kDefaultChunkSize = int64_t(1) << kSealedDefaultExponent;
// The signature texts and doc strings spell the default out as text, which the compiler cannot
// compare with the constant. This stops the build if the default exponent moves away from 16, and
// those texts must then change along with it.
static_assert(kDefaultChunkSize == 65536, "the parameter lists below show the default chunk size");

// A name's position in the list is the index that the code passes to given.bytes, given.integer or
// given.text, so reordering the names means changing those calls too. The two counts agree with
// the signature: three parameters before the slash, three without a default.
const parameter_list kEncodeParameters = {
    "sealed_encode", "sealed_encode",
    "(data: bytes, key: bytes, iv: bytes, /, chunk_size: int = 65536) -> bytes",
    {"data", "key", "iv", "chunk_size"}, 3, 3};
const parameter_list kDecodeParameters = {
    "sealed_decode", "sealed_decode",
    "(data: bytes, key: bytes, iv: bytes, /, name: str = 'data') -> bytes",
    {"data", "key", "iv", "name"}, 3, 3};
const parameter_list kIsSealedParameters = {"is_sealed", "is_sealed", "(head: bytes, /) -> bool",
                                            {"head"}, 1, 1};
// The signature text shows self, but the list of names leaves it out, so index 0 is the key. No
// parameter is positional only here, and the first two are required.
const parameter_list kEncoderParameters = {
    "SealedEncoder", "__init__",
    "(self: orlith.SealedEncoder, key: bytes, iv: bytes, chunk_size: int = 65536) -> None",
    {"key", "iv", "chunk_size"}, 0, 2};
const parameter_list kDecoderParameters = {
    "SealedDecoder", "__init__",
    "(self: orlith.SealedDecoder, key: bytes, iv: bytes, name: str = 'data') -> None",
    {"key", "iv", "name"}, 0, 2};
const parameter_list kEncoderUpdateParameters = {
    "SealedEncoder.update", "update", "(self: orlith.SealedEncoder, data: bytes) -> bytes",
    {"data"}, 0, 1};
const parameter_list kDecoderUpdateParameters = {
    "SealedDecoder.update", "update", "(self: orlith.SealedDecoder, data: bytes) -> bytes",
    {"data"}, 0, 1};

// The failure as a ValueError carrying the Error line's text, without its line end.
[[noreturn]] void refuse(const sealed_failure& failure, const std::string& name) {
    // Exactly one character is removed, so this counts on message() ending its text with a single
    // line end.
    std::string text = failure.message(name);
    text.pop_back();
    throw py::value_error(text);
}

// Copies by pointer and size, so zero bytes inside the data do not cut it short.
py::bytes new_bytes(const std::string& value) { return py::bytes(value.data(), value.size()); }

// A string that held plain model bytes, wiped before it goes.
struct wiped_string {
    std::string text;
    // As a destructor this also runs when an exception leaves the scope, so a failed step's plain
    // bytes are wiped as well. The bytes object made for Python is a separate copy and keeps its
    // contents.
    ~wiped_string() {
        if (!text.empty()) secure_wipe(&text[0], text.size());
    }
};

py::bytes sealed_encode_bytes(const py::args& args, const py::kwargs& kwargs) {
    const bound_arguments given(kEncodeParameters, args, kwargs);
    const py::bytes data = given.bytes(0), key = given.bytes(1), iv = given.bytes(2);
    const int64_t chunk_size = given.integer(3, kDefaultChunkSize);
    check_key(key, iv);
    const unsigned exponent = exponent_of(chunk_size);
    // Declared outside the block so that the result outlives it: new_bytes creates a Python object
    // and needs the lock back.
    std::string sealed;
    {
        // While the lock is released, the locals data, key and iv hold the references that keep
        // the buffers alive, and the call only reads from them.
        interpreter_lock_released unlocked(size_of(data) >= kReleaseLockFrom);
        sealed =
            sealed_encode(bytes_of(data), size_of(data), bytes_of(key), bytes_of(iv), exponent);
    }
    return new_bytes(sealed);
}

py::bytes sealed_decode_bytes(const py::args& args, const py::kwargs& kwargs) {
    const bound_arguments given(kDecodeParameters, args, kwargs);
    const py::bytes data = given.bytes(0), key = given.bytes(1), iv = given.bytes(2);
    const std::string name = given.text(3, "data");
    check_key(key, iv);
    sealed_layout layout;
    sealed_failure failure;
    // The layout is read without the key and comes first because it gives the plain size for the
    // output buffer.
    if (!sealed_layout_of(bytes_of(data), size_of(data), layout, failure)) {
        // A broken layout can still be checked against the first chunk, and failure is passed
        // along so that the report can take that into account. The size test ensures there are
        // bytes after the header; for shorter input the unsigned subtraction would wrap to a huge
        // length.
        if (size_of(data) > kSealedHeaderSize)
            sealed_blame_first_chunk(bytes_of(key), bytes_of(iv), bytes_of(data),
                                     bytes_of(data) + kSealedHeaderSize,
                                     size_of(data) - kSealedHeaderSize, failure);
        refuse(failure, name);
    }
    // The plain bytes are written straight into the object to be returned, so no second plain copy
    // has to be made and wiped. It stays private to this call until sealed_open_buffer has
    // succeeded.
    py::bytes out =
        steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(layout.plain_size())));
    if (!out) throw py::error_already_set();
    auto* plain = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out.ptr()));
    advise_huge_pages(plain, layout.plain_size());
    bool opened;
    {
        // The block ends before the result is tested, so the lock is held again when refuse throws
        // and the unwinding drops the reference to out.
        interpreter_lock_released unlocked(size_of(data) >= kReleaseLockFrom);
        opened =
            sealed_open_buffer(layout, bytes_of(data), plain, bytes_of(key), bytes_of(iv), failure);
    }
    if (!opened) refuse(failure, name);  // the output was wiped
    return out;
}

bool is_sealed_bytes(const py::args& args, const py::kwargs& kwargs) {
    // Works without a key, so True says nothing about whether the rest of the file is whole or
    // would open.
    const py::bytes head = bound_arguments(kIsSealedParameters, args, kwargs).bytes(0);
    return is_sealed(bytes_of(head), size_of(head));
}

// The header is not part of what update returns: a caller who leaves out header() gets chunks
// without the start that a reader needs.
class sealed_encoder_object {
public:
    sealed_encoder_object(const py::args& args, const py::kwargs& kwargs) {
        const bound_arguments given(kEncoderParameters, args, kwargs);
        const py::bytes key = given.bytes(0), iv = given.bytes(1);
        const int64_t chunk_size = given.integer(2, kDefaultChunkSize);
        check_key(key, iv);
        // Both checks can throw, exponent_of while the argument is being evaluated, so a failed
        // construction leaves no object behind and a finished one has encoder_ set.
        encoder_ =
            std::make_unique<sealed_encoder>(bytes_of(key), bytes_of(iv), exponent_of(chunk_size));
    }
    py::bytes header() const { return new_bytes(encoder_->header()); }
    py::bytes update(const py::args& args, const py::kwargs& kwargs) {
        const py::bytes data = bound_arguments(kEncoderUpdateParameters, args, kwargs).bytes(0);
        return run([&] { return encoder_->update(bytes_of(data), size_of(data)); });
    }
    py::bytes finish() {
        return run([&] { return encoder_->finish(); });
    }

private:
    // Runs one step and copies its result into a bytes object. The catch is needed for the
    // promised error type: left alone, pybind11 would report a plain std::logic_error as
    // RuntimeError, not ValueError. The lock is not released here, unlike in sealed_encode_bytes.
    template <typename Step>
    py::bytes run(Step step) {
        try {
            return new_bytes(step());
        } catch (const std::logic_error& error) {
            throw py::value_error(error.what());
        }
    }
    std::unique_ptr<sealed_encoder> encoder_;
};

// The name is kept for the life of the object because a failure can come from any later update or
// finish, and refuse puts it into the text.
class sealed_decoder_object {
public:
    sealed_decoder_object(const py::args& args, const py::kwargs& kwargs) {
        const bound_arguments given(kDecoderParameters, args, kwargs);
        const py::bytes key = given.bytes(0), iv = given.bytes(1);
        name_ = given.text(2, "data");
        check_key(key, iv);
        decoder_ = std::make_unique<sealed_decoder>(bytes_of(key), bytes_of(iv));
    }
    py::bytes update(const py::args& args, const py::kwargs& kwargs) {
        const py::bytes data = bound_arguments(kDecoderUpdateParameters, args, kwargs).bytes(0);
        return run([&](wiped_string& plain, sealed_failure& failure) {
            return decoder_->update(bytes_of(data), size_of(data), plain.text, failure);
        });
    }
    py::bytes finish() {
        return run([&](wiped_string& plain, sealed_failure& failure) {
            return decoder_->finish(plain.text, failure);
        });
    }

private:
    // A step reports in two ways: it returns false with failure filled, or throws
    // std::logic_error. In both cases the exception leaves before new_bytes, so plain bytes
    // gathered by a failing call never reach Python. On success the copy for Python is made first,
    // and plain is wiped after that, when the function's locals are destroyed.
    template <typename Step>
    py::bytes run(Step step) {
        wiped_string plain;
        sealed_failure failure;
        bool fine;
        try {
            fine = step(plain, failure);
        } catch (const std::logic_error& error) {
            throw py::value_error(error.what());
        }
        if (!fine) refuse(failure, name_);
        return new_bytes(plain.text);
    }
    std::string name_;
    std::unique_ptr<sealed_decoder> decoder_;
};

constexpr const char* kEncodeDoc = R"doc(Seals a buffer in the sealed model format.

data: the model's bytes; key, iv: 16 bytes each, as in the aes section; chunk_size: plain bytes
per chunk, a power of two from 64 to 16 MiB (default 64 KiB). Each call draws a fresh salt, so
two sealings of one model differ.

Returns the sealed bytes. Raises ValueError for a key, IV or chunk size out of range.)doc";

constexpr const char* kDecodeDoc = R"doc(Opens a buffer in the sealed model format.

data: the whole sealed file; key, iv: 16 bytes each; name: what the error text calls the model.
Every chunk is authenticated before anything is returned.

Returns the plain bytes. Raises ValueError("sealed model NAME failed authentication at chunk N")
for a wrong key, a damaged, cut, reordered or incomplete input or a changed header, or for a
format version this runtime does not read.)doc";

constexpr const char* kIsSealedDoc = R"doc(Tells whether bytes begin like a sealed model file.

head: the first bytes of a file (16 are enough).

Returns True when they begin with the sealed format's magic, else False.)doc";

constexpr const char* kEncoderDoc =
    R"doc(Seals a stream in pieces, with memory bounded by one chunk.

SealedEncoder(key, iv, chunk_size=65536): write header() first, then what every update(data)
returns, then what finish() returns. Raises ValueError as sealed_encode does, and for a call
after finish().)doc";

constexpr const char* kDecoderDoc =
    R"doc(Opens a sealed stream in pieces, with memory bounded by one chunk.

SealedDecoder(key, iv, name="data"): update(data) with the sealed bytes in pieces of any size
returns the plain bytes of the chunks authenticated so far; finish() once the input ends returns
the rest, after authenticating the last chunk as the last. Raises ValueError as sealed_decode
does, at the first chunk that fails (every later call raises it again).)doc";

}  // namespace

// Methods without arguments use pybind11's ordinary def, as there is nothing to bind; the others
// go through def_checked with their parameter lists.
void add_sealed_functions(py::module_& m) {
    // Plain Python classes to type checkers and stub tools: the binding layer's own metaclass
    // would add nothing here.
    const py::object plain_type = borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    py::class_<sealed_encoder_object> encoder(m, "SealedEncoder", py::metaclass(plain_type),
                                              kEncoderDoc);
    py::class_<sealed_decoder_object> decoder(m, "SealedDecoder", py::metaclass(plain_type),
                                              kDecoderDoc);
    encoder.def("header", &sealed_encoder_object::header, "Returns the header, written first.")
        .def("finish", &sealed_encoder_object::finish, "Returns the last chunk, sealed as last.");
    decoder.def("finish", &sealed_decoder_object::finish,
                "Returns the last chunk's plain bytes, authenticated as the last.");

    // Whatever takes a key or model bytes binds its own arguments (checked_arguments.h).
    def_checked(m, kEncodeParameters, kEncodeDoc, "sealed_encode", &sealed_encode_bytes);
    def_checked(m, kDecodeParameters, kDecodeDoc, "sealed_decode", &sealed_decode_bytes);
    def_checked(m, kIsSealedParameters, kIsSealedDoc, "is_sealed", &is_sealed_bytes);
    // Only the argument types are named here, not the class, so one value serves both classes. It
    // passes args and kwargs on unread, and each class's constructor binds them against its own
    // parameter list.
    const auto constructor = py::init<const py::args&, const py::kwargs&>();
    def_checked(encoder, kEncoderParameters, "", constructor);
    def_checked(encoder, kEncoderUpdateParameters, "Returns the sealed chunks that data completes.",
                "update", &sealed_encoder_object::update);
    def_checked(decoder, kDecoderParameters, "", constructor);
    def_checked(decoder, kDecoderUpdateParameters,
                "Returns the plain bytes of the chunks authenticated so far.", "update",
                &sealed_decoder_object::update);
}

}  // namespace orlith

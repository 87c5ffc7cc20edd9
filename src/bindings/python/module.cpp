// The Python extension module `orlith`.
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/python/checked_arguments.h"
#include "bindings/python/dtype_table.h"
#include "bindings/python/engine_functions.h"
#include "bindings/python/sealed_functions.h"
#include "common/interpreter_lock.h"
#include "common/log.h"
#include "common/memory_advice.h"
#include "common/py_ref.h"
#include "config/py_access.h"
#include "core/backend_table.h"
#include "core/engine_creation.h"
#include "core/engine_registry.h"
#include "core/interpreter.h"
#include "core/process_path.h"
#include "core/version.h"
#include "crypto/aes_codec.h"

namespace py = pybind11;

namespace orlith {
namespace {

// Handles arrive as any object with an integer value; floats and texts raise the conversion error.
int64_t handle_of(const py::object& value) { return as_int64(value); }

int32_t sdk_init() { return interpreter_start("vexa_py::sdk_init"); }

int32_t sdk_uninit() { return interpreter_finish("vexa_py::sdk_uninit"); }

// The configuration holds the aes section's key, and a request of sdk_aes_encode_decode its key
// and data: both bind their argument themselves.
const parameter_list kNewParameters = {"sdk_new", "sdk_new", "(config: dict, /) -> object",
                                       {"config"}, 1, 1};
const parameter_list kAesParameters = {"sdk_aes_encode_decode", "sdk_aes_encode_decode",
                                       "(request: dict, /) -> tuple", {"request"}, 1, 1};

// The temporary bound_arguments lives until the end of the full expression, so what it holds stays
// alive through create_engine. Taking args and kwargs, the function matches whatever call Python
// makes, which leaves reporting a wrong argument to the binder; pybind11's own TypeError for a
// mismatch would list the reprs of the arguments, the key among them.
py::object sdk_new(const py::args& args, const py::kwargs& kwargs) {
    return py::int_(create_engine(bound_arguments(kNewParameters, args, kwargs).dict(0)));
}

// Both failures return -1 and differ only in the log: handle 0, which sdk_new gives when it made
// no engine, fails silently, while another handle that delete_engine turns down also writes an
// Error line. A caller can thus pass on the result of a failed sdk_new without filling the log.
int32_t sdk_delete(const py::object& handle_object) {
    const int64_t handle = handle_of(handle_object);
    if (handle == 0) return -1;
    if (!delete_engine(handle)) {
        log_error("%s bad handle %lld\n", "vexa_py::sdk_delete", static_cast<long long>(handle));
        return -1;
    }
    return 0;
}

// Handle 0 and an unknown handle give an empty list, not an exception, and only the second is
// logged. An empty result therefore does not by itself tell a bad handle from an engine without
// labels.
py::list sdk_labels(const py::object& handle_object) {
    const int64_t handle = handle_of(handle_object);
    py::list labels;
    if (handle == 0) return labels;
    engine_ref engine = find_engine(handle);
    if (!engine) {
        log_error("%s bad handle %lld\n", "vexa_py::sdk_labels", static_cast<long long>(handle));
        return labels;
    }
    for (const std::string& label : engine->get_labels()) {
        // The explicit size keeps a label with an embedded zero byte whole. A null error mode
        // means strict decoding: a label that is not valid UTF-8 gives a null result with a
        // UnicodeDecodeError pending, which the check below throws on, so the caller gets no
        // partial list.
        py::object text =
            steal(PyUnicode_DecodeUTF8(label.data(), Py_ssize_t(label.size()), nullptr));
        if (!text) throw py::error_already_set();
        labels.append(text);
    }
    return labels;
}

py::list sdk_backends() {
    py::list backends;
    // The table is an array of pointers closed by a null pointer; the loop has no count and relies
    // on that last entry to stop.
    for (const backend_record* const* at = registered_backends(); *at; ++at) {
        const backend_record& backend = **at;
        py::list hosts;
        if (backend.hosts & python_host) hosts.append("python");
        // The hosts field is a set of flags, and buffer_hosts stands for C and Java together, so
        // they are listed both or not at all. A record with both kinds of flag gives ["python",
        // "c", "java"].
        if (backend.hosts & buffer_hosts) {
            hosts.append("c");
            hosts.append("java");
        }
        py::dict entry;
        entry["engine"] = backend.engine;
        entry["name"] = backend.name;
        entry["platform"] = backend.platform;
        entry["section"] = backend.section;
        entry["hosts"] = hosts;
        entry["texts"] = backend.texts;
        backends.append(entry);
    }
    return backends;
}

// Buffers this large are ciphered with the interpreter lock released: the input is an immutable
// bytes object that we hold, the output is not shared yet.
constexpr size_t kReleaseLockFrom = 1 << 16;

// Errors leave in two ways: a missing item or a wrong type raises, while a key or IV of the wrong
// size and data that does not decrypt return (-1, None). The output size must be known before the
// output is allocated, so each mode first works out its length and only then runs the cipher.
py::tuple sdk_aes_encode_decode(const py::args& args, const py::kwargs& kwargs) {
    const py::dict request = bound_arguments(kAesParameters, args, kwargs).dict(0);
    const int32_t mode = py::object(request["mode"]).cast<int32_t>();
    // Each py::bytes holds its own reference, so the buffers stay alive even if another thread
    // changes the dict while the lock is released. The conversion from py::object raises TypeError
    // for anything but bytes, which the unchecked PyBytes macros below depend on.
    py::bytes data{py::object(request["data"])};
    py::bytes key{py::object(request["key"])};
    py::bytes iv{py::object(request["iv"])};
    const py::none no_result;
    // The codec calls below get the key and IV as bare pointers without a length, so the sizes
    // have to be settled here.
    if (PyBytes_GET_SIZE(key.ptr()) != 16 || PyBytes_GET_SIZE(iv.ptr()) != 16) {
        log_error("%s key and iv size must 16!\n", "vexa_py::sdk_aes_encode_decode");
        return py::make_tuple(-1, no_result);
    }
    const auto* in = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.ptr()));
    const size_t length = size_t(PyBytes_GET_SIZE(data.ptr()));
    const auto* key_bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(key.ptr()));
    const auto* iv_bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(iv.ptr()));

    size_t out_length;
    if (mode == 0) {
        // Encryption always adds padding, by the rule in kAesDoc: 20 bytes have r = 4, get 12
        // bytes of value 12 and become 32; 32 bytes have r = 0, get a whole block and become 48.
        out_length = aes_padded_length(length);
    } else {
        // The padding that tells the plain length is itself encrypted, hence the key and IV here.
        // A negative result ends the call before any output is allocated.
        const int64_t plain = aes_decoded_length(in, length, key_bytes, iv_bytes);
        if (plain < 0) return py::make_tuple(-1, no_result);
        out_length = size_t(plain);
    }
    // A null source makes a bytes object with unset contents, which the cipher fills in place and
    // so saves a copy. Writing into a bytes object is allowed only while no other code can see it,
    // so it must not be handed out before the cipher has finished.
    py::object out = steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(out_length)));
    if (!out) throw py::error_already_set();
    auto* out_bytes = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out.ptr()));
    advise_huge_pages(out_bytes, out_length);
    // This may run without the interpreter lock, so it works on raw pointers and lengths alone and
    // must not touch a Python object.
    auto cipher = [&] {
        if (mode == 0) {
            page_prefaulter ahead(out_bytes, out_length);
            aes_encode_to(in, length, out_bytes, key_bytes, iv_bytes);
        } else {
            aes_decode_to(in, length, out_bytes, key_bytes, iv_bytes);
        }
    };
    {
        // The input length decides: 65535 bytes keep the lock, 65536 release it. The inner block
        // ends the release before the result tuple is built, which needs the lock again.
        interpreter_lock_released unlocked(length >= kReleaseLockFrom);
        cipher();
    }
    return py::make_tuple(0, out);
}

}  // namespace
}  // namespace orlith

// What help() and an IDE show. Parameters are positional only: the names are for reading.
constexpr const char* kInitDoc = R"doc(Starts the interpreter unless it runs (from Python it does).

Returns 0.)doc";

constexpr const char* kUninitDoc = R"doc(Ends the interpreter that the library started (C, Java).

Returns 0 when it did; -1, with an Error line, from a Python program, whose interpreter the
library did not start and must not end.)doc";

constexpr const char* kNewDoc = R"doc(Creates an engine from a configuration dictionary.

config: "model_dir" (the model file, saved-model folder or checkpoint prefix), "engine" (the
backend's number, default 0; sdk_backends() lists them), "device_id" (negative: CPU),
"log_level", "graph" (the stages: a list of {"input": [...], "output": [...]}, each node
{"node": name, "dtype": type name, "shape": [ints or None]}), "aes" ({"use": 1, "key": 16 bytes,
"iv": 16 bytes} for an encrypted model file) and the backend's section (its "section" in
sdk_backends()).

Returns the engine handle, an int; 0 when no engine could be made (the log says why). Raises
KeyError for a missing required key, RuntimeError for a value that is not an integer where one
is required, TypeError when config is not a dict.)doc";

constexpr const char* kDeleteDoc = R"doc(Deletes the engine with this handle.

Returns 0 when an engine was deleted; -1 for handle 0 or a handle that is not alive (with an
Error line). Raises RuntimeError when handle is not an integer.)doc";

// CPython itself splits this text: a first line with the function's name and parameters, closed by
// the "--" line and a blank one, becomes __text_signature__ and is cut from __doc__. The text must
// therefore start right after the opening parenthesis, with the same name as in process_method.
constexpr const char* kProcessDoc = R"doc(sdk_process(handle, stage, /, *inputs)
--

Runs one stage of an engine.

handle: from sdk_new; stage: the stage number, its position in the configuration's "graph";
inputs: one object per input node of the stage, in configured order (NumPy arrays; for fastText
a sequence of texts).

Returns (status, outputs): status 0 and the stage's outputs, one per output node in configured
order (a list or tuple of arrays; TensorFlow 2.x tensors; fastText label rows); or a non-zero
status and None: -1 for a bad handle, stage or input count, or a failed run (an Error line
says which); a plug-in's own status passed through. Raises RuntimeError when handle or stage is
not an integer.)doc";

constexpr const char* kVersionDoc = R"doc(Returns the interface version text, "03.2023".)doc";

constexpr const char* kLabelsDoc = R"doc(Returns a fastText engine's labels, in dictionary order.

Label rows of sdk_process hold indexes into this list. Returns [] for every other engine, for
handle 0 and for a handle that is not alive (with an Error line). Raises RuntimeError when
handle is not an integer.)doc";

constexpr const char* kBackendsDoc = R"doc(Lists the backends this library was built with.

Returns a list with one dict per backend, in engine numbers: "engine" (the configuration's
"engine" number), "name", "platform" (the name serving reports for its models), "section" (the
key of its configuration section), "hosts" (those of "python", "c" and "java" that may create
its engines) and "texts" (True when it takes and gives texts rather than arrays).)doc";

constexpr const char* kAesDoc = R"doc(Encrypts or decrypts a buffer in the encrypted model format.

request: {"mode": 0 encrypts, any other int decrypts; "data": bytes; "key": 16 bytes; "iv": 16
bytes}. The format is AES-128-CBC with padding: 16 - r bytes of value 16 - r for a length with
r = length % 16 > 0, a whole block of zeros for r = 0.

Returns (0, bytes) on success; (-1, None) for a key or IV that is not 16 bytes (with an Error
line), and for data that does not decrypt: not whole blocks, or an invalid final padding byte
(usually a wrong key). Raises KeyError for a missing item, TypeError for data, key or iv that
are not bytes.)doc";

// The name here must equal the extension's module name, since the import looks for the init
// function PyInit_orlith.
PYBIND11_MODULE(orlith, m) {
    using namespace orlith;
    m.doc() = "orlith module";
    m.def("sdk_init", &sdk_init, kInitDoc);
    m.def("sdk_uninit", &sdk_uninit, kUninitDoc);
    def_checked(m, kNewParameters, kNewDoc, "sdk_new", &sdk_new);
    m.def("sdk_delete", &sdk_delete, py::arg("handle"), py::pos_only(), kDeleteDoc);
    // The hot path bypasses the binding layer's dispatch: a plain vectorcall function.
    static PyMethodDef process_method = {"sdk_process", reinterpret_cast<PyCFunction>(
                                             reinterpret_cast<void (*)()>(&process_python)),
                                         METH_FASTCALL, kProcessDoc};
    // The function object keeps a pointer to process_method, not a copy, which is why that record
    // is static. METH_FASTCALL passes the arguments as a C array with a count and, without
    // METH_KEYWORDS, makes the interpreter refuse keyword arguments. The module's name passed last
    // becomes the function's __module__.
    m.add_object("sdk_process",
                 steal(PyCFunction_NewEx(&process_method, nullptr, m.attr("__name__").ptr())));
    m.def("sdk_version", &sdk_version_text, kVersionDoc);
    m.def("sdk_labels", &sdk_labels, py::arg("handle"), py::pos_only(), kLabelsDoc);
    m.def("sdk_backends", &sdk_backends, kBackendsDoc);
    def_checked(m, kAesParameters, kAesDoc, "sdk_aes_encode_decode", &sdk_aes_encode_decode);
    add_sealed_functions(m);
    add_dtype_table(m);
    add_engine_functions(m);
    m.attr("__version__") = library_version();
}

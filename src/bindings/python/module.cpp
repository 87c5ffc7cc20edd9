// The Python extension module `orlith`.
#include <pybind11/pybind11.h>

#include <string>

#include "common/log.h"
#include "common/memory_advice.h"
#include "config/py_access.h"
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

py::object sdk_new(const py::dict& config) { return py::int_(create_engine(config)); }

int32_t sdk_delete(const py::object& handle_object) {
    const int64_t handle = handle_of(handle_object);
    if (handle == 0) return -1;
    if (!delete_engine(handle)) {
        log_error("%s bad handle %lld\n", "vexa_py::sdk_delete", static_cast<long long>(handle));
        return -1;
    }
    return 0;
}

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
        PyObject* text = PyUnicode_DecodeUTF8(label.data(), Py_ssize_t(label.size()), nullptr);
        if (!text) throw py::error_already_set();
        labels.append(py::reinterpret_steal<py::object>(text));
    }
    return labels;
}

// Buffers this large are ciphered with the interpreter lock released: the input is an immutable
// bytes object that we hold, the output is not shared yet.
constexpr size_t kReleaseLockFrom = 1 << 16;

py::tuple sdk_aes_encode_decode(const py::dict& request) {
    const int32_t mode = py::object(request["mode"]).cast<int32_t>();
    py::bytes data{py::object(request["data"])};
    py::bytes key{py::object(request["key"])};
    py::bytes iv{py::object(request["iv"])};
    const py::none no_result;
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
        out_length = aes_padded_length(length);
    } else {
        const int64_t plain = aes_decoded_length(in, length, key_bytes, iv_bytes);
        if (plain < 0) return py::make_tuple(-1, no_result);
        out_length = size_t(plain);
    }
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(out_length));
    if (!raw) throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(raw);
    auto* out_bytes = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(raw));
    advise_huge_pages(out_bytes, out_length);
    auto cipher = [&] {
        if (mode == 0) {
            page_prefaulter ahead(out_bytes, out_length);
            aes_encode_to(in, length, out_bytes, key_bytes, iv_bytes);
        } else {
            aes_decode_to(in, length, out_bytes, key_bytes, iv_bytes);
        }
    };
    if (length >= kReleaseLockFrom) {
        py::gil_scoped_release unlocked;
        cipher();
    } else {
        cipher();
    }
    return py::make_tuple(0, out);
}

}  // namespace
}  // namespace orlith

PYBIND11_MODULE(orlith, m) {
    using namespace orlith;
    m.doc() = "orlith module";
    m.def("sdk_init", &sdk_init);
    m.def("sdk_uninit", &sdk_uninit);
    m.def("sdk_new", &sdk_new);
    m.def("sdk_delete", &sdk_delete);
    // The hot path bypasses the binding layer's dispatch: a plain vectorcall function.
    static PyMethodDef process_method = {"sdk_process", reinterpret_cast<PyCFunction>(
                                             reinterpret_cast<void (*)()>(&process_python)),
                                         METH_FASTCALL, nullptr};
    m.add_object("sdk_process", py::reinterpret_steal<py::object>(
                                    PyCFunction_NewEx(&process_method, nullptr, m.attr("__name__").ptr())));
    m.def("sdk_version", &sdk_version_text);
    m.def("sdk_labels", &sdk_labels);
    m.def("sdk_aes_encode_decode", &sdk_aes_encode_decode);
    m.attr("__version__") = library_version();
}

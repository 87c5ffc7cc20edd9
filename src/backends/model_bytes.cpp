/*
 * Loads a model into one Python bytes object whose buffer serves in turn as the file reader's
 * target, the cipher's input and the cipher's output. The object takes its final length only at
 * the end, so nothing else may hold a reference to it before it is returned.
 */
#include "backends/model_bytes.h"

#include "common/log.h"
#include "common/memory_advice.h"
#include "crypto/aes_codec.h"
#include "crypto/file_reader.h"

namespace orlith {

namespace py = pybind11;

py::object read_model_bytes(const std::string& path, const C_aes_info& ase,
                            const char* decode_failed_message, const char* decode_trace) {
    py::object bytes;
    const int32_t size = readfile_into(path, [&bytes](size_t length) {
        bytes = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(length)));
        if (!bytes) throw py::error_already_set();
        advise_huge_pages(PyBytes_AS_STRING(bytes.ptr()), length);
        return PyBytes_AS_STRING(bytes.ptr());
    });
    if (size <= 0) return py::object();
    if (!ase.use) return bytes;
    if (decode_trace) log_debug("%s aes decode...\n", decode_trace);
    auto* data = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
    int64_t plain;
    {
        // The cipher touches only this new, unshared buffer: other Python threads may run.
        py::gil_scoped_release unlocked;
        plain = aes_decode_to(data, size_t(size), data, ase.key, ase.iv);
    }
    if (plain < 0) {
        log_error("%s", decode_failed_message);
        return py::object();
    }
    // The resize needs the sole reference and may move the object, so the wrapper gives up
    // ownership first; if it kept the old pointer, a moved or freed object would be released a
    // second time.
    PyObject* raw = bytes.release().ptr();
    if (_PyBytes_Resize(&raw, Py_ssize_t(plain)) != 0) return py::object();  // raw is freed on failure
    return py::reinterpret_steal<py::object>(raw);
}

}  // namespace orlith

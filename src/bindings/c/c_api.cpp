// The C interface: five functions for programs that embed the interpreter through the library.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "common/dtype.h"
#include "common/log.h"
#include "common/secure_wipe.h"
#include "core/c_process_path.h"
#include "core/engine_creation.h"
#include "core/interpreter.h"
#include "orlith.h"

namespace py = pybind11;

namespace orlith {
namespace {

// The printed configuration must not carry the model's secret: the aes "key" and "iv" are shown
// masked, and an aes section we cannot copy key by key is masked whole.
py::dict masked_for_print(const py::dict& config) {
    if (!config.contains("aes")) return config;
    py::dict shown(config.attr("copy")());
    py::object section = config["aes"];
    const py::str mask("***");
    if (PyDict_Check(section.ptr())) {
        py::dict aes(section.attr("copy")());
        for (const char* secret : {"key", "iv"}) {
            if (aes.contains(secret)) aes[secret] = mask;
        }
        shown["aes"] = aes;
    } else {
        shown["aes"] = mask;
    }
    return shown;
}

// The configuration text was evaluated here, so its aes "key" and "iv" bytes are copies of our
// making: once the engine keeps its own, they are wiped, unless something else can still reach
// them (an expression that named a global, a section shared with other objects).
void wipe_evaluated_secrets(const py::object& evaluated, const py::dict& dictionary) {
    const Py_ssize_t ours = evaluated.ptr() == dictionary.ptr() ? 2 : 1;
    if (Py_REFCNT(evaluated.ptr()) != ours) return;
    PyObject* section = PyDict_GetItemString(dictionary.ptr(), "aes");  // borrowed
    if (!section || !PyDict_Check(section) || Py_REFCNT(section) != 1) return;
    for (const char* secret : {"key", "iv"}) {
        PyObject* value = PyDict_GetItemString(section, secret);  // borrowed
        if (value && PyBytes_CheckExact(value) && Py_REFCNT(value) == 1) {
            secure_wipe(PyBytes_AS_STRING(value), size_t(PyBytes_GET_SIZE(value)));
        }
    }
}

// Evaluating the text leaves the decoded key or IV in the interpreter parser's dead stack frames
// below ours; they are overwritten before the call returns.
__attribute__((noinline)) void wipe_stack_below() {
    volatile unsigned char area[64 * 1024];
    secure_wipe(const_cast<unsigned char*>(area), sizeof area);
}

// The dictionary goes through the interpreter's own sys.stdout. Both streams are flushed around
// it so that it appears between the log lines written before and after it.
void print_config(const py::dict& config) {
    std::fflush(stdout);
    py::print(masked_for_print(config), py::arg("flush") = true);
}

}  // namespace
}  // namespace orlith

using namespace orlith;

extern "C" {

__attribute__((visibility("default"))) int32_t sdk_init_cc(void) {
    static const char* const kName = "sdk_init_cc";
    try {
        if (interpreter_start(kName) != 0) return -1;
        log_info("support data type:\n");
        log_info("INT32: %d\n", int(INT32));
        log_info("UINT32: %d\n", int(UINT32));
        log_info("LONG: %d\n", int(LONG));
        log_info("ULONG: %d\n", int(ULONG));
        log_info("INT64: %d\n", int(INT64));
        log_info("UINT64: %d\n", int(UINT64));
        log_info("FLOAT: %d\n", int(FLOAT));
        log_info("DOUBLE: %d\n", int(DOUBLE));
        log_info("%s sucess\n", kName);
        return 0;
    } catch (const std::exception& error) {
        log_plain("%s %s\n", kName, error.what());
        return -1;
    }
}

__attribute__((visibility("default"))) int64_t sdk_new_cc(const char* config) {
    static const char* const kName = "sdk_new_cc";
    if (!interpreter_usable(kName)) return -1;
    try {
        if (!config) throw std::invalid_argument("the configuration text is null");
        PyObject* decoded = PyUnicode_DecodeUTF8(config, Py_ssize_t(std::strlen(config)), nullptr);
        if (!decoded) throw py::error_already_set();  // the decoding error
        py::str text = py::reinterpret_steal<py::str>(decoded);
        py::object globals = py::globals();
        // Expression mode; the binding layer puts the coding line in front and supplies
        // __builtins__ when the namespace lacks it.
        py::object value = py::eval<py::eval_expr>(text, globals, globals);
        py::dict dictionary = PyDict_Check(value.ptr()) ? py::reinterpret_borrow<py::dict>(value)
                                                        : py::dict(value);
        print_config(dictionary);
        const int64_t handle = create_engine(dictionary);
        wipe_evaluated_secrets(value, dictionary);
        wipe_stack_below();
        return handle;
    } catch (const std::exception& error) {
        log_error("%s %s", kName, error.what());
        return -1;
    }
}

__attribute__((visibility("default"))) int32_t sdk_process_cc(int64_t handle, int32_t stage,
                                                              int32_t batch, void* const* inputs,
                                                              void* const* outputs) {
    if (handle == 0) return -1;
    if (!interpreter_usable("sdk_process_cc")) return -1;
    return process_c(handle, stage, batch, inputs, outputs);
}

__attribute__((visibility("default"))) int32_t sdk_delete_cc(int64_t handle) {
    static const char* const kName = "sdk_delete_cc";
    if (handle == 0) return -1;
    if (!interpreter_usable(kName)) return -1;
    try {
        if (!delete_engine(handle)) {
            log_error("%s bad handle %lld\n", kName, static_cast<long long>(handle));
        }
    } catch (const std::exception& error) {
        log_error("%s except %s\n", kName, error.what());
    }
    return -1;
}

__attribute__((visibility("default"))) int32_t sdk_uninit_cc(void) {
    static const char* const kName = "sdk_uninit_cc";
    if (!Py_IsInitialized()) return 0;
    if (!interpreter_usable(kName)) return -1;
    return interpreter_finish(kName);
}

}  // extern "C"

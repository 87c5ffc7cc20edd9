/*
 * Imports a plug-in's package through the interpreter and derives from the module's file name the
 * directory that holds it. A plugin_kind_texts record supplies the package name, the message texts
 * and the order of the failure output, so one function serves both kinds.
 */
#include "plugins/plugin_discovery.h"

#include <Python.h>

#include "backends/framework_import.h"
#include "common/log.h"
#include "common/py_ref.h"

namespace orlith {

namespace py = pybind11;

const plugin_kind_texts kTrtPluginKind = {
    "zorrin", "ModuleNotFoundError: No module named zorrin\n", "zorrin: %s\n", false};
const plugin_kind_texts kFtPluginKind = {
    "vexa", "ModuleNotFoundError: No module named vexa\n", "vexa: %s\n", true};

namespace {

void report_no_file_name(const plugin_kind_texts& kind) {
    if (kind.error_before_traceback) {
        log_error("PyModule_GetFilenameObject failed\n");
        print_pending_error();
    } else {
        print_pending_error();
        log_error("PyModule_GetFilenameObject failed\n");
    }
}

}  // namespace

bool find_plugin_directory(const plugin_kind_texts& kind, std::string& directory) {
    const py::object module = import_or_null(kind.package);
    if (!module) {
        print_pending_error();
        log_error("%s", kind.import_failed);
        return false;
    }
    const py::object file_name = steal(PyModule_GetFilenameObject(module.ptr()));
    if (!file_name) {
        report_no_file_name(kind);
        return false;
    }
    Py_ssize_t length = 0;
    // The text belongs to file_name, so it must be copied into directory while that object is
    // still held.
    const char* text = PyUnicode_AsUTF8AndSize(file_name.ptr(), &length);
    if (!text) {
        report_no_file_name(kind);
        return false;
    }
    // The whole name: a path cut to fit a buffer could name another file.
    directory.assign(text, size_t(length));
    // "/" on this platform for every kind; a backslash never separates directories here.
    const size_t cut = directory.rfind('/');
    // "/opt/zorrin/__init__.py" becomes "/opt/zorrin"; a name without a slash stays whole.
    if (cut != std::string::npos) directory.resize(cut);
    log_debug(kind.directory_line, directory.c_str());
    return true;
}

}  // namespace orlith

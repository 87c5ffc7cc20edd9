/*
 * Locates a plug-in's directory by letting the interpreter import its package and asking the
 * module for its file name. The two kind tables supply the package name and the message texts, so
 * one function serves both plug-ins.
 */
#include "plugins/plugin_discovery.h"

#include <Python.h>

#include "backends/framework_import.h"
#include "common/log.h"

namespace orlith {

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
    PyObject* module = PyImport_ImportModuleLevel(kind.package, nullptr, nullptr, nullptr, 0);
    if (!module) {
        print_pending_error();
        log_error("%s", kind.import_failed);
        return false;
    }
    PyObject* file_name = PyModule_GetFilenameObject(module);
    // The file name is a separate new reference, so the module can go before the name is checked.
    Py_DECREF(module);
    if (!file_name) {
        report_no_file_name(kind);
        return false;
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(file_name, &length);
    if (!text) {
        Py_DECREF(file_name);
        report_no_file_name(kind);
        return false;
    }
    // The whole name: a path cut to fit a buffer could name another file.
    directory.assign(text, size_t(length));
    // text points into file_name's own storage, so this release must follow the copy.
    Py_DECREF(file_name);
    // "/" on this platform for every kind; a backslash never separates directories here.
    const size_t cut = directory.rfind('/');
    // "/opt/vexa/__init__.py" becomes "/opt/vexa"; a name without a slash stays whole.
    if (cut != std::string::npos) directory.resize(cut);
    log_debug(kind.directory_line, directory.c_str());
    return true;
}

}  // namespace orlith

/*
 * Imports Python modules and turns Python exceptions into one-line log messages; the code that
 * touches Python expects its caller to hold the interpreter lock. import_or_null leaves a failure
 * pending, pending_error_text reads it without consuming it, and print_pending_error logs and
 * clears it. framework_once shares one import among threads: its state, importer and module change
 * under its mutex, which is let go during the import itself. The remaining helpers parse a
 * module's version and choose the CUDA device through the environment.
 */
#include "backends/framework_import.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "common/interpreter_lock.h"
#include "common/log.h"
#include "common/py_ref.h"

namespace orlith {

namespace py = pybind11;

namespace {

// A framework's message may run over many lines (TensorFlow adds the graph's trace): the line
// keeps its start.
constexpr size_t kReasonLimit = 2048;

// Either handle may be null and then adds nothing. The type's name loses its module path:
// "pkg.errors.ShapeError" gives "ShapeError".
std::string exception_text(py::handle type, py::handle value) {
    std::string text;
    if (type && PyType_Check(type.ptr())) {
        const char* name = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name;
        const char* dot = std::strrchr(name, '.');
        text = dot ? dot + 1 : name;
    }
    if (value) {
        py::object message = steal(PyObject_Str(value.ptr()));
        Py_ssize_t length = 0;
        const char* bytes = message ? PyUnicode_AsUTF8AndSize(message.ptr(), &length) : nullptr;
        if (!bytes) PyErr_Clear();  // a message that cannot be shown: the type tells enough
        if (bytes && length > 0) {
            if (!text.empty()) text += ": ";
            text.append(bytes, size_t(length));
        }
    }
    std::string folded;
    folded.reserve(std::min(text.size(), kReasonLimit + 3));
    // Set at a line break and settled by the next character that is neither break nor indent, so
    // breaks, blank lines and indents shrink to one space and breaks at the end add none: "bad
    // shape \n\n    at node" becomes "bad shape at node".
    bool breaking = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            breaking = true;
            continue;
        }
        if (breaking && (c == ' ' || c == '\t')) continue;  // the next line's indent
        if (breaking) {
            while (!folded.empty() && (folded.back() == ' ' || folded.back() == '\t')) {
                folded.pop_back();
            }
            if (!folded.empty()) folded += ' ';
            breaking = false;
        }
        folded += c;
        if (folded.size() >= kReasonLimit) {
            // Never in the middle of a UTF-8 character.
            while (!folded.empty() && (static_cast<unsigned char>(folded.back()) & 0xC0) == 0x80) {
                folded.pop_back();
            }
            // The continuation bytes are gone, so a byte with the high bit set is their lead byte.
            // A multi-byte character that ends exactly at the limit is dropped as well; an ASCII
            // one stays.
            if (!folded.empty() && (static_cast<unsigned char>(folded.back()) & 0x80)) {
                folded.pop_back();
            }
            folded += "...";
            break;
        }
    }
    return folded.empty() ? std::string("an error without a message") : folded;
}

}  // namespace

std::string pending_error_text() {
    if (!PyErr_Occurred()) return std::string();
    // Set aside while it is read, and pending again, normalised, once the text is made.
    py::error_scope pending;
    PyErr_NormalizeException(&pending.type, &pending.value, &pending.trace);
    std::string text;
    try {
        text = exception_text(pending.type, pending.value);
    } catch (...) {
        PyErr_Clear();
        text = "an error that cannot be shown";
    }
    return text;
}

void print_pending_error(const std::string& context) {
    print_pending_error(context, std::string(), std::string());
}

void print_pending_error(const std::string& context, const std::string& name,
                         const std::string& shown_name) {
    if (!PyErr_Occurred()) return;
    std::string text = pending_error_text();
    if (!name.empty()) {
        // The search resumes behind the inserted text: a shown_name that contains name would
        // otherwise match itself endlessly.
        for (size_t at = text.find(name); at != std::string::npos;
             at = text.find(name, at + shown_name.size())) {
            text.replace(at, name.size(), shown_name);
        }
    }
    log_error("%s%s\n", context.c_str(), text.c_str());
    // Not stored in sys.last_*: the traceback's frames would keep a failed engine alive after its
    // deletion, until the next error replaced them.
    PyErr_PrintEx(0);
}

std::string stage_failed(const char* process_name, int32_t stage) {
    return std::string(process_name) + " stage " + std::to_string(stage) + " failed , ";
}

// Null leaves the Python exception pending for the caller to print or clear. With no fromlist, a
// dotted name such as "a.b" yields the top package a, not b.
py::object import_or_null(const char* name) {
    return steal(PyImport_ImportModuleLevel(name, nullptr, nullptr, nullptr, 0));
}

py::handle framework_once::get() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A loop, since the state may have changed again between the wake-up and retaking mutex_.
    while (state_ == state::importing) {
        // An import that asks for itself (framework code creating an engine) would wait forever.
        if (importer_ == std::this_thread::get_id()) {
            PyErr_Format(PyExc_ImportError, "%s is being imported by this very call", name_);
            return nullptr;
        }
        // The importer needs the interpreter lock to finish: it is never waited for while held,
        // and mutex_ is never held while taking the interpreter lock.
        lock.unlock();
        {
            // Declared before the inner lock and so destroyed after it: mutex_ is free again
            // before the interpreter lock is retaken.
            interpreter_lock_released unlocked;
            std::unique_lock<std::mutex> waiting(mutex_);
            finished_.wait(waiting, [&] { return state_ != state::importing; });
        }
        lock.lock();
    }
    if (state_ == state::done) return module_;
    state_ = state::importing;
    importer_ = std::this_thread::get_id();
    // The import may hand the interpreter lock to another thread; were mutex_ still held, that
    // thread would block on it inside get() and the import could never finish.
    lock.unlock();
    py::object module = steal(PyImport_ImportModuleLevel(name_, nullptr, nullptr, nullptr, 0));
    lock.lock();
    // A failed import is kept too, as a null module: later calls get null without a new attempt,
    // and only the call that tried has the exception pending.
    module_ = module;
    state_ = state::done;
    importer_ = std::thread::id();
    lock.unlock();
    finished_.notify_all();
    return module;
}

void framework_once::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state::not_tried;
    // Gives the reference up without decrementing it, so no Python code runs here and the module
    // object is not freed.
    module_.release();
}

// The module must not be null. Returns 0 on success and -1 otherwise; C++ exceptions, Python's
// among them, are logged and end here.
int ParseEngineVersion(py::handle module, std::string& version_text, version_pair version) {
    try {
        if (!PyModule_Check(module.ptr())) {
            throw py::type_error("ParseEngineVersion expects a module");
        }
        if (!py::hasattr(module, "__version__")) return -1;
        version_text = py::str(module.attr("__version__")).cast<std::string>();
        std::vector<std::string> pieces;
        size_t start = 0;
        while (start < version_text.size()) {
            const size_t dot = version_text.find('.', start);
            if (dot == std::string::npos) {
                pieces.push_back(version_text.substr(start));
                break;
            }
            pieces.push_back(version_text.substr(start, dot - start));
            start = dot + 1;
        }
        // "1.15.0" has three pieces and passes; "2.10" is refused, and so is "1.2.", as nothing is
        // stored after a final dot.
        if (pieces.size() < 3) return -1;
        version.major = std::atoi(pieces[0].c_str());
        version.minor = std::atoi(pieces[1].c_str());
        log_info("engine version %s\n", version_text.c_str());
        return 0;
    } catch (const std::exception& error) {
        log_error("%s except %s\n", "ParseEngineVersion", error.what());
        return -1;
    }
}

// CUDA reads the variable when it initialises, so this has to run before a framework touches the
// GPU. os.putenv changes the process environment but not os.environ.
int select_device(int32_t device_id) {
    py::object os = import_or_null("os");
    if (!os) {
        PyErr_Clear();
        return -1;
    }
    py::object putenv = steal(PyObject_GetAttrString(os.ptr(), "putenv"));
    if (!putenv) {
        PyErr_Clear();
        return 0;
    }
    log_info("set device_id %d\n", device_id);
    const std::string value = std::to_string(device_id);
    // A failed call is cleared, as an exception left pending would surface in some later,
    // unrelated Python call.
    if (!steal(PyObject_CallFunction(putenv.ptr(), "ss", "CUDA_VISIBLE_DEVICES", value.c_str())))
        PyErr_Clear();
    return 0;
}

}  // namespace orlith

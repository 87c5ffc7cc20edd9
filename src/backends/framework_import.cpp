#include "backends/framework_import.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include "common/interpreter_lock.h"
#include "common/log.h"
#include "common/py_ref.h"

namespace orlith {

namespace py = pybind11;

void print_pending_error() {
    // Not stored in sys.last_*: the traceback's frames would keep a failed engine alive after its
    // deletion, until the next error replaced them.
    if (PyErr_Occurred()) PyErr_PrintEx(0);
}

py::object import_or_null(const char* name) {
    return steal(PyImport_ImportModuleLevel(name, nullptr, nullptr, nullptr, 0));
}

py::handle framework_once::get() {
    std::unique_lock<std::mutex> lock(mutex_);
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
            interpreter_lock_released unlocked;
            std::unique_lock<std::mutex> waiting(mutex_);
            finished_.wait(waiting, [&] { return state_ != state::importing; });
        }
        lock.lock();
    }
    if (state_ == state::done) return module_;
    state_ = state::importing;
    importer_ = std::this_thread::get_id();
    lock.unlock();
    py::object module = steal(PyImport_ImportModuleLevel(name_, nullptr, nullptr, nullptr, 0));
    lock.lock();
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
    module_.release();
}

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
    if (!steal(PyObject_CallFunction(putenv.ptr(), "ss", "CUDA_VISIBLE_DEVICES", value.c_str())))
        PyErr_Clear();
    return 0;
}

}  // namespace orlith

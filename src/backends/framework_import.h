// Importing a framework into the interpreter and preparing the process environment.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace orlith {

struct version_pair {
    int32_t& major;
    int32_t& minor;
};

// Reads module.__version__ into version_text; sets the pair when the text has three or more
// dot-separated pieces (0), else leaves it (-1).
int ParseEngineVersion(pybind11::handle module, std::string& version_text, version_pair version);

// Makes device_id the only GPU visible to the GPU runtime (CUDA_VISIBLE_DEVICES through os.putenv).
int select_device(int32_t device_id);

// The interpreter's pending error as one line, "Type: message" (line ends folded, cut to a
// readable length); the error stays pending. Empty when none is pending.
std::string pending_error_text();

// Reports the interpreter's pending error, if any, and clears it: an Error line with its text,
// after context when one is given, so that the log and the host's last error say why, then its
// traceback through the interpreter's own printout (standard error).
void print_pending_error(const std::string& context = std::string());
// The same, with every mention of name in the error's text shown as shown_name (a framework
// given a descriptor's file name names that one, not the caller's model).
void print_pending_error(const std::string& context, const std::string& name,
                         const std::string& shown_name);

// The context of a failed call's report: "<process_name> stage <stage> failed , ".
std::string stage_failed(const char* process_name, int32_t stage);

// Plain absolute import of a top-level package; null (with the error pending) on failure.
pybind11::object import_or_null(const char* name);

// A framework imported once per interpreter, whichever thread asks first. The import runs
// Python code that lets the interpreter lock go, so other threads may ask meanwhile: they wait,
// with the interpreter lock released, and share the first import's outcome. A failed import
// stays failed (its error is printed by the thread that ran it).
class framework_once {
public:
    explicit framework_once(const char* name) : name_(name) {}
    framework_once(const framework_once&) = delete;
    framework_once& operator=(const framework_once&) = delete;

    // The module (kept for the interpreter's life), or null when the import failed (the error
    // pending on the thread that ran it). Needs the interpreter lock.
    pybind11::handle get();

    // The interpreter was finalised: the module went with it, the next one imports anew.
    void forget();

private:
    enum class state { not_tried, importing, done };
    const char* name_;
    std::mutex mutex_;
    std::condition_variable finished_;
    state state_ = state::not_tried;
    std::thread::id importer_;
    // Never released while the interpreter lives; an object that holds this one is kept for the
    // process, past the interpreter's end, so forget() drops the reference without giving it back.
    pybind11::object module_;
};

}  // namespace orlith

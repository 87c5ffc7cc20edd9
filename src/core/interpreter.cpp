#include "core/interpreter.h"

#include <Python.h>
#include <dlfcn.h>

#include <string>
#include <vector>

#include "common/interpreter_lock.h"
#include "common/log.h"
#include "core/embedded_python.h"
#include "core/engine_registry.h"
#include "core/python_caller.h"

namespace orlith {

namespace {

enum class lifetime { not_started, started_here, finalised_here };

// Written only by start and finish, which run with the interpreter lock or before it exists.
lifetime g_lifetime = lifetime::not_started;

// A JVM (and any host that loads us with RTLD_LOCAL) leaves libpython's symbols out of the global
// scope, and then every extension module (NumPy's first) fails to load with undefined Python
// symbols. Promoting the libpython that is already mapped fixes that before anything imports.
void make_libpython_global() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&Py_InitializeEx), &info) == 0 || !info.dli_fname) return;
    if (void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD)) {
        // The extra reference keeps it mapped for the process, as the host's own one does.
        (void)library;
    }
}

int32_t start_failed(const char* caller, const PyStatus& status) {
    log_error("%s the interpreter did not start: %s%s%s\n", caller, status.func ? status.func : "",
              status.func ? ": " : "", status.err_msg ? status.err_msg : "unknown error");
    return -1;
}

// Starts the interpreter as Py_InitializeEx(0) does (the host's locale, C stdio and signals left
// as they are), as the program of the environment the library is installed in, or of its own
// installation, whatever PATH says.
int32_t start_interpreter(const char* caller) {
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    preconfig.parse_argv = 0;
    preconfig.utf8_mode = 0;
    preconfig.coerce_c_locale = 0;
    preconfig.coerce_c_locale_warn = 0;
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status)) return start_failed(caller, status);

    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    config.configure_c_stdio = 0;
    // No signal handlers: the host (a JVM above all) owns the process's signals.
    config.install_signal_handlers = 0;
    const std::string program = interpreter_program();
    if (!program.empty()) {
        status = PyConfig_SetBytesString(&config, &config.program_name, program.c_str());
    }
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) return start_failed(caller, status);
    return 0;
}

}  // namespace

int32_t interpreter_start(const char* caller) {
    if (Py_IsInitialized()) return 0;
    if (g_lifetime == lifetime::finalised_here) {
        log_error("%s the interpreter was finalised and cannot be started again in this process\n",
                  caller);
        return -1;
    }
    if (!embedding_the_built_interpreter(caller)) return -1;
    make_libpython_global();
    if (start_interpreter(caller) != 0) return -1;
    g_lifetime = lifetime::started_here;
    return 0;
}

namespace {

// Kept for the process: parts register while engines are made, at any time before the end.
std::vector<void (*)()>& finish_steps() {
    static auto* steps = new std::vector<void (*)()>;
    return *steps;
}

}  // namespace

void at_interpreter_finish(void (*forget)()) { finish_steps().push_back(forget); }

bool interpreter_started_by_library() {
    return g_lifetime == lifetime::started_here && Py_IsInitialized();
}

int32_t interpreter_finish(const char* caller) {
    if (!Py_IsInitialized()) return 0;
    if (!interpreter_started_by_library()) {
        log_error("%s refused: the interpreter was not started by this library\n", caller);
        return -1;
    }
    // Engines hold objects of this interpreter: they go first.
    unregister_all_engines();
    for (void (*forget)() : finish_steps()) forget();
    forget_host_call();
    close_host_thread_states();
    Py_Finalize();
    g_lifetime = lifetime::finalised_here;
    return 0;
}

bool interpreter_usable(const char* caller) {
    if (!Py_IsInitialized()) {
        log_error("%s the interpreter is not running\n", caller);
        return false;
    }
    if (!PyGILState_Check()) {
        log_error("%s the calling thread does not hold the interpreter lock\n", caller);
        return false;
    }
    return true;
}

}  // namespace orlith

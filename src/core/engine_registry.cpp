#include "core/engine_registry.h"

#include <Python.h>

#include <mutex>
#include <unordered_map>

#include "common/interpreter_lock.h"
#include "common/log.h"
#include "core/python_caller.h"

namespace orlith {

namespace {

struct registry {
    std::mutex mutex;
    std::unordered_map<int64_t, engine_ref> engines;
    int64_t last_handle = 0;
};

// Never destroyed: engines left at process exit must not be torn down after the interpreter.
registry& live_engines() {
    static registry* instance = new registry;
    return *instance;
}

// Engines hold interpreter objects: they are destroyed with the interpreter lock held, taken here
// when the last reference goes on a thread without it (a Java thread, for one). Releasing them
// runs framework code (a session's close, finalisers), which gets a Python caller.
void destroy_engine(C_engine_base* engine) {
    if (!Py_IsInitialized()) {
        delete engine;
        return;
    }
    host_interpreter_lock interpreter;  // a call's last reference may go on any host thread
    beneath_python_caller([engine] { delete engine; });
}

}  // namespace

int64_t register_engine(std::unique_ptr<C_engine_base> engine) {
    engine_ref shared(engine.get(), destroy_engine);
    engine.release();
    auto& reg = live_engines();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const int64_t handle = ++reg.last_handle;
    reg.engines.emplace(handle, std::move(shared));
    return handle;
}

engine_ref find_engine(int64_t handle) {
    auto& reg = live_engines();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto found = reg.engines.find(handle);
    return found == reg.engines.end() ? nullptr : found->second;
}

engine_ref engine_of(const char* caller, int64_t handle) {
    if (handle == 0) {
        log_error("%s no engine: the handle is 0\n", caller);
        return nullptr;
    }
    engine_ref engine = find_engine(handle);
    if (!engine) log_error("%s bad handle %lld\n", caller, static_cast<long long>(handle));
    return engine;
}

engine_ref unregister_engine(int64_t handle) {
    auto& reg = live_engines();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto found = reg.engines.find(handle);
    if (found == reg.engines.end()) return nullptr;
    engine_ref engine = std::move(found->second);
    reg.engines.erase(found);
    return engine;
}

std::vector<engine_ref> unregister_all_engines() {
    auto& reg = live_engines();
    std::lock_guard<std::mutex> lock(reg.mutex);
    std::vector<engine_ref> all;
    all.reserve(reg.engines.size());
    for (auto& entry : reg.engines) all.push_back(std::move(entry.second));
    reg.engines.clear();
    return all;
}

}  // namespace orlith

#include "core/engine_registry.h"

#include <mutex>
#include <unordered_map>

namespace orlith {

namespace {

struct registry {
    std::mutex mutex;
    std::unordered_map<int64_t, engine_ref> engines;
};

// Never destroyed: engines left at process exit must not be torn down after the interpreter.
registry& live_engines() {
    static registry* instance = new registry;
    return *instance;
}

}  // namespace

int64_t register_engine(std::unique_ptr<C_engine_base> engine) {
    const int64_t handle = reinterpret_cast<int64_t>(engine.get());
    auto& reg = live_engines();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.engines.emplace(handle, engine_ref(std::move(engine)));
    return handle;
}

engine_ref find_engine(int64_t handle) {
    auto& reg = live_engines();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto found = reg.engines.find(handle);
    return found == reg.engines.end() ? nullptr : found->second;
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

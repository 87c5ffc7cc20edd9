#include "engine_api.h"

#include <dlfcn.h>

#include <stdexcept>

namespace orlith_grpc {

namespace {

void* symbol(void* library, const char* name) {
    void* found = dlsym(library, name);
    if (found == nullptr) {
        throw std::runtime_error(std::string("the orlith library has no ") + name);
    }
    return found;
}

}  // namespace

EngineApi EngineApi::resolve(const std::string& library_path) {
    // RTLD_NOLOAD: the very file Python imported, never a second copy with engines of its own.
    // The handle is kept for the process's life, as the module itself is.
    void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        const char* reason = dlerror();
        throw std::runtime_error("the orlith library " + library_path + " is not loaded: " +
                                 (reason ? reason : "unknown reason"));
    }
    EngineApi api;
    api.process = reinterpret_cast<decltype(api.process)>(
        symbol(library, "sdk_process_tensors_alloc_cc"));
    api.last_error = reinterpret_cast<decltype(api.last_error)>(symbol(library, "sdk_last_error_cc"));
    return api;
}

}  // namespace orlith_grpc

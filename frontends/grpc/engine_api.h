// The library's C interface as the front end calls it: resolved from the orlith module that the
// serving process has loaded already, so that this module links neither the library nor
// Python's copy of it a second time.
#pragma once

#include <string>

#include "orlith.h"

namespace orlith_grpc {

struct EngineApi {
    decltype(&sdk_process_tensors_alloc_cc) process = nullptr;
    decltype(&sdk_last_error_cc) last_error = nullptr;

    // Resolves the functions from the library file, which must be loaded already; throws
    // std::runtime_error naming what is missing.
    static EngineApi resolve(const std::string& library_path);
};

}  // namespace orlith_grpc

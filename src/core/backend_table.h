// The backends of the library, as their folders register them. Each backend folder holds its
// engine, its factory, its section parser and one backend_record, which its CMakeLists.txt names
// with orlith_backend(); the build gathers those records into the table that engine creation
// reads (src/CMakeLists.txt writes it). Nothing in core names a backend.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/engine_factory.h"

namespace orlith {

// The hosts a backend serves, as bits.
enum backend_hosts : uint32_t {
    python_host = 1,   // the Python module
    buffer_hosts = 2,  // the C and Java calls, which pass raw buffers of the configured shapes
    all_hosts = python_host | buffer_hosts,
};

struct backend_record {
    int32_t engine;        // the configuration's "engine" number
    const char* name;      // for people: "ONNX Runtime"
    const char* platform;  // the platform name that serving reports: "orlith_onnxruntime"
    const char* section;   // the key of its configuration section: "onnx"
    uint32_t hosts;        // backend_hosts
    bool texts;            // takes and gives texts, not tensors
    engine_factory* create;
};

// Every registered backend, in the order of their engine numbers; ends with a null.
const backend_record* const* registered_backends();

// The backend of an engine number, or null.
const backend_record* find_backend(int32_t engine);

}  // namespace orlith

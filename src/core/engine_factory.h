// What engine creation hands a backend, and what each backend's factory looks like. Every
// backend folder defines one factory of this type and names it in its backend_record
// (core/backend_table.h).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/records.h"
#include "core/engine_base.h"

namespace orlith {

// The configuration every engine shares, parsed before the backend's own section. engine_major
// is the backend's to set: its section parser reads it.
struct engine_settings {
    std::string model_dir;
    int32_t engine = 0;
    int32_t device_id = 0;
    int32_t engine_major = 1;
    C_aes_info aes;
    std::vector<C_sub_graph> stages;
};

// Parses the backend's section of config (config itself stays as given), constructs the engine
// and drives it through its own steps. Null after the backend's Error lines; what the interpreter
// or the binding layer raises propagates, and an engine that raised is destroyed first.
using engine_factory = std::unique_ptr<C_engine_base>(engine_settings& settings,
                                                      const pybind11::dict& config);

// The line every backend logs once its section is read, before the engine is made.
void log_engine_settings(const engine_settings& settings);

template <class Engine>
std::unique_ptr<Engine> construct_engine(const engine_settings& settings, int32_t framework_kind) {
    return std::unique_ptr<Engine>(new Engine(settings.model_dir, settings.device_id,
                                              settings.stages, settings.engine_major,
                                              framework_kind, &settings.aes));
}

}  // namespace orlith

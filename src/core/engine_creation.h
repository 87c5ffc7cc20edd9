// Engine creation from a configuration dictionary, and deletion.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace orlith {

// Returns the handle of a ready, registered engine, or 0. Configuration errors that the
// interpreter or the binding layer raise propagate as exceptions; an engine whose OnLoad or
// OnCreate raised is destroyed first.
int64_t create_engine(const pybind11::dict& config);

// Which configured type names a host can take.
enum class type_names {
    fallback,    // Python: a name outside the table warns and becomes int64
    table_only,  // C and Java: such a name refuses the engine (raw buffers are sized by type),
                 // and so does a text engine (fastText), whose texts no buffer carries
};
int64_t create_engine(const pybind11::dict& config, type_names accepted);

// Destroys the engine of a live handle. False for an unknown handle. Needs the interpreter lock.
bool delete_engine(int64_t handle);

}  // namespace orlith

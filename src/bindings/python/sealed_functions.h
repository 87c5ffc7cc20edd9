// The module's functions for sealed model files: whole buffers and streams, for the tools.
#pragma once

#include <pybind11/pybind11.h>

namespace orlith {

void add_sealed_functions(pybind11::module_& m);

}  // namespace orlith

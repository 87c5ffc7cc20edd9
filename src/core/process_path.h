// The Python process call: sdk_process(handle, stage, *inputs) -> (status, result).
#pragma once

#include <pybind11/pybind11.h>

namespace orlith {

pybind11::tuple process_python(const pybind11::args& args);

}  // namespace orlith

// The library's element type table, as the module shows it to the Python tools.
#pragma once

#include <pybind11/pybind11.h>

namespace orlith {

void add_dtype_table(pybind11::module_& m);

}  // namespace orlith

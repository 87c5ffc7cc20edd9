// The module's functions behind the tools' engine object (orlith_tools.Engine): the stages of an
// engine as configured, the thread's last Error line, and a run call that takes and gives
// tensors by node name.
#pragma once

#include <pybind11/pybind11.h>

namespace orlith {

void add_engine_functions(pybind11::module_& m);

}  // namespace orlith

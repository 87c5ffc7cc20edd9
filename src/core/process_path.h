// The Python process call: sdk_process(handle, stage, *inputs) -> (status, result).
#pragma once

#include <Python.h>

namespace orlith {

// A vectorcall (METH_FASTCALL) function: the arguments arrive as an array, so a call allocates
// nothing but its result tuple. Returns null with a Python exception set when a conversion fails.
PyObject* process_python(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace orlith

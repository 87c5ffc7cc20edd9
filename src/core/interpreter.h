// Starting and finalising the embedded interpreter for hosts that are not Python programs.
#pragma once

#include <cstdint>

namespace orlith {

// Initialises the interpreter unless it runs already (a Python host). Returns 0.
int32_t interpreter_start();

// True when interpreter_start() initialised the running interpreter.
bool interpreter_started_by_library();

// Finalises an interpreter that this library started, after deleting the engines still alive.
// An interpreter that the library did not start (the Python program calling us) is never
// finalised: that would end the running program. Returns 0, or -1 when refused.
int32_t interpreter_finish(const char* caller);

}  // namespace orlith

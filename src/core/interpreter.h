// Starting and finalising the embedded interpreter for hosts that are not Python programs.
//
// One interpreter lifetime per process: NumPy's extension modules cannot be initialised twice
// in one process, and the binding layer caches NumPy's function table for the process. So an
// interpreter that this library finalised is never started again; every call made after that
// fails with an Error line instead of touching a dead interpreter.
#pragma once

#include <cstdint>

namespace orlith {

// Initialises the interpreter unless it runs already (a Python host, or a second start).
// Returns 0, or -1 after an Error line when the library finalised it before. On a fresh start
// the calling thread holds the interpreter lock afterwards.
int32_t interpreter_start(const char* caller);

// True when interpreter_start() initialised the running interpreter.
bool interpreter_started_by_library();

// Finalises an interpreter that this library started, after deleting the engines still alive;
// the calling thread must hold the interpreter lock. An interpreter that the library did not
// start (the Python program calling us) is never finalised: that would end the running program.
// Returns 0 (also when there is nothing to finalise), or -1 when refused.
int32_t interpreter_finish(const char* caller);

// Registers what a part of the library does when the interpreter it started is finalised:
// forget the process-wide objects it keeps of that interpreter (they die with it). Run with the
// interpreter lock held, after the engines are deleted and before finalisation, in the order of
// registration. Needs the interpreter lock.
void at_interpreter_finish(void (*forget)());

// For the C functions: true when an interpreter runs and the calling thread holds its lock;
// otherwise an Error line naming caller, and false.
bool interpreter_usable(const char* caller);

}  // namespace orlith

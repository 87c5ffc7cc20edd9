// Which interpreter a C or Java host embeds through the library, decided before it starts.
//
// The library is built for one interpreter and links its libpython by file name. Another
// interpreter of the same minor version has a libpython of the same name, and the loader takes
// whichever it meets first (LD_LIBRARY_PATH, LD_PRELOAD, a program linked against another one):
// the engines would then run in an installation without the packages they were installed with.
#pragma once

#include <string>

namespace orlith {

// True when the libpython that the process has loaded is the one the library was built for, or
// when that one is not on this machine (the library was taken elsewhere: any libpython the
// loader found is as good as another). Otherwise false, after one Error line naming caller, both
// interpreters (version and prefix) and the fix.
bool embedding_the_built_interpreter(const char* caller);

// The program the embedded interpreter starts as: the program of the virtual environment the
// library is installed in, else that of the installation the loaded libpython belongs to
// (<prefix>/bin/pythonX.Y), else empty. Left to itself, an embedded interpreter takes the first
// "python3" on PATH as its program and the standard library beside that one: on a machine whose
// PATH leads to the system's Python, a pyenv or conda libpython would run with another
// installation's standard library and none of its own packages.
std::string interpreter_program();

}  // namespace orlith

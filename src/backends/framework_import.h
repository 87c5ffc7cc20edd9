// Importing a framework into the interpreter and preparing the process environment.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orlith {

struct version_pair {
    int32_t& major;
    int32_t& minor;
};

// Reads module.__version__ into version_text; sets the pair when the text has three or more
// dot-separated pieces (0), else leaves it (-1).
int ParseEngineVersion(pybind11::handle module, std::string& version_text, version_pair version);

// Makes device_id the only GPU visible to the GPU runtime (CUDA_VISIBLE_DEVICES through os.putenv).
int select_device(int32_t device_id);

// Prints the interpreter's pending error, if any, with the interpreter's own printout (stderr).
void print_pending_error();

// Plain absolute import of a top-level package; null (with the error pending) on failure.
pybind11::object import_or_null(const char* name);

}  // namespace orlith

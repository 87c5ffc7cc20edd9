#include "core/embedded_python.h"

#include <Python.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

#include "common/log.h"

namespace orlith {

namespace {

#ifdef ORLITH_PYTHON_LIBRARY
const char* const kBuiltLibrary = ORLITH_PYTHON_LIBRARY;
const char* const kBuiltPrefix = ORLITH_PYTHON_PREFIX;
#else
// Built without linking libpython: the host chose and loaded one itself.
const char* const kBuiltLibrary = "";
const char* const kBuiltPrefix = "";
#endif

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool same_file(const char* a, const char* b) {
    struct stat first, second;
    return ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// The file that defines an interpreter function: the libpython the loader chose.
std::string loaded_libpython() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&Py_InitializeEx), &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

// The installation a libpython belongs to: the nearest folder above it whose lib/pythonX.Y holds
// the standard library (Debian's /usr for /usr/lib/x86_64-linux-gnu, <prefix> for <prefix>/lib).
std::string prefix_of(const std::string& library) {
    const std::string landmark = "/lib/python" + std::to_string(PY_MAJOR_VERSION) + "." +
                                 std::to_string(PY_MINOR_VERSION) + "/os.py";
    std::string folder = folder_of(library);
    for (int up = 0; up < 4 && !folder.empty() && folder != "/"; ++up) {
        if (exists(folder + landmark)) return folder;
        folder = folder_of(folder);
    }
    return folder_of(library);
}

// "3.11.2" of "3.11.2 (main, Apr 28 2025, 14:11:48) [GCC 12.2.0]"; safe before the start.
std::string loaded_version() {
    const std::string full = Py_GetVersion();
    return full.substr(0, full.find(' '));
}

std::string first_program(const std::string& folder, std::initializer_list<std::string> names) {
    for (const std::string& name : names) {
        if (::access((folder + name).c_str(), X_OK) == 0) return folder + name;
    }
    return {};
}

// The interpreter program of the virtual environment the library is installed in (its
// site-packages folder), or empty when it is installed elsewhere. Started as that program, the
// embedded interpreter reads the environment's pyvenv.cfg and sees its packages, as the
// environment's own python does.
std::string environment_program() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&environment_program), &info) == 0 || !info.dli_fname) {
        return {};
    }
    // <environment>/lib/pythonX.Y/site-packages/<library>, also when the host loaded it through
    // a link of another name (a liborlith.so for System.loadLibrary).
    char* real = ::realpath(info.dli_fname, nullptr);
    if (!real) return {};
    const std::string site = folder_of(real);
    std::free(real);
    if (site.size() < 14 || site.compare(site.size() - 14, 14, "/site-packages") != 0) return {};
    const std::string environment = folder_of(folder_of(folder_of(site)));
    if (!exists(environment + "/pyvenv.cfg")) return {};
    return first_program(environment, {"/bin/python3", "/bin/python"});
}

// The interpreter program of the installation the loaded libpython belongs to, or empty.
std::string installation_program() {
    const std::string loaded = loaded_libpython();
    if (loaded.empty()) return {};
    const std::string version =
        std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    return first_program(prefix_of(loaded),
                         {"/bin/python" + version, "/bin/python3", "/bin/python"});
}

}  // namespace

bool embedding_the_built_interpreter(const char* caller) {
    if (!*kBuiltLibrary || !exists(kBuiltLibrary)) return true;
    const std::string loaded = loaded_libpython();
    if (loaded.empty() || same_file(loaded.c_str(), kBuiltLibrary)) return true;
    log_error(
        "%s this library was built for Python %s in %s (%s), but the process has loaded Python %s "
        "in %s (%s): take that folder out of LD_LIBRARY_PATH or LD_PRELOAD (the library finds its "
        "own interpreter by itself), or build orlith with the other interpreter\n",
        caller, PY_VERSION, kBuiltPrefix, kBuiltLibrary, loaded_version().c_str(),
        prefix_of(loaded).c_str(), loaded.c_str());
    return false;
}

std::string interpreter_program() {
    std::string program = environment_program();
    return program.empty() ? installation_program() : program;
}

}  // namespace orlith

// Finding a plug-in's package directory through the interpreter.
#pragma once

#include <string>

namespace orlith {

struct plugin_kind_texts {
    const char* package;            // "zorrin", "vexa"
    const char* import_failed;      // Error line after the pending error
    const char* directory_line;     // Debug line with the directory
    bool error_before_traceback;    // order of the Error line and the pending error printout
};

extern const plugin_kind_texts kTrtPluginKind;
extern const plugin_kind_texts kFtPluginKind;

// Imports the package and cuts its module file name at the last "/". Needs the interpreter lock.
// False after reporting the failure.
bool find_plugin_directory(const plugin_kind_texts& kind, std::string& directory);

}  // namespace orlith

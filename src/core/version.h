// Version texts of the library.
#pragma once

#include <string>

namespace orlith {

// The package version, "1.8.26": the module's __version__ and the version line of every engine creation.
std::string library_version();

// "03.2023"
std::string sdk_version_text();

}  // namespace orlith

#include "core/version.h"

#include <cstdio>

namespace orlith {

// The build passes the package's version (pyproject.toml), the one place it is written.
std::string library_version() { return ORLITH_VERSION; }

std::string sdk_version_text() {
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%04d", 3, 2023);
    return text;
}

}  // namespace orlith

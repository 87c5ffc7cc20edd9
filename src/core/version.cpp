#include "core/version.h"

#include <cstdio>

namespace orlith {

std::string library_version() {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d", 1, 8, 26);
    return text;
}

std::string sdk_version_text() {
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%04d", 3, 2023);
    return text;
}

}  // namespace orlith

// orlith.h must serve C++ programs as well: this file only has to compile and link.
#include "orlith.h"

#include <cstdint>

static_assert(ORLITH_FLOAT == 11 && ORLITH_STR == 18, "type codes of the C interface");

extern "C++" int orlith_header_cxx_check() {
    int64_t (*create)(const char*) = &sdk_new_cc;
    int32_t (*process)(int64_t, int32_t, int32_t, void* const*, void* const*) = &sdk_process_cc;
    return create != nullptr && process != nullptr;
}

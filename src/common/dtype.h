// Element data types shared by the configuration, the C and Java interfaces and the plug-ins.
#pragma once

#include <cstdint>
#include <string>

namespace orlith {

// Codes 5 to 12 and 18 are the original table; the narrow integers take the free codes below 5,
// and float16 and bool the free codes after 12, so no stored configuration or host changes meaning.
enum C_data_type : int32_t {
    INT8 = 1,
    UINT8 = 2,
    INT16 = 3,
    UINT16 = 4,
    INT32 = 5,
    UINT32 = 6,
    LONG = 7,   // 32-bit: names follow a platform whose long is 32 bits wide
    ULONG = 8,
    INT64 = 9,  // fallback for names outside the table
    UINT64 = 10,
    FLOAT = 11,
    DOUBLE = 12,
    FLOAT16 = 13,
    BOOL = 14,  // one byte, 0 or 1
    STR = 18,   // one pointer to a NUL-terminated UTF-8 text
};

// Element width in bytes: the one table every host and plug-in sizes its buffers by. Codes that
// do not exist count as 4 bytes.
constexpr int32_t dtype_width(int32_t code) {
    switch (code) {
        case INT8:
        case UINT8:
        case BOOL: return 1;
        case INT16:
        case UINT16:
        case FLOAT16: return 2;
        case INT64:
        case UINT64:
        case DOUBLE:
        case STR: return 8;
        default: return 4;
    }
}

// Code of a configured type name, matched whole and ignoring ASCII case. Unknown names give INT64
// after a warning and the list of supported names; known, when given, tells the two apart.
int32_t Get_dtype_from_string(const char* name, bool* known = nullptr);

// One-letter NumPy type code and canonical name of a code; unknown codes get those of INT64.
void Get_dtype_format(int32_t code, std::string& format, std::string& dtype_name);

// Element width in bytes (dtype_width).
int32_t Get_dtype_size(int32_t code);

}  // namespace orlith

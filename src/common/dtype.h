// Element data types shared by the configuration, the C and Java interfaces and the plug-ins.
#pragma once

#include <cstdint>
#include <string>

namespace orlith {

enum C_data_type : int32_t {
    INT32 = 5,
    UINT32 = 6,
    LONG = 7,   // 32-bit: names follow a platform whose long is 32 bits wide
    ULONG = 8,
    INT64 = 9,  // fallback for names outside the table
    UINT64 = 10,
    FLOAT = 11,
    DOUBLE = 12,
    STR = 18,   // one pointer to a NUL-terminated UTF-8 text
};

// Code of a configured type name, matched whole and ignoring ASCII case. Unknown names give INT64
// after a warning and the list of supported names.
int32_t Get_dtype_from_string(const char* name);

// One-letter NumPy type code and canonical name of a code; unknown codes get those of INT64.
void Get_dtype_format(int32_t code, std::string& format, std::string& dtype_name);

// Element width in bytes: 8 for INT64, UINT64, DOUBLE and STR, 4 for everything else.
int32_t Get_dtype_size(int32_t code);

}  // namespace orlith

// Element data types shared by the configuration, the C and Java interfaces and the plug-ins.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "common/table_lookup.h"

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

// One element type in every form a host or framework names it.
struct dtype_row {
    int32_t code;
    const char* names[3];        // configuration names that select it, unused slots null
    const char* canonical;       // the descriptor's dtype_name
    const char* format;          // NumPy's one-letter type code
    int32_t width;               // bytes per element in a raw buffer
    const char* java_signature;  // the Java array that carries it; null when none does
};

// The one type table. LONG and ULONG are selected by no name and describe themselves as int64,
// though their buffers hold 4-byte elements and Java carries them in int[]; float16 travels to
// Java as its bit pattern in a short[].
inline constexpr dtype_row kDtypeTable[] = {
    {INT8, {"int8"}, "int8", "b", 1, "[B"},
    {UINT8, {"uint8"}, "uint8", "B", 1, "[B"},
    {INT16, {"int16"}, "int16", "h", 2, "[S"},
    {UINT16, {"uint16"}, "uint16", "H", 2, "[S"},
    {INT32, {"int", "int32", "long"}, "int32", "i", 4, "[I"},
    {UINT32, {"uint", "uint32", "ulong"}, "uint32", "I", 4, "[I"},
    {LONG, {}, "int64", "q", 4, "[I"},
    {ULONG, {}, "int64", "q", 4, "[I"},
    {INT64, {"int64", "longlong"}, "int64", "q", 8, "[J"},
    {UINT64, {"uint64", "ulonglong"}, "uint64", "Q", 8, "[J"},
    {FLOAT, {"float", "float32"}, "float32", "f", 4, "[F"},
    {DOUBLE, {"float64", "double"}, "float64", "d", 8, "[D"},
    {FLOAT16, {"float16"}, "float16", "e", 2, "[S"},
    {BOOL, {"bool"}, "bool", "?", 1, "[Z"},
    {STR, {"str"}, "str", "s", 8, nullptr},
};

// The table's row index of every code from 0 to kLastDtypeCode (the table's size for a code that
// does not exist): a call sizes and types every node by code, and a scan of the table each time
// was a good part of a tiny call's own work.
inline constexpr int32_t kLastDtypeCode = STR;
struct dtype_index {
    size_t row[kLastDtypeCode + 1];
};
constexpr dtype_index make_dtype_index() {
    dtype_index index{};
    for (int32_t code = 0; code <= kLastDtypeCode; ++code) {
        index.row[code] = find_row_index(kDtypeTable, &dtype_row::code, code);
    }
    return index;
}
inline constexpr dtype_index kDtypeIndex = make_dtype_index();

constexpr size_t dtype_row_index(int32_t code) {
    return code >= 0 && code <= kLastDtypeCode ? kDtypeIndex.row[code] : std::size(kDtypeTable);
}

// The row of a code; null for codes that do not exist.
constexpr const dtype_row* find_dtype(int32_t code) {
    const size_t i = dtype_row_index(code);
    return i < std::size(kDtypeTable) ? &kDtypeTable[i] : nullptr;
}

// Element width in bytes: the one table every host and plug-in sizes its buffers by. Codes that
// do not exist count as 4 bytes.
constexpr int32_t dtype_width(int32_t code) {
    const size_t i = dtype_row_index(code);
    return i < std::size(kDtypeTable) ? kDtypeTable[i].width : 4;
}

static_assert([] {
    constexpr size_t none = std::size(kDtypeTable);
    for (const dtype_row& row : kDtypeTable) {
        const size_t at = dtype_row_index(row.code);
        if (at == none || kDtypeTable[at].code != row.code) return false;
    }
    return dtype_row_index(0) == none && dtype_row_index(-1) == none &&
           dtype_row_index(kLastDtypeCode + 1) == none;
}(),
              "every code of the type table is found through the index, and no other");

// Code of a configured type name, matched whole and ignoring ASCII case. Unknown names give INT64
// after a warning and the list of supported names; known, when given, tells the two apart.
int32_t Get_dtype_from_string(const char* name, bool* known = nullptr);

// One-letter NumPy type code and canonical name of a code; unknown codes get those of INT64.
void Get_dtype_format(int32_t code, std::string& format, std::string& dtype_name);

// Element width in bytes (dtype_width).
int32_t Get_dtype_size(int32_t code);

}  // namespace orlith

#include "common/dtype.h"

#include "common/log.h"

namespace orlith {

namespace {

// Whole-text match folding ASCII letters only. strcasecmp folds by the process's locale, which an
// interpreter sets from the environment: in a Turkish single-byte locale "I" would not fold to "i".
bool equal_ignoring_ascii_case(const char* text, const char* name) {
    for (;; ++text, ++name) {
        unsigned char a = static_cast<unsigned char>(*text);
        unsigned char b = static_cast<unsigned char>(*name);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
        // Reached only when both bytes are equal, so a zero here ends both texts at once. "int"
        // against "int8" has already failed above, comparing 0 with '8'.
        if (a == 0) return true;
    }
}

}  // namespace

int32_t Get_dtype_from_string(const char* name, bool* known) {
    if (known) *known = true;
    for (const dtype_row& row : kDtypeTable) {
        for (const char* candidate : row.names) {
            if (candidate && equal_ignoring_ascii_case(name, candidate)) return row.code;
        }
    }
    if (known) *known = false;
    log_warn("%s get a dtype %s no support and set to int64\n", "Get_dtype_from_string", name);
    log_info(
        "support int int32 int64 long longlong uint uint32 uint64 ulong ulonglong float float32 "
        "float64 double str int8 uint8 int16 uint16 float16 bool\n");
    return INT64;
}

void Get_dtype_format(int32_t code, std::string& format, std::string& dtype_name) {
    const dtype_row* row = find_dtype(code);
    if (!row) row = find_dtype(INT64);
    dtype_name = row->canonical;
    format = row->format;
}

int32_t Get_dtype_size(int32_t code) { return dtype_width(code); }

}  // namespace orlith

/*
 * Turns configured type names into element codes, and codes into NumPy type letters and canonical
 * names. A name is looked up by a linear search of one fixed table; the code it yields is what the
 * format and size functions take. Neither direction reports failure through its result: both fall
 * back to INT64, so a caller that must notice an unknown name has to pass known.
 */
#include "common/dtype.h"

#include "common/log.h"

namespace orlith {

namespace {

// Names that share one code; unused places are null and the search skips them.
struct name_group {
    const char* names[3];
    int32_t code;
};

// "long" gives INT32 and "longlong" INT64, so the two size their elements at 4 and 8 bytes. No
// name appears twice, so the order of the groups does not affect the result.
const name_group kNameGroups[] = {
    {{"int", "int32", "long"}, INT32},       {{"uint", "uint32", "ulong"}, UINT32},
    {{"int64", "longlong", nullptr}, INT64}, {{"uint64", "ulonglong", nullptr}, UINT64},
    {{"float", "float32", nullptr}, FLOAT},  {{"float64", "double", nullptr}, DOUBLE},
    {{"str", nullptr, nullptr}, STR},        {{"int8", nullptr, nullptr}, INT8},
    {{"uint8", nullptr, nullptr}, UINT8},    {{"int16", nullptr, nullptr}, INT16},
    {{"uint16", nullptr, nullptr}, UINT16},  {{"float16", nullptr, nullptr}, FLOAT16},
    {{"bool", nullptr, nullptr}, BOOL},
};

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

// name is read without a null check and must be a NUL-terminated text; known may be null.
int32_t Get_dtype_from_string(const char* name, bool* known) {
    if (known) *known = true;
    for (const auto& group : kNameGroups) {
        for (const char* candidate : group.names) {
            if (candidate && equal_ignoring_ascii_case(name, candidate)) return group.code;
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
    // These presets are the answer for INT64, which has no case of its own below.
    const char* letter = "q";
    const char* canonical = "int64";
    switch (code) {
        case INT32: letter = "i"; canonical = "int32"; break;
        case UINT32: letter = "I"; canonical = "uint32"; break;
        case UINT64: letter = "Q"; canonical = "uint64"; break;
        case FLOAT: letter = "f"; canonical = "float32"; break;
        case DOUBLE: letter = "d"; canonical = "float64"; break;
        case STR: letter = "s"; canonical = "str"; break;
        case INT8:
            letter = "b";
            canonical = "int8";
            break;
        case UINT8:
            letter = "B";
            canonical = "uint8";
            break;
        case INT16:
            letter = "h";
            canonical = "int16";
            break;
        case UINT16:
            letter = "H";
            canonical = "uint16";
            break;
        case FLOAT16:
            letter = "e";
            canonical = "float16";
            break;
        case BOOL:
            letter = "?";
            canonical = "bool";
            break;
        default: break;
    }
    dtype_name = canonical;
    format = letter;
}

int32_t Get_dtype_size(int32_t code) { return dtype_width(code); }

}  // namespace orlith

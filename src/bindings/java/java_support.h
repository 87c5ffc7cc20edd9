// What the JNI methods share: the Java array that carries each element type, and their checks.
#pragma once

#include <Python.h>
#include <jni.h>

#include <cstdint>
#include <iterator>

#include "common/dtype.h"
#include "common/log.h"

namespace orlith {

// The Java arrays that carry elements; which one carries a type is the type table's
// java_signature, so the table's width sizes both sides.
enum class java_kind { none, bytes, shorts, booleans, ints, longs, floats, doubles };

struct java_array_row {
    java_kind kind;
    const char* signature;  // as JNI names the array class and a field of its type
    const char* type_name;  // as the Java source writes it, for messages
};

inline constexpr java_array_row kJavaArrays[] = {
    {java_kind::bytes, "[B", "byte[]"},       {java_kind::shorts, "[S", "short[]"},
    {java_kind::booleans, "[Z", "boolean[]"}, {java_kind::ints, "[I", "int[]"},
    {java_kind::longs, "[J", "long[]"},       {java_kind::floats, "[F", "float[]"},
    {java_kind::doubles, "[D", "double[]"},
};

constexpr const java_array_row* find_java_array(java_kind kind) {
    return find_row(kJavaArrays, &java_array_row::kind, kind);
}

// The array kind of an element type; none for types no Java array carries and unknown codes.
constexpr java_kind kind_by_table(int32_t dtype) {
    // By index, not by the row's address: see find_row_index.
    const size_t at = dtype_row_index(dtype);
    if (at == std::size(kDtypeTable) || !kDtypeTable[at].java_signature) return java_kind::none;
    for (const java_array_row& row : kJavaArrays) {
        if (row.signature[1] == kDtypeTable[at].java_signature[1]) return row.kind;
    }
    return java_kind::none;
}

// The kinds of every code, worked out once: each node of each call asks.
struct java_kind_index {
    java_kind kind[kLastDtypeCode + 1];
};
constexpr java_kind_index make_java_kind_index() {
    java_kind_index index{};
    for (int32_t code = 0; code <= kLastDtypeCode; ++code) index.kind[code] = kind_by_table(code);
    return index;
}
inline constexpr java_kind_index kJavaKindIndex = make_java_kind_index();

constexpr java_kind kind_of(int32_t dtype) {
    return dtype >= 0 && dtype <= kLastDtypeCode ? kJavaKindIndex.kind[dtype] : java_kind::none;
}

inline const char* signature_of(java_kind kind) {
    const java_array_row* row = find_java_array(kind);
    return row ? row->signature : nullptr;
}

inline const char* java_type_of(java_kind kind) {
    const java_array_row* row = find_java_array(kind);
    return row ? row->type_name : "no array";
}

static_assert(kind_of(FLOAT16) == java_kind::shorts && kind_of(LONG) == java_kind::ints &&
                  kind_of(STR) == java_kind::none && kind_of(0) == java_kind::none,
              "the type table names the Java arrays this layer reads and writes");
static_assert(sizeof(jbyte) == dtype_width(INT8) && sizeof(jshort) == dtype_width(FLOAT16) &&
                  sizeof(jboolean) == dtype_width(BOOL) && sizeof(jint) == dtype_width(INT32) &&
                  sizeof(jlong) == dtype_width(INT64) && sizeof(jfloat) == dtype_width(FLOAT) &&
                  sizeof(jdouble) == dtype_width(DOUBLE),
              "every Java array element is as wide as the type it carries");

// Java methods take the interpreter lock themselves, so they only need a running interpreter.
inline bool interpreter_running(const char* caller) {
    if (Py_IsInitialized()) return true;
    log_error("%s the interpreter is not running\n", caller);
    return false;
}

}  // namespace orlith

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

// Copies elements [0, length) of a Java array of this kind into bytes, or bytes into them. The
// range lies inside the array (the caller measured it), so neither copy can throw; neither pins,
// so either may run with nothing pinned only.
inline void copy_from_array(JNIEnv* env, java_kind kind, jarray array, jsize length, void* bytes) {
    switch (kind) {
#define ORLITH_COPY(kind_name, Get, typed, element)                                         \
    case java_kind::kind_name:                                                             \
        env->Get(static_cast<typed>(array), 0, length, static_cast<element*>(bytes));      \
        break;
        ORLITH_COPY(bytes, GetByteArrayRegion, jbyteArray, jbyte)
        ORLITH_COPY(shorts, GetShortArrayRegion, jshortArray, jshort)
        ORLITH_COPY(booleans, GetBooleanArrayRegion, jbooleanArray, jboolean)
        ORLITH_COPY(ints, GetIntArrayRegion, jintArray, jint)
        ORLITH_COPY(longs, GetLongArrayRegion, jlongArray, jlong)
        ORLITH_COPY(floats, GetFloatArrayRegion, jfloatArray, jfloat)
        ORLITH_COPY(doubles, GetDoubleArrayRegion, jdoubleArray, jdouble)
#undef ORLITH_COPY
        default:
            break;
    }
}

inline void copy_to_array(JNIEnv* env, java_kind kind, jarray array, jsize length,
                          const void* bytes) {
    switch (kind) {
#define ORLITH_COPY(kind_name, Set, typed, element)                                        \
    case java_kind::kind_name:                                                            \
        env->Set(static_cast<typed>(array), 0, length, static_cast<const element*>(bytes)); \
        break;
        ORLITH_COPY(bytes, SetByteArrayRegion, jbyteArray, jbyte)
        ORLITH_COPY(shorts, SetShortArrayRegion, jshortArray, jshort)
        ORLITH_COPY(booleans, SetBooleanArrayRegion, jbooleanArray, jboolean)
        ORLITH_COPY(ints, SetIntArrayRegion, jintArray, jint)
        ORLITH_COPY(longs, SetLongArrayRegion, jlongArray, jlong)
        ORLITH_COPY(floats, SetFloatArrayRegion, jfloatArray, jfloat)
        ORLITH_COPY(doubles, SetDoubleArrayRegion, jdoubleArray, jdouble)
#undef ORLITH_COPY
        default:
            break;
    }
}

// Java methods take the interpreter lock themselves, so they only need a running interpreter.
inline bool interpreter_running(const char* caller) {
    if (Py_IsInitialized()) return true;
    log_error("%s the interpreter is not running\n", caller);
    return false;
}

}  // namespace orlith

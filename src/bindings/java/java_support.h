// What the JNI methods share: the Java array that carries each element type, and their checks.
#pragma once

#include <Python.h>
#include <jni.h>

#include <cstdint>

#include "common/dtype.h"
#include "common/log.h"

namespace orlith {

// The Java array of each element type: as wide as the type's elements (float16 travels as its
// bit pattern in a short[]), so the type table's width sizes both sides.
enum class java_kind { none, bytes, shorts, booleans, ints, longs, floats, doubles };

inline java_kind kind_of(int32_t dtype) {
    switch (dtype) {
        case INT8:
        case UINT8: return java_kind::bytes;
        case INT16:
        case UINT16:
        case FLOAT16: return java_kind::shorts;
        case BOOL: return java_kind::booleans;
        case INT32:
        case UINT32:
        case LONG:
        case ULONG: return java_kind::ints;
        case INT64:
        case UINT64: return java_kind::longs;
        case FLOAT: return java_kind::floats;
        case DOUBLE: return java_kind::doubles;
        default: return java_kind::none;
    }
}

inline const char* signature_of(java_kind kind) {
    switch (kind) {
        case java_kind::bytes: return "[B";
        case java_kind::shorts: return "[S";
        case java_kind::booleans: return "[Z";
        case java_kind::ints: return "[I";
        case java_kind::longs: return "[J";
        case java_kind::floats: return "[F";
        case java_kind::doubles: return "[D";
        default: return nullptr;
    }
}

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

// The Java methods that describe an engine's stages (vexa.Engine.inputs and outputs, read through
// the C interface's stage functions) and the array kind of each element type.
#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/java/java_support.h"
#include "common/dtype.h"
#include "common/log.h"
#include "core/engine_registry.h"
#include "orlith.h"

namespace orlith {
namespace {

// A Java string of UTF-8 text. NewStringUTF reads modified UTF-8, in which characters beyond 16
// bits are written otherwise, so the text goes over as UTF-16; bytes that are no UTF-8 become
// U+FFFD. Null (the Java exception cleared) when the JVM has no room.
jstring java_string(JNIEnv* env, const char* text) {
    std::u16string units;
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    while (*at) {
        uint32_t code = *at;
        int follow = code < 0x80         ? 0
                     : (code >> 5) == 6  ? 1
                     : (code >> 4) == 14 ? 2
                     : (code >> 3) == 30 ? 3
                                         : -1;
        ++at;
        if (follow < 0) {
            units.push_back(u'\uFFFD');
            continue;
        }
        code &= follow == 0 ? 0x7F : 0x3F >> follow;
        bool fits = true;
        for (int i = 0; i < follow && fits; ++i) {
            fits = (*at >> 6) == 2;
            if (fits) code = (code << 6) | (*at++ & 0x3F);
        }
        if (!fits || code > 0x10FFFF) {
            units.push_back(u'\uFFFD');
        } else if (code >= 0x10000) {
            units.push_back(char16_t(0xD800 + ((code - 0x10000) >> 10)));
            units.push_back(char16_t(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            units.push_back(char16_t(code));
        }
    }
    jstring made =
        env->NewString(reinterpret_cast<const jchar*>(units.data()), jsize(units.size()));
    if (!made) env->ExceptionClear();
    return made;
}

// The nodes of a stage as vexa.Node[]; null after an Error line.
jobjectArray stage_nodes_java(JNIEnv* env, jlong handle, jint stage, bool outputs) {
    const char* const name = "vexa.Engine";
    // Keeps the engine, and with it the names the records point to, alive until the Java
    // strings are made: a close on another thread may delete it meanwhile.
    engine_ref engine = engine_of(name, handle);
    if (!engine) return nullptr;
    const int32_t count = sdk_stage_nodes_cc(handle, stage, outputs ? 1 : 0, nullptr, 0);
    if (count < 0) return nullptr;
    std::vector<orlith_node> nodes(static_cast<size_t>(count));
    if (sdk_stage_nodes_cc(handle, stage, outputs ? 1 : 0, nodes.data(), count) != count) {
        return nullptr;
    }
    jclass node_class = env->FindClass("vexa/Node");
    jmethodID make =
        node_class ? env->GetMethodID(node_class, "<init>", "(Ljava/lang/String;I[J)V") : nullptr;
    jobjectArray made = make ? env->NewObjectArray(count, node_class, nullptr) : nullptr;
    if (!made) {
        env->ExceptionClear();
        log_error("%s vexa.Node is missing or not the one of this library\n", name);
        return nullptr;
    }
    for (int32_t i = 0; i < count; ++i) {
        const orlith_node& node = nodes[size_t(i)];
        jstring text = java_string(env, node.name);
        jlongArray shape = nullptr;
        if (text && node.rank >= 0) {
            shape = env->NewLongArray(node.rank);
            if (shape) {
                env->SetLongArrayRegion(shape, 0, node.rank,
                                        reinterpret_cast<const jlong*>(node.shape));
            }
        }
        jobject record = text && (shape || node.rank < 0)
                             ? env->NewObject(node_class, make, text, jint(node.dtype), shape)
                             : nullptr;
        if (!record) {
            env->ExceptionClear();
            log_error("%s the JVM has no room for the nodes of stage %d\n", name, int(stage));
            return nullptr;
        }
        env->SetObjectArrayElement(made, i, record);
        env->DeleteLocalRef(record);
        env->DeleteLocalRef(text);
        if (shape) env->DeleteLocalRef(shape);
    }
    return made;
}

}  // namespace
}  // namespace orlith

using namespace orlith;

extern "C" {

ORLITH_API JNIEXPORT jint JNICALL Java_vexa_vexa_stage_1count(JNIEnv*, jclass,
                                                              jlong handle) noexcept {
    return sdk_stage_count_cc(handle);
}

ORLITH_API JNIEXPORT jobjectArray JNICALL Java_vexa_vexa_stage_1nodes(JNIEnv* env, jclass,
                                                                      jlong handle, jint stage,
                                                                      jboolean outputs) noexcept {
    try {
        return stage_nodes_java(env, handle, stage, outputs == JNI_TRUE);
    } catch (...) {
        env->ExceptionClear();
        log_error("vexa.Engine the nodes of stage %d cannot be read\n", int(stage));
        return nullptr;
    }
}

// The java_kind of every type code; 0 for codes no tensor carries (text, unknown ones).
ORLITH_API JNIEXPORT jintArray JNICALL Java_vexa_vexa_dtype_1kinds(JNIEnv* env, jclass) noexcept {
    jint kinds[kLastDtypeCode + 1] = {};
    for (int32_t code = 0; code <= kLastDtypeCode; ++code) kinds[code] = jint(kind_of(code));
    jintArray made = env->NewIntArray(kLastDtypeCode + 1);
    if (made) {
        env->SetIntArrayRegion(made, 0, kLastDtypeCode + 1, kinds);
    } else {
        env->ExceptionClear();
    }
    return made;
}

}  // extern "C"

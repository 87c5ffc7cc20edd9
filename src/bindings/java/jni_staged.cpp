// The holder call of the Java class this library ships (vexa.HolderCall): small arrays reach the
// library copied into a staging buffer of the calling Java thread, and results leave it the same
// way, so that a call makes no JNI call back into the JVM; a call back costs a crossing of the
// JVM's thread-state barrier, and a holder call through JNI (jni.cpp) makes one to three per
// node. The Java side stages only calls it finds in order: anything else (a missing field, a null
// or short array, more bytes than the buffer holds) goes to the JNI holder call, which reports it.
//
// The staging buffer, in the machine's byte order, 16-byte aligned; a stage of m outputs and n
// inputs, nodes counted outputs first:
//   int64 slot k (k < m + n)    the bytes of node k: an output's room, an input's data
//   int64 slot m + n + i        written here: the bytes output i needs
//   int64 slot 2m + n           written here: how many outputs, from the first on, hold their result
//   node k's bytes              from the end of the slots rounded up to 16, each node's at the end
//                               of the one before rounded up to 16
//
// Locks: nothing here calls into the JVM, so the interpreter lock may be held throughout; a busy
// engine is still waited for with no lock held, as on every host path.
#include <Python.h>
#include <jni.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "bindings/c/boundary.h"
#include "bindings/java/holder_fields.h"
#include "bindings/java/java_support.h"
#include "common/dtype.h"
#include "common/interpreter_lock.h"
#include "common/log.h"
#include "core/c_process_path.h"
#include "core/call_table.h"
#include "core/engine_call.h"
#include "core/engine_registry.h"
#include "orlith.h"

namespace orlith {
namespace {

constexpr uint64_t kStagingAlign = 16;

constexpr uint64_t rounded_up(uint64_t bytes) {
    return (bytes + kStagingAlign - 1) / kStagingAlign * kStagingAlign;
}

// The pointers of one call into a staging buffer; false when the buffer's slots describe more
// than its capacity holds (the Java side never writes such a buffer).
bool lay_out(unsigned char* base, uint64_t capacity, size_t m, size_t n, void** outputs,
             void** inputs) {
    const int64_t* bytes = reinterpret_cast<const int64_t*>(base);
    uint64_t at = rounded_up(8 * (2 * uint64_t(m) + n + 1));
    if (at > capacity) return false;
    for (size_t k = 0; k < m + n; ++k) {
        if (bytes[k] < 0 || uint64_t(bytes[k]) > capacity - at) return false;
        (k < m ? outputs[k] : inputs[k - m]) = base + at;
        at = std::min(capacity, at + rounded_up(uint64_t(bytes[k])));
    }
    return true;
}

jint process_staged(jlong handle, jint net_stage, jint batch, jlong address, jint capacity) {
    const char* const name = kHolderProcessName;
    if (handle == 0) {
        log_error("%s no engine: the handle is 0\n", name);
        return -1;
    }
    if (!interpreter_running(name)) return -1;
    // A thread that came in holding the interpreter lock (Java called from Python) lets it go
    // while it waits for a busy engine.
    interpreter_lock_released held;
    const C_sub_graph* found = nullptr;
    engine_ref engine = find_holder_stage(name, handle, net_stage, found);
    if (!engine) return -1;
    const C_sub_graph& graph = *found;
    const size_t m = graph.output.size(), n = graph.input.size();

    auto* base = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(address));
    call_table<void*> output_data(m), input_data(n);
    if (!output_data.ok() || !input_data.ok()) {
        log_error("%s malloc failed\n", name);
        return -1;
    }
    if (!base || uintptr_t(base) % kStagingAlign != 0 || capacity < 0 ||
        !lay_out(base, uint64_t(capacity), m, n, output_data.data(), input_data.data())) {
        log_error("%s the staged arrays do not fit their buffer\n", name);
        return -1;
    }
    int64_t* slots = reinterpret_cast<int64_t*>(base);
    for (size_t i = 0; i < n; ++i) {
        const C_node_info& node = graph.input[i];
        const int64_t needed = input_bytes_needed(node, batch);
        // An input whose size the shape leaves open is the C path's to refuse.
        if (needed > slots[m + i]) {
            log_input_too_short(name, node, slots[m + i] / dtype_width(node.dtype), batch, needed);
            return -1;
        }
    }

    int32_t status;
    int32_t written = 0;
    {
        engine_call call(*engine, name, engine_call::without_interpreter_lock);
        if (!call.entered()) {
            status = -1;
        } else {
            host_interpreter_lock interpreter(host_interpreter_lock::not_held);
            status = guarded(name, int32_t(-1), [&] {
                return process_c_entered(call, "sdk_process_cc", net_stage, batch,
                                         input_data.data(), output_data.data(),
                                         output_room{slots, slots + m + n, &written});
            });
        }
    }
    slots[2 * m + n] = written;
    // The last reference destroys the engine (a delete ran meanwhile); that takes the interpreter
    // lock itself.
    engine.reset();
    held.reacquire();
    return status;
}

// A stage's nodes as the Java side stages them: {String[] fields, long[] numbers}, numbers being
// the output and input counts, each node's java_kind (outputs first), and each input's elements
// per batch entry (-1 when the shape leaves them open or they pass what a Java array holds).
// Null, with nothing logged, for no engine, no such stage, or a field name the JVM cannot take
// as written: the JNI holder call then runs and reports.
jobjectArray stage_nodes(JNIEnv* env, jlong handle, jint net_stage) {
    if (handle == 0 || !Py_IsInitialized()) return nullptr;
    engine_ref engine = find_engine(handle);
    const C_sub_graph* graph = engine ? engine->find_stage(net_stage) : nullptr;
    if (!graph) return nullptr;
    const size_t m = graph->output.size(), n = graph->input.size();
    if (m + n > size_t(INT32_MAX / 4)) return nullptr;

    jclass string_class = env->FindClass("java/lang/String");
    jclass object_class = string_class ? env->FindClass("java/lang/Object") : nullptr;
    jobjectArray fields =
        object_class ? env->NewObjectArray(jsize(m + n), string_class, nullptr) : nullptr;
    jlongArray numbers = fields ? env->NewLongArray(jsize(2 + m + 2 * n)) : nullptr;
    jobjectArray nodes = numbers ? env->NewObjectArray(2, object_class, nullptr) : nullptr;
    if (!nodes) {
        env->ExceptionClear();  // OutOfMemoryError
        return nullptr;
    }
    call_table<jlong> values(2 + m + 2 * n);
    if (!values.ok()) return nullptr;
    values[0] = jlong(m);
    values[1] = jlong(n);
    for (size_t k = 0; k < m + n; ++k) {
        const C_node_info& node = k < m ? graph->output[k] : graph->input[k - m];
        const std::string field = field_name(node);
        // The JVM reads modified UTF-8, in which characters beyond 16 bits are written otherwise.
        for (const char c : field) {
            if (static_cast<unsigned char>(c) >= 0xF0) return nullptr;
        }
        jstring text = env->NewStringUTF(field.c_str());
        if (!text) {
            env->ExceptionClear();
            return nullptr;
        }
        env->SetObjectArrayElement(fields, jsize(k), text);
        env->DeleteLocalRef(text);
        values[2 + k] = jlong(kind_of(node.dtype));
        if (k >= m) {
            const int64_t row = input_bytes_needed(node, 1);
            const int64_t width = dtype_width(node.dtype);
            values[2 + m + n + (k - m)] =
                row < 0 || width <= 0 || row / width > INT32_MAX ? -1 : jlong(row / width);
        }
    }
    env->SetLongArrayRegion(numbers, 0, jsize(values.size()), values.data());
    env->SetObjectArrayElement(nodes, 0, fields);
    env->SetObjectArrayElement(nodes, 1, numbers);
    return nodes;
}

}  // namespace
}  // namespace orlith

using namespace orlith;

extern "C" {

ORLITH_API JNIEXPORT jint JNICALL Java_vexa_vexa_process_1staged(JNIEnv*, jclass, jlong handle,
                                                                 jint net_stage, jint batch,
                                                                 jlong address,
                                                                 jint capacity) noexcept {
    return guarded(kHolderProcessName, jint(-1), [&] {
        return process_staged(handle, net_stage, batch, address, capacity);
    });
}

ORLITH_API JNIEXPORT jobjectArray JNICALL Java_vexa_vexa_stage_1nodes(JNIEnv* env, jclass,
                                                                      jlong handle,
                                                                      jint net_stage) noexcept {
    try {
        return stage_nodes(env, handle, net_stage);
    } catch (...) {
        return nullptr;  // the JNI holder call runs and reports
    }
}

// The address of a direct buffer; 0 for any other object.
ORLITH_API JNIEXPORT jlong JNICALL Java_vexa_vexa_staging_1address(JNIEnv* env, jclass,
                                                                   jobject buffer) noexcept {
    void* address = buffer ? env->GetDirectBufferAddress(buffer) : nullptr;
    return jlong(reinterpret_cast<uintptr_t>(address));
}

}  // extern "C"

// The Java methods for hosts that name no fields: vexa.vexa.sdk_process_tensors, whose vexa.Tensor
// inputs and outputs carry their own shapes, and the error and version texts.
//
// Locks, as for the holder call (jni.cpp): every JNI call that may allocate happens with nothing
// held; the inputs are pinned only once the engine is ours, and the interpreter lock is taken
// after pinning and let go before unpinning. The results are measured and copied into buffers of
// our own under the interpreter lock, and become Java arrays once every lock is let go.
#include <Python.h>
#include <jni.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "bindings/c/boundary.h"
#include "bindings/java/critical_pins.h"
#include "bindings/java/java_support.h"
#include "common/dtype.h"
#include "common/interpreter_lock.h"
#include "common/log.h"
#include "core/c_process_path.h"
#include "core/call_table.h"
#include "core/engine_call.h"
#include "core/engine_registry.h"
#include "core/version.h"
#include "orlith.h"

namespace orlith {
namespace {

const char* const kProcessTensors = "Java_vexa_vexa_sdk_1process_1tensors";

// vexa.Tensor and the primitive array classes, looked up once per process and kept (global
// references: the classes stay loaded while we may use their IDs).
struct tensor_classes {
    jclass tensor = nullptr;
    jfieldID data = nullptr;
    jfieldID shape = nullptr;
    jmethodID make = nullptr;  // the private Tensor(Object, long[]) of results
    jclass arrays[8] = {};     // by java_kind
    bool ok = false;
};

jclass global_class(JNIEnv* env, const char* name) {
    jclass local = env->FindClass(name);
    if (!local) {
        env->ExceptionClear();
        return nullptr;
    }
    jclass global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return global;
}

// Null after an Error line when vexa.Tensor is not the class this library expects.
const tensor_classes* classes(JNIEnv* env) {
    static const tensor_classes* const found = [env]() -> const tensor_classes* {
        auto* made = new tensor_classes;  // kept for the process, as the classes are
        made->tensor = global_class(env, "vexa/Tensor");
        if (made->tensor) {
            made->data = env->GetFieldID(made->tensor, "data", "Ljava/lang/Object;");
            if (made->data) made->shape = env->GetFieldID(made->tensor, "shape", "[J");
            if (made->shape) {
                made->make = env->GetMethodID(made->tensor, "<init>", "(Ljava/lang/Object;[J)V");
            }
            if (!made->make) env->ExceptionClear();
        }
        bool arrays = true;
        for (const java_array_row& row : kJavaArrays) {
            jclass& slot = made->arrays[int(row.kind)];
            slot = global_class(env, row.signature);
            arrays = arrays && slot;
        }
        made->ok = made->make && arrays;
        return made;
    }();
    if (found->ok) return found;
    log_error(
        "%s vexa.Tensor is missing or not the one of this library: use the vexa.jar that "
        "came with it\n",
        kProcessTensors);
    return nullptr;
}

// Input i's descriptor and its array, read from its Tensor; the descriptor's data stays null
// until the array is pinned. False after an Error line.
bool read_input(JNIEnv* env, const tensor_classes& known, jobjectArray inputs, size_t i,
                const C_node_info& node, orlith_tensor& described, jarray& array) {
    const int index = int(i);
    jobject tensor = env->GetObjectArrayElement(inputs, jsize(i));
    if (!tensor) {
        log_error("%s input %d (%s) is null\n", kProcessTensors, index, node.name.c_str());
        return false;
    }
    array = static_cast<jarray>(env->GetObjectField(tensor, known.data));
    jlongArray shape = static_cast<jlongArray>(env->GetObjectField(tensor, known.shape));
    env->DeleteLocalRef(tensor);
    const java_kind kind = kind_of(node.dtype);
    if (kind == java_kind::none) {
        log_error("%s input %d (%s) is of type %s, which no Java array carries\n", kProcessTensors,
                  index, node.name.c_str(), node.dtype_name.c_str());
        return false;
    }
    if (!array || !shape || !env->IsInstanceOf(array, known.arrays[int(kind)])) {
        java_kind given = java_kind::none;
        for (int other = 0; array && other < 8; ++other) {
            if (known.arrays[other] && env->IsInstanceOf(array, known.arrays[other])) {
                given = java_kind(other);
            }
        }
        log_error("%s input %d (%s) of type %s needs a %s , not %s\n", kProcessTensors, index,
                  node.name.c_str(), node.dtype_name.c_str(), java_type_of(kind),
                  given == java_kind::none ? "this array" : java_type_of(given));
        return false;
    }
    const jsize rank = env->GetArrayLength(shape);
    if (rank > ORLITH_MAX_RANK) {
        log_error("%s input %d (%s) has rank %d , a tensor holds 0 to %d dimensions\n",
                  kProcessTensors, index, node.name.c_str(), int(rank), ORLITH_MAX_RANK);
        return false;
    }
    described.rank = int32_t(rank);
    env->GetLongArrayRegion(shape, 0, rank, reinterpret_cast<jlong*>(described.shape));
    env->DeleteLocalRef(shape);
    described.dtype = node.dtype;
    described.bytes = int64_t(env->GetArrayLength(array)) * dtype_width(node.dtype);
    return true;
}

// A Java array of the node's kind holding the result's bytes; null (a Java exception cleared)
// when the JVM has no room for it.
jarray java_array(JNIEnv* env, java_kind kind, jsize length, const void* bytes) {
    jarray made = nullptr;
    switch (kind) {
#define ORLITH_ARRAY(kind_name, New, Set, element)                          \
    case java_kind::kind_name:                                              \
        if (auto typed = env->New(length)) {                                \
            env->Set(typed, 0, length, static_cast<const element*>(bytes)); \
            made = typed;                                                   \
        }                                                                   \
        break;
        ORLITH_ARRAY(bytes, NewByteArray, SetByteArrayRegion, jbyte)
        ORLITH_ARRAY(shorts, NewShortArray, SetShortArrayRegion, jshort)
        ORLITH_ARRAY(booleans, NewBooleanArray, SetBooleanArrayRegion, jboolean)
        ORLITH_ARRAY(ints, NewIntArray, SetIntArrayRegion, jint)
        ORLITH_ARRAY(longs, NewLongArray, SetLongArrayRegion, jlong)
        ORLITH_ARRAY(floats, NewFloatArray, SetFloatArrayRegion, jfloat)
        ORLITH_ARRAY(doubles, NewDoubleArray, SetDoubleArrayRegion, jdouble)
#undef ORLITH_ARRAY
        default:
            break;
    }
    if (!made) env->ExceptionClear();  // OutOfMemoryError
    return made;
}

// The outputs as a Tensor[]; null after an Error line.
jobjectArray java_results(JNIEnv* env, const tensor_classes& known, const C_sub_graph& graph,
                          const call_table<orlith_tensor>& outputs,
                          const call_table<std::unique_ptr<char[]>>& buffers) {
    const size_t m = graph.output.size();
    jobjectArray results = env->NewObjectArray(jsize(m), known.tensor, nullptr);
    if (!results) {
        env->ExceptionClear();
        log_error("%s the JVM has no room for the results\n", kProcessTensors);
        return nullptr;
    }
    for (size_t i = 0; i < m; ++i) {
        const orlith_tensor& result = outputs[i];
        const int64_t width = dtype_width(graph.output[i].dtype);
        const int64_t length = result.size / width;
        if (length > INT32_MAX - 8) {  // the JVM's own limit lies a little below
            log_error("%s output %d (%s) has %lld elements , more than a Java array holds\n",
                      kProcessTensors, int(i), graph.output[i].name.c_str(),
                      static_cast<long long>(length));
            return nullptr;
        }
        jarray data =
            java_array(env, kind_of(graph.output[i].dtype), jsize(length), buffers[i].get());
        jlongArray shape = env->NewLongArray(result.rank);
        if (shape) {
            env->SetLongArrayRegion(shape, 0, result.rank,
                                    reinterpret_cast<const jlong*>(result.shape));
        }
        jobject tensor =
            data && shape ? env->NewObject(known.tensor, known.make, data, shape) : nullptr;
        if (!tensor) {
            env->ExceptionClear();
            log_error("%s the JVM has no room for output %d (%s)\n", kProcessTensors, int(i),
                      graph.output[i].name.c_str());
            return nullptr;
        }
        env->SetObjectArrayElement(results, jsize(i), tensor);
        env->DeleteLocalRef(tensor);
        env->DeleteLocalRef(shape);
        env->DeleteLocalRef(data);
    }
    return results;
}

jobjectArray process_tensors_java(JNIEnv* env, jlong handle, jint stage, jobjectArray inputs) {
    const tensor_classes* known = classes(env);
    if (!known) return nullptr;
    if (handle == 0) {
        log_error("%s no engine: the handle is 0\n", kProcessTensors);
        return nullptr;
    }
    if (!interpreter_running(kProcessTensors)) return nullptr;
    // A thread that came in holding the interpreter lock (Java called from Python) lets it go
    // for the whole call: the JNI calls that read the inputs and make the results may wait for
    // the JVM, whose collector may wait for a thread that has pinned an array and waits for the
    // lock.
    interpreter_lock_released held;
    engine_ref engine = find_engine(handle);
    if (!engine) {
        log_error("%s bad handle %lld\n", kProcessTensors, static_cast<long long>(handle));
        return nullptr;
    }
    const C_sub_graph* found = engine->find_stage(stage);
    if (!found) {
        log_error("%s bad stage %d\n", kProcessTensors, int(stage));
        return nullptr;
    }
    const C_sub_graph& graph = *found;
    const size_t n = graph.input.size(), m = graph.output.size();
    const jsize given = inputs ? env->GetArrayLength(inputs) : 0;
    if (size_t(given) != n) {
        log_error("%s stage %d takes %d inputs , %d given\n", kProcessTensors, int(stage), int(n),
                  int(given));
        return nullptr;
    }

    call_table<orlith_tensor> described_inputs(n), outputs(m);
    call_table<jarray> arrays(n);
    call_table<std::unique_ptr<char[]>> buffers(m);
    if (!described_inputs.ok() || !outputs.ok() || !arrays.ok() || !buffers.ok()) {
        log_error("%s malloc failed\n", kProcessTensors);
        return nullptr;
    }
    if (env->EnsureLocalCapacity(jint(std::min<size_t>(n + 8, INT32_MAX))) != 0) {
        env->ExceptionClear();
        log_error("%s malloc failed\n", kProcessTensors);
        return nullptr;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!read_input(env, *known, inputs, i, graph.input[i], described_inputs[i], arrays[i])) {
            return nullptr;
        }
    }

    // The results' buffers are ours, sized by the results: Java arrays cannot be made while the
    // interpreter lock is held.
    const output_allocator allocate = [&buffers](size_t i, int64_t bytes) -> void* {
        buffers[i].reset(new (std::nothrow) char[size_t(bytes > 0 ? bytes : 1)]);
        return buffers[i].get();
    };
    int32_t status = -1;
    {
        engine_call call(*engine, kProcessTensors, engine_call::without_interpreter_lock);
        if (call.entered()) {
            critical_pins pins(env, n);
            size_t pinned = pins.ok() ? 0 : n;
            for (; pinned < n; ++pinned) {
                // Inputs are only read: nothing to copy back.
                void* data = pins.pin(arrays[pinned], JNI_ABORT);
                if (!data && described_inputs[pinned].bytes != 0) break;
                described_inputs[pinned].data = data;
            }
            if (!pins.ok()) {
                log_error("%s malloc failed\n", kProcessTensors);
            } else if (pinned != n) {
                pins.release();
                log_error("%s input %d (%s) cannot be pinned\n", kProcessTensors, int(pinned),
                          graph.input[pinned].name.c_str());
            } else {
                host_interpreter_lock interpreter;
                status = guarded(kProcessTensors, int32_t(-1), [&] {
                    return process_tensors_entered(call, "sdk_process_tensors", stage,
                                                   described_inputs.data(), int32_t(n),
                                                   outputs.data(), int32_t(m), &allocate);
                });
            }
        }
    }
    // The results are made while the engine is still ours: its stage names their nodes.
    jobjectArray results =
        status == 0 ? java_results(env, *known, graph, outputs, buffers) : nullptr;
    // The last reference destroys the engine (a delete ran meanwhile); that takes the interpreter
    // lock itself.
    engine.reset();
    return results;
}

jstring java_text(JNIEnv* env, const std::string& text) {
    jstring made = env->NewStringUTF(text.c_str());
    if (!made) env->ExceptionClear();
    return made;
}

}  // namespace
}  // namespace orlith

using namespace orlith;

extern "C" {

ORLITH_API JNIEXPORT jobjectArray JNICALL Java_vexa_vexa_sdk_1process_1tensors(
    JNIEnv* env, jclass, jlong handle, jint stage, jobjectArray inputs) noexcept {
    return guarded(kProcessTensors, jobjectArray(nullptr),
                   [&] { return process_tensors_java(env, handle, stage, inputs); });
}

ORLITH_API JNIEXPORT jstring JNICALL Java_vexa_vexa_sdk_1last_1error(JNIEnv* env, jclass) noexcept {
    try {
        return java_text(env, last_error_of_this_thread());
    } catch (...) {
        return nullptr;
    }
}

ORLITH_API JNIEXPORT jstring JNICALL Java_vexa_vexa_sdk_1version(JNIEnv* env, jclass) noexcept {
    try {
        return java_text(env, library_version());
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"

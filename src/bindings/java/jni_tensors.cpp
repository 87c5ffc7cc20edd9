// The Java methods for hosts that name no fields: vexa.vexa.sdk_process_tensors and vexa.Engine's
// run, whose vexa.Tensor inputs and outputs carry their own shapes, and the error and version
// texts. A tensor holds a primitive array, pinned for the call, or a direct buffer, read where it
// lies. sdk_process_tensors gives its results as new Java arrays; Engine.run's way is below.
//
// Locks, as for the holder call (jni.cpp): every JNI call that may allocate happens with nothing
// held; the inputs are pinned only once the engine is ours, and the interpreter lock is taken
// after pinning and let go before unpinning. The results are measured and copied into buffers of
// our own under the interpreter lock, and become Java arrays once every lock is let go.
#include <Python.h>
#include <jni.h>

#include <cstdint>
#include <cstdlib>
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
const char* const kEngineRun = "vexa.Engine.run";

// vexa.Tensor and the primitive array classes, looked up once per process and kept (global
// references: the classes stay loaded while we may use their IDs).
struct tensor_classes {
    jclass tensor = nullptr;
    jfieldID data = nullptr;
    jfieldID shape = nullptr;
    jfieldID dtype = nullptr;
    jmethodID make = nullptr;  // the private Tensor(Object, long[]) of results
    jclass buffer = nullptr;   // java.nio.ByteBuffer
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
const tensor_classes* classes(JNIEnv* env, const char* caller) {
    static const tensor_classes* const found = [env]() -> const tensor_classes* {
        auto* made = new tensor_classes;  // kept for the process, as the classes are
        made->tensor = global_class(env, "vexa/Tensor");
        if (made->tensor) {
            made->data = env->GetFieldID(made->tensor, "data", "Ljava/lang/Object;");
            if (made->data) made->shape = env->GetFieldID(made->tensor, "shape", "[J");
            if (made->shape) made->dtype = env->GetFieldID(made->tensor, "dtype", "I");
            if (made->dtype) {
                made->make = env->GetMethodID(made->tensor, "<init>", "(Ljava/lang/Object;[J)V");
            }
            if (!made->make) env->ExceptionClear();
        }
        made->buffer = global_class(env, "java/nio/ByteBuffer");
        bool arrays = true;
        for (const java_array_row& row : kJavaArrays) {
            jclass& slot = made->arrays[int(row.kind)];
            slot = global_class(env, row.signature);
            arrays = arrays && slot;
        }
        made->ok = made->make && made->buffer && arrays;
        return made;
    }();
    if (found->ok) return found;
    log_error(
        "%s vexa.Tensor is missing or not the one of this library: use the vexa.jar that "
        "came with it\n",
        caller);
    return nullptr;
}

// Input i's descriptor and its array, read from its Tensor. The descriptor of an array stays
// without data until the array is pinned; a buffer's is complete, its array null. False after an
// Error line.
bool read_input(JNIEnv* env, const tensor_classes& known, const char* caller, jobjectArray inputs,
                size_t i, const C_node_info& node, orlith_tensor& described, jarray& array) {
    const int index = int(i);
    jobject tensor = env->GetObjectArrayElement(inputs, jsize(i));
    if (!tensor) {
        log_error("%s input %d (%s) is null\n", caller, index, node.name.c_str());
        return false;
    }
    jobject data = env->GetObjectField(tensor, known.data);
    jlongArray shape = static_cast<jlongArray>(env->GetObjectField(tensor, known.shape));
    const jint dtype = env->GetIntField(tensor, known.dtype);
    env->DeleteLocalRef(tensor);
    if (!data) {
        log_error("%s input %d (%s) is a closed tensor\n", caller, index, node.name.c_str());
        return false;
    }
    const jsize rank = shape ? env->GetArrayLength(shape) : 0;
    if (rank > ORLITH_MAX_RANK) {
        log_error("%s input %d (%s) has rank %d , a tensor holds 0 to %d dimensions\n", caller,
                  index, node.name.c_str(), int(rank), ORLITH_MAX_RANK);
        return false;
    }
    described.rank = int32_t(rank);
    if (shape) {
        env->GetLongArrayRegion(shape, 0, rank, reinterpret_cast<jlong*>(described.shape));
        env->DeleteLocalRef(shape);
    }
    if (env->IsInstanceOf(data, known.buffer)) {
        // The type is the tensor's own, which the library checks against the node's.
        described.data = env->GetDirectBufferAddress(data);
        described.bytes = env->GetDirectBufferCapacity(data);
        described.dtype = dtype;
        array = nullptr;
        env->DeleteLocalRef(data);
        if (!described.data || described.bytes < 0) {
            log_error("%s input %d (%s) is not a direct buffer\n", caller, index,
                      node.name.c_str());
            return false;
        }
        return true;
    }
    array = static_cast<jarray>(data);
    const java_kind kind = kind_of(node.dtype);
    if (kind == java_kind::none) {
        log_error("%s input %d (%s) is of type %s, which no Java array carries\n", caller, index,
                  node.name.c_str(), node.dtype_name.c_str());
        return false;
    }
    if (!env->IsInstanceOf(array, known.arrays[int(kind)])) {
        java_kind given = java_kind::none;
        for (int other = 0; other < 8; ++other) {
            if (known.arrays[other] && env->IsInstanceOf(array, known.arrays[other])) {
                given = java_kind(other);
            }
        }
        log_error("%s input %d (%s) of type %s needs a %s , not %s\n", caller, index,
                  node.name.c_str(), node.dtype_name.c_str(), java_type_of(kind),
                  given == java_kind::none ? "this array" : java_type_of(given));
        return false;
    }
    described.dtype = node.dtype;
    described.bytes = int64_t(env->GetArrayLength(array)) * dtype_width(node.dtype);
    return true;
}

// A Java array of the node's kind holding the result's bytes; null (a Java exception cleared)
// when the JVM has no room for it.
jarray java_array(JNIEnv* env, java_kind kind, jsize length, const void* bytes) {
    jarray made = nullptr;
    switch (kind) {
#define ORLITH_ARRAY(kind_name, New)                                        \
    case java_kind::kind_name:                                              \
        made = env->New(length);                                            \
        break;
        ORLITH_ARRAY(bytes, NewByteArray)
        ORLITH_ARRAY(shorts, NewShortArray)
        ORLITH_ARRAY(booleans, NewBooleanArray)
        ORLITH_ARRAY(ints, NewIntArray)
        ORLITH_ARRAY(longs, NewLongArray)
        ORLITH_ARRAY(floats, NewFloatArray)
        ORLITH_ARRAY(doubles, NewDoubleArray)
#undef ORLITH_ARRAY
        default:
            break;
    }
    if (made) copy_to_array(env, kind, made, length, bytes);
    if (!made) env->ExceptionClear();  // OutOfMemoryError
    return made;
}

// The memory of a result, from malloc: freed here, or by the Tensor that Engine.run gives it to.
struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};
using result_memory = std::unique_ptr<char, free_deleter>;

// Output i as a Tensor of a new Java array of its node's kind; null (the Java exception
// cleared) after an Error line.
jobject java_result(JNIEnv* env, const tensor_classes& known, const C_node_info& node, size_t i,
                    const orlith_tensor& result, const result_memory& memory) {
    const int64_t width = dtype_width(node.dtype);
    const int64_t length = result.size / width;
    if (length > INT32_MAX - 8) {  // the JVM's own limit lies a little below
        log_error("%s output %d (%s) has %lld elements , more than a Java array holds\n",
                  kProcessTensors, int(i), node.name.c_str(), static_cast<long long>(length));
        return nullptr;
    }
    jarray data = java_array(env, kind_of(node.dtype), jsize(length), memory.get());
    jlongArray shape = data ? env->NewLongArray(result.rank) : nullptr;
    if (shape) {
        env->SetLongArrayRegion(shape, 0, result.rank,
                                reinterpret_cast<const jlong*>(result.shape));
    }
    jobject tensor = shape ? env->NewObject(known.tensor, known.make, data, shape) : nullptr;
    if (!tensor) {
        env->ExceptionClear();
        log_error("%s the JVM has no room for output %d (%s)\n", kProcessTensors, int(i),
                  node.name.c_str());
    }
    if (shape) env->DeleteLocalRef(shape);
    if (data) env->DeleteLocalRef(data);
    return tensor;
}

// The outputs as a Tensor[]; null after an Error line.
jobjectArray java_results(JNIEnv* env, const tensor_classes& known, const C_sub_graph& graph,
                          const call_table<orlith_tensor>& outputs,
                          const call_table<result_memory>& memory) {
    const size_t m = graph.output.size();
    jobjectArray results = env->NewObjectArray(jsize(m), known.tensor, nullptr);
    if (!results) {
        env->ExceptionClear();
        log_error("%s the JVM has no room for the results\n", kProcessTensors);
        return nullptr;
    }
    for (size_t i = 0; i < m; ++i) {
        jobject tensor = java_result(env, known, graph.output[i], i, outputs[i], memory[i]);
        if (!tensor) return nullptr;
        env->SetObjectArrayElement(results, jsize(i), tensor);
        env->DeleteLocalRef(tensor);
    }
    return results;
}

jobjectArray process_tensors_java(JNIEnv* env, jlong handle, jint stage, jobjectArray inputs) {
    const char* const caller = kProcessTensors;
    const tensor_classes* known = classes(env, caller);
    if (!known) return nullptr;
    if (handle == 0) {
        log_error("%s no engine: the handle is 0\n", caller);
        return nullptr;
    }
    if (!interpreter_running(caller)) return nullptr;
    // A thread that came in holding the interpreter lock (Java called from Python) lets it go
    // for the whole call: the JNI calls that read the inputs and make the results may wait for
    // the JVM, whose collector may wait for a thread that has pinned an array and waits for the
    // lock.
    interpreter_lock_released held;
    engine_ref engine = find_engine(handle);
    if (!engine) {
        log_error("%s bad handle %lld\n", caller, static_cast<long long>(handle));
        return nullptr;
    }
    const C_sub_graph* found = engine->find_stage(stage);
    if (!found) {
        log_error("%s bad stage %d\n", caller, int(stage));
        return nullptr;
    }
    const C_sub_graph& graph = *found;
    const size_t n = graph.input.size(), m = graph.output.size();
    const jsize given = inputs ? env->GetArrayLength(inputs) : 0;
    if (size_t(given) != n) {
        log_error("%s stage %d takes %d inputs , %d given\n", caller, int(stage), int(n),
                  int(given));
        return nullptr;
    }

    call_table<orlith_tensor> described_inputs(n), outputs(m);
    call_table<jarray> arrays(n);
    call_table<result_memory> memory(m);
    if (!described_inputs.ok() || !outputs.ok() || !arrays.ok() || !memory.ok()) {
        log_error("%s malloc failed\n", caller);
        return nullptr;
    }
    if (env->EnsureLocalCapacity(jint(std::min<size_t>(n + 8, INT32_MAX))) != 0) {
        env->ExceptionClear();
        log_error("%s malloc failed\n", caller);
        return nullptr;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!read_input(env, *known, caller, inputs, i, graph.input[i], described_inputs[i],
                        arrays[i])) {
            return nullptr;
        }
    }

    // The results' memory is ours, sized by the results: Java objects cannot be made while the
    // interpreter lock is held.
    const output_allocator allocate = [&memory](size_t i, int64_t bytes) -> void* {
        memory[i].reset(static_cast<char*>(std::malloc(size_t(bytes > 0 ? bytes : 1))));
        return memory[i].get();
    };
    int32_t status = -1;
    {
        engine_call call(*engine, caller, engine_call::without_interpreter_lock);
        if (call.entered()) {
            critical_pins pins(env, n);
            size_t pinned = pins.ok() ? 0 : n;
            for (; pinned < n; ++pinned) {
                if (!arrays[pinned]) continue;  // a direct buffer
                // Inputs are only read: nothing to copy back.
                void* data = pins.pin(arrays[pinned], JNI_ABORT);
                if (!data && described_inputs[pinned].bytes != 0) break;
                described_inputs[pinned].data = data;
            }
            if (!pins.ok()) {
                log_error("%s malloc failed\n", caller);
            } else if (pinned != n) {
                pins.release();
                log_error("%s input %d (%s) cannot be pinned\n", caller, int(pinned),
                          graph.input[pinned].name.c_str());
            } else {
                host_interpreter_lock interpreter(host_interpreter_lock::not_held);
                status = guarded(caller, int32_t(-1), [&] {
                    return process_tensors_entered(call, "sdk_process_tensors", stage,
                                                   described_inputs.data(), int32_t(n),
                                                   outputs.data(), int32_t(m), &allocate);
                });
            }
        }
    }
    // The results are made while the engine is still ours: its stage names their nodes.
    jobjectArray results =
        status == 0 ? java_results(env, *known, graph, outputs, memory) : nullptr;
    // The last reference destroys the engine (a delete ran meanwhile); that takes the interpreter
    // lock itself.
    engine.reset();
    return results;
}

// vexa.Engine's call (vexa.TensorCall): the Java side writes every input's description into a
// direct buffer of the calling thread, copies small arrays into it and passes direct buffers by
// address, so a call on small tensors makes no call back into the JVM; only arrays too large to
// copy are pinned, and only results too large for the buffer become buffers of their own.
//
// The buffer, int64 words in the machine's byte order (the layout is TensorCall's too):
//   word 0, 1, 2   inputs n, outputs m, the end of the inputs' bytes (the outputs' room starts)
//   from word 8    a record of 16 words per input, then per output:
//                  [0] input: 0 for a direct buffer, else the java_kind of its array
//                  [1] dtype: an input buffer's own code (0 for an array); an output's, written
//                  [2] rank   [3] bytes (an output's size, written)
//                  [4] input: its address (a buffer), its bytes' offset here (a copied array), or
//                      -1 (an array to pin, arrays[i]); output, written: its bytes' offset here,
//                      or -1 when it is the buffer results[i]
//                  [8 to 15] shape
constexpr int64_t kRecordWords = 16;
constexpr int64_t kRecordsAt = 8;

jint run_staged(JNIEnv* env, jlong handle, jint stage, jlong address, jint capacity,
                jobjectArray arrays, jobjectArray results) {
    const char* const caller = kEngineRun;
    if (handle == 0) {
        log_error("%s no engine: the handle is 0\n", caller);
        return -1;
    }
    if (!interpreter_running(caller)) return -1;
    interpreter_lock_released held;
    engine_ref engine = find_engine(handle);
    if (!engine) {
        log_error("%s bad handle %lld\n", caller, static_cast<long long>(handle));
        return -1;
    }
    const C_sub_graph* found = engine->find_stage(stage);
    if (!found) {
        log_error("%s bad stage %d\n", caller, int(stage));
        return -1;
    }
    const C_sub_graph& graph = *found;
    const size_t n = graph.input.size(), m = graph.output.size();
    auto* base = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(address));
    auto* words = reinterpret_cast<int64_t*>(base);
    if (!base || uintptr_t(base) % 16 != 0 || capacity < kRecordsAt * 8) {
        log_error("%s the call's buffer is not the library's\n", caller);
        return -1;
    }
    if (words[0] != int64_t(n)) {
        log_error("%s stage %d takes %d inputs , %lld given\n", caller, int(stage), int(n),
                  static_cast<long long>(words[0]));
        return -1;
    }
    const int64_t data_at = (kRecordsAt + kRecordWords * int64_t(n + m)) * 8;
    const int64_t room_at = words[2];
    if (words[1] != int64_t(m) || data_at > room_at || room_at > capacity || room_at % 16 != 0) {
        log_error("%s the call's buffer is not the library's\n", caller);
        return -1;
    }

    call_table<orlith_tensor> described(n), outputs(m);
    call_table<jarray> pinned_arrays(n);
    call_table<result_memory> memory(m);
    if (!described.ok() || !outputs.ok() || !pinned_arrays.ok() || !memory.ok()) {
        log_error("%s malloc failed\n", caller);
        return -1;
    }
    size_t to_pin = 0;
    for (size_t i = 0; i < n; ++i) {
        const int64_t* record = words + kRecordsAt + kRecordWords * int64_t(i);
        const C_node_info& node = graph.input[i];
        orlith_tensor& tensor = described[i];
        if (record[2] < 0 || record[2] > ORLITH_MAX_RANK || record[3] < 0) {
            log_error("%s the call's buffer is not the library's\n", caller);
            return -1;
        }
        tensor.rank = int32_t(record[2]);
        tensor.bytes = record[3];
        for (int32_t d = 0; d < tensor.rank; ++d) tensor.shape[d] = record[8 + d];
        if (record[0] == 0) {
            // A direct buffer: its type is the tensor's own, which the library checks.
            tensor.dtype = int32_t(record[1]);
            tensor.data = reinterpret_cast<void*>(static_cast<uintptr_t>(record[4]));
            continue;
        }
        const java_kind kind = kind_of(node.dtype);
        if (kind == java_kind::none) {
            log_error("%s input %d (%s) is of type %s, which no Java array carries\n", caller,
                      int(i), node.name.c_str(), node.dtype_name.c_str());
            return -1;
        }
        if (record[0] != int64_t(kind)) {
            const java_kind given =
                record[0] > 0 && record[0] < 8 ? java_kind(record[0]) : java_kind::none;
            log_error("%s input %d (%s) of type %s needs a %s , not %s\n", caller, int(i),
                      node.name.c_str(), node.dtype_name.c_str(), java_type_of(kind),
                      java_type_of(given));
            return -1;
        }
        tensor.dtype = node.dtype;
        if (record[4] >= 0) {
            if (record[4] < data_at || record[4] % 16 != 0 || tensor.bytes > room_at - record[4]) {
                log_error("%s the call's buffer is not the library's\n", caller);
                return -1;
            }
            tensor.data = base + record[4];
            continue;
        }
        // Read before any lock: it may allocate a local reference.
        pinned_arrays[i] = static_cast<jarray>(env->GetObjectArrayElement(arrays, jsize(i)));
        if (!pinned_arrays[i] ||
            int64_t(env->GetArrayLength(pinned_arrays[i])) * dtype_width(node.dtype) !=
                tensor.bytes) {
            log_error("%s the call's buffer is not the library's\n", caller);
            return -1;
        }
        ++to_pin;
    }

    // Results go to the buffer's room while they fit, each at a 16-byte step; larger ones get
    // memory of their own.
    call_table<int64_t> offsets(m);
    if (!offsets.ok()) {
        log_error("%s malloc failed\n", caller);
        return -1;
    }
    struct result_room {
        unsigned char* base;
        int64_t capacity;
        int64_t used;
        call_table<int64_t>& offsets;
        call_table<result_memory>& memory;
    } room{base, capacity, room_at, offsets, memory};
    // One captured pointer: a larger capture would cost the std::function a heap block per call.
    const output_allocator allocate = [&room](size_t i, int64_t bytes) -> void* {
        const int64_t taken = (bytes + 15) / 16 * 16;
        if (bytes >= 0 && taken <= room.capacity - room.used) {
            room.offsets[i] = room.used;
            room.used += taken;
            return room.base + room.offsets[i];
        }
        room.offsets[i] = -1;
        room.memory[i].reset(static_cast<char*>(std::malloc(size_t(bytes > 0 ? bytes : 1))));
        return room.memory[i].get();
    };
    int32_t status = -1;
    {
        engine_call call(*engine, caller, engine_call::without_interpreter_lock);
        if (call.entered()) {
            critical_pins pins(env, to_pin);
            size_t failed_at = n;
            for (size_t i = 0; pins.ok() && i < n && failed_at == n; ++i) {
                if (!pinned_arrays[i]) continue;
                // Inputs are only read: nothing to copy back.
                described[i].data = pins.pin(pinned_arrays[i], JNI_ABORT);
                if (!described[i].data && described[i].bytes != 0) failed_at = i;
            }
            if (!pins.ok()) {
                log_error("%s malloc failed\n", caller);
            } else if (failed_at != n) {
                pins.release();
                log_error("%s input %d (%s) cannot be pinned\n", caller, int(failed_at),
                          graph.input[failed_at].name.c_str());
            } else {
                host_interpreter_lock interpreter(host_interpreter_lock::not_held);
                status = guarded(caller, int32_t(-1), [&] {
                    return process_tensors_entered(call, caller, stage, described.data(),
                                                   int32_t(n), outputs.data(), int32_t(m),
                                                   &allocate);
                });
            }
        }
    }
    if (status == 0) {
        for (size_t i = 0; i < m; ++i) {
            int64_t* record = words + kRecordsAt + kRecordWords * int64_t(n + i);
            const orlith_tensor& result = outputs[i];
            record[1] = result.dtype;
            record[2] = result.rank;
            record[3] = result.size;
            record[4] = offsets[i];
            for (int32_t d = 0; d < result.rank; ++d) record[8 + d] = result.shape[d];
            if (offsets[i] >= 0) continue;
            // The memory is the Tensor's once the buffer is made: TensorCall makes it at once.
            jobject buffer = env->NewDirectByteBuffer(memory[i].get(), result.size);
            if (!buffer) {
                env->ExceptionClear();
                log_error("%s the JVM has no room for output %d (%s)\n", caller, int(i),
                          graph.output[i].name.c_str());
                status = -1;
                break;
            }
            record[5] = jlong(reinterpret_cast<uintptr_t>(memory[i].get()));
            env->SetObjectArrayElement(results, jsize(i), buffer);
            env->DeleteLocalRef(buffer);
            memory[i].release();
        }
    }
    engine.reset();
    return status;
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

ORLITH_API JNIEXPORT jint JNICALL Java_vexa_vexa_run_1staged(JNIEnv* env, jclass, jlong handle,
                                                             jint stage, jlong address,
                                                             jint capacity, jobjectArray arrays,
                                                             jobjectArray results) noexcept {
    return guarded(kEngineRun, jint(-1), [&] {
        return run_staged(env, handle, stage, address, capacity, arrays, results);
    });
}

// The address of a direct buffer; 0 for any other object.
ORLITH_API JNIEXPORT jlong JNICALL Java_vexa_vexa_buffer_1address(JNIEnv* env, jclass,
                                                                  jobject buffer) noexcept {
    void* at = buffer ? env->GetDirectBufferAddress(buffer) : nullptr;
    return jlong(reinterpret_cast<uintptr_t>(at));
}

// The memory of a result of run_staged, from the Tensor that owned it.
ORLITH_API JNIEXPORT void JNICALL Java_vexa_vexa_free_1result(JNIEnv*, jclass,
                                                              jlong address) noexcept {
    std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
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

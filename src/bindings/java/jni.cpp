// The native methods of the Java class vexa.vexa.
//
// Locks. A Java server calls from a pool of threads and cannot hold the interpreter lock itself,
// so sdk_init_cc releases it once the interpreter runs and every method takes it for its call.
// Each Java thread keeps the interpreter thread state of its first call for the later ones
// (common/interpreter_lock.h): a call hands the interpreter lock over once each way.
//
// Pinning with GetPrimitiveArrayCritical holds off the Java garbage collector, and a thread that
// wants to pin (or to allocate) while a collection is pending waits until every pinned array is
// released. Frameworks release the interpreter lock inside their run and need it back to return.
// So a thread must never wait for the JVM while it holds the interpreter lock. A process call
// therefore does every JNI call that may allocate (field lookups that fail) first, then takes the
// engine's call lock, pins the arrays (small ones are copied instead, see kStagingBytes), and
// only then takes the interpreter lock; it lets the interpreter lock go before it unpins and
// copies results out. A pinned thread then only ever waits for the interpreter lock, whose
// holders never wait for the JVM, and for nothing else; a thread waiting for a busy engine holds
// nothing.
#include <Python.h>
#include <jni.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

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
#include "core/interpreter.h"
#include "orlith.h"

namespace orlith {
namespace {

// The messages of the two process entry points.
struct entry_point {
    const char* name;
    bool typed_elements;  // the older entry point copies through Get<Type>ArrayElements
    const char* malloc_failed;
    const char* output_bad_type;
    const char* input_bad_type;
};

const entry_point kCritical = {kHolderProcessName, false, "%s malloc failed\n",
                               "%s output %s bad data_type\n", "%s input %s bad data_type\n"};
const entry_point kTyped = {"Java_vexa_vexa_sdk_1process_1cc__old", true, "%s malloc failed",
                            "%s output %s bad data_type", "%s input %s bad data_type\n"};

// One node's Java array for the length of a call. data is the pinned array, or, for a small
// one (staged), its room in the call's staging area: an input's copy, made before any lock is
// taken, or an output's result, copied into the array once the interpreter lock is let go.
struct node_array {
    java_kind kind = java_kind::none;
    jarray array = nullptr;
    void* data = nullptr;
    jsize length = 0;
    int64_t bytes = 0;
    bool staged = false;
};

// Room on the stack for a call's small arrays, outputs first. A copy out of or into a Java array
// is one JNI call where pinning is two, and the JVM's thread-state barrier is most of what such a
// call costs; the C path copies every input and output once more anyway. Larger arrays are
// pinned.
constexpr size_t kStagingBytes = 512;
constexpr size_t kStagingAlign = 16;

// Looks up the holder's field of a node. Null after an Error line naming the field.
jfieldID look_up_field(JNIEnv* env, jclass holder_class, const C_node_info& node,
                       const char* direction, const entry_point& entry, const char* bad_type) {
    const std::string field = field_name(node);
    const char* signature = signature_of(kind_of(node.dtype));
    if (!signature) {
        log_error(bad_type, entry.name, field.c_str());
        return nullptr;
    }
    jfieldID id = env->GetFieldID(holder_class, field.c_str(), signature);
    if (!id) {
        env->ExceptionClear();  // NoSuchFieldError
        log_error("%s %s %s: the holder has no field %s of type %s\n", entry.name, direction,
                  field.c_str(), field.c_str(), signature);
    }
    return id;
}

// Reads a node's array from the holder. False after an Error line naming the field.
bool read_array(JNIEnv* env, jobject holder, jfieldID id, const C_node_info& node,
                const char* direction, const entry_point& entry, node_array& slot) {
    slot.kind = kind_of(node.dtype);
    // The ID is of the holder's own class: reading the field cannot throw.
    slot.array = static_cast<jarray>(env->GetObjectField(holder, id));
    if (!slot.array) {
        log_error("%s %s %s: the array is null\n", entry.name, direction, field_name(node).c_str());
        return false;
    }
    slot.length = env->GetArrayLength(slot.array);
    slot.bytes = int64_t(slot.length) * dtype_width(node.dtype);
    return true;
}

// The field IDs of the holder classes seen for each engine's stages, outputs first: looking them
// up by name is most of what a call costs the JVM. A field ID stays valid while its class is
// loaded, which the entry's global reference ensures; an entry applies only to the very class it
// was made for. The lock is taken with nothing else held (no interpreter lock, no engine, no
// pinned array), so waiting for it never joins a wait for the garbage collector.
class field_ids {
public:
    // Copies the IDs into ids (count of them) when the class has an entry.
    bool find(JNIEnv* env, int64_t handle, int32_t stage, jclass holder_class, jfieldID* ids,
              size_t count) {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        for (const entry& known : entries_) {
            if (known.handle != handle || known.stage != stage || known.ids.size() != count) continue;
            if (!env->IsSameObject(known.holder_class, holder_class)) continue;
            std::copy(known.ids.begin(), known.ids.end(), ids);
            return true;
        }
        return false;
    }

    // Keeps the IDs of a class; a few classes per stage and a bounded total, beyond which calls
    // simply look their fields up.
    void add(JNIEnv* env, int64_t handle, int32_t stage, jclass holder_class, const jfieldID* ids,
             size_t count) {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        size_t same_stage = 0;
        for (const entry& known : entries_) {
            if (known.handle == handle && known.stage == stage) ++same_stage;
        }
        if (same_stage >= kPerStage || entries_.size() >= kTotal) return;
        jobject global = env->NewGlobalRef(holder_class);
        if (!global) {
            env->ExceptionClear();
            return;
        }
        try {
            entries_.push_back(entry{handle, stage, static_cast<jclass>(global),
                                     std::vector<jfieldID>(ids, ids + count)});
        } catch (...) {
            env->DeleteGlobalRef(global);
        }
    }

    // Drops the entries of one engine (handle) or of all (0).
    void forget(JNIEnv* env, int64_t handle) {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        auto gone = std::remove_if(entries_.begin(), entries_.end(), [&](const entry& known) {
            if (handle != 0 && known.handle != handle) return false;
            env->DeleteGlobalRef(known.holder_class);
            return true;
        });
        entries_.erase(gone, entries_.end());
    }

private:
    static constexpr size_t kPerStage = 4;
    static constexpr size_t kTotal = 1024;
    struct entry {
        int64_t handle;
        int32_t stage;
        jclass holder_class;
        std::vector<jfieldID> ids;
    };
    std::shared_mutex mutex_;
    std::vector<entry> entries_;
};

// Never destroyed: Java threads may call while the library's static objects go away.
field_ids& known_fields() {
    static field_ids* instance = new field_ids;
    return *instance;
}

void* pin(JNIEnv* env, const node_array& slot, bool typed) {
    if (!typed) return env->GetPrimitiveArrayCritical(slot.array, nullptr);
    switch (slot.kind) {
        case java_kind::bytes: return env->GetByteArrayElements(static_cast<jbyteArray>(slot.array), nullptr);
        case java_kind::shorts: return env->GetShortArrayElements(static_cast<jshortArray>(slot.array), nullptr);
        case java_kind::booleans: return env->GetBooleanArrayElements(static_cast<jbooleanArray>(slot.array), nullptr);
        case java_kind::ints: return env->GetIntArrayElements(static_cast<jintArray>(slot.array), nullptr);
        case java_kind::longs: return env->GetLongArrayElements(static_cast<jlongArray>(slot.array), nullptr);
        case java_kind::floats: return env->GetFloatArrayElements(static_cast<jfloatArray>(slot.array), nullptr);
        case java_kind::doubles: return env->GetDoubleArrayElements(static_cast<jdoubleArray>(slot.array), nullptr);
        default: return nullptr;
    }
}

template <class Array, class Element>
void copy_region(JNIEnv* env, const node_array& slot, jsize count, bool into_array,
                 void (JNIEnv::*get)(Array, jsize, jsize, Element*),
                 void (JNIEnv::*set)(Array, jsize, jsize, const Element*)) {
    const auto array = static_cast<Array>(slot.array);
    const auto data = static_cast<Element*>(slot.data);
    if (into_array) {
        (env->*set)(array, 0, count, data);
    } else {
        (env->*get)(array, 0, count, data);
    }
}

// Copies the first count elements of a staged array out of it into its staging room (an input)
// or back (an output); cannot fail, as the array holds that many and is of the node's kind.
void copy_staged(JNIEnv* env, const node_array& slot, jsize count, bool into_array) {
    switch (slot.kind) {
        case java_kind::bytes:
            return copy_region(env, slot, count, into_array, &JNIEnv::GetByteArrayRegion, &JNIEnv::SetByteArrayRegion);
        case java_kind::shorts:
            return copy_region(env, slot, count, into_array, &JNIEnv::GetShortArrayRegion, &JNIEnv::SetShortArrayRegion);
        case java_kind::booleans:
            return copy_region(env, slot, count, into_array, &JNIEnv::GetBooleanArrayRegion, &JNIEnv::SetBooleanArrayRegion);
        case java_kind::ints:
            return copy_region(env, slot, count, into_array, &JNIEnv::GetIntArrayRegion, &JNIEnv::SetIntArrayRegion);
        case java_kind::longs:
            return copy_region(env, slot, count, into_array, &JNIEnv::GetLongArrayRegion, &JNIEnv::SetLongArrayRegion);
        case java_kind::floats:
            return copy_region(env, slot, count, into_array, &JNIEnv::GetFloatArrayRegion, &JNIEnv::SetFloatArrayRegion);
        case java_kind::doubles:
            return copy_region(env, slot, count, into_array, &JNIEnv::GetDoubleArrayRegion, &JNIEnv::SetDoubleArrayRegion);
        default: return;
    }
}

// Gives the slot bytes of the staging room when they fit what is left of it.
void stage(node_array& slot, int64_t bytes, unsigned char* staging, size_t& used) {
    if (bytes < 0 || size_t(bytes) > kStagingBytes - used) return;
    slot.staged = true;
    slot.data = staging + used;
    const size_t taken = (size_t(bytes) + kStagingAlign - 1) / kStagingAlign * kStagingAlign;
    used = std::min(kStagingBytes, used + taken);
}

void unpin(JNIEnv* env, node_array& slot, bool typed) {
    if (!slot.array || !slot.data || slot.staged) return;
    if (!typed) {
        env->ReleasePrimitiveArrayCritical(slot.array, slot.data, 0);
    } else {
        switch (slot.kind) {
            case java_kind::bytes:
                env->ReleaseByteArrayElements(static_cast<jbyteArray>(slot.array), static_cast<jbyte*>(slot.data), 0);
                break;
            case java_kind::shorts:
                env->ReleaseShortArrayElements(static_cast<jshortArray>(slot.array), static_cast<jshort*>(slot.data), 0);
                break;
            case java_kind::booleans:
                env->ReleaseBooleanArrayElements(static_cast<jbooleanArray>(slot.array), static_cast<jboolean*>(slot.data), 0);
                break;
            case java_kind::ints:
                env->ReleaseIntArrayElements(static_cast<jintArray>(slot.array), static_cast<jint*>(slot.data), 0);
                break;
            case java_kind::longs:
                env->ReleaseLongArrayElements(static_cast<jlongArray>(slot.array), static_cast<jlong*>(slot.data), 0);
                break;
            case java_kind::floats:
                env->ReleaseFloatArrayElements(static_cast<jfloatArray>(slot.array), static_cast<jfloat*>(slot.data), 0);
                break;
            case java_kind::doubles:
                env->ReleaseDoubleArrayElements(static_cast<jdoubleArray>(slot.array), static_cast<jdouble*>(slot.data), 0);
                break;
            default: break;
        }
    }
    slot.data = nullptr;
}

// Pins every array, outputs first. False (with the arrays pinned so far released) after an Error
// line naming the first array that could not be pinned.
bool pin_all(JNIEnv* env, call_table<node_array>& outputs, call_table<node_array>& inputs,
             const C_sub_graph& graph, const entry_point& entry) {
    auto fail = [&](const char* format, const C_node_info& node) {
        for (auto& slot : outputs) unpin(env, slot, entry.typed_elements);
        for (auto& slot : inputs) unpin(env, slot, entry.typed_elements);
        if (env->ExceptionCheck()) env->ExceptionClear();  // OutOfMemoryError
        log_error(format, entry.name, field_name(node).c_str());
        return false;
    };
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].staged) continue;
        outputs[i].data = pin(env, outputs[i], entry.typed_elements);
        if (!outputs[i].data && outputs[i].length != 0) return fail(entry.output_bad_type, graph.output[i]);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].staged) continue;  // copied already
        inputs[i].data = pin(env, inputs[i], entry.typed_elements);
        if (!inputs[i].data && inputs[i].length != 0) return fail(entry.input_bad_type, graph.input[i]);
    }
    return true;
}

jint java_process(JNIEnv* env, jlong handle, jint net_stage, jint batch, jobject holder,
                  const entry_point& entry) {
    jclass holder_class = holder ? env->GetObjectClass(holder) : nullptr;
    if (!holder_class) {
        log_error("%s GetObjectClass failed", entry.name);
        return -1;
    }
    if (handle == 0) {
        log_error("%s no engine: the handle is 0\n", entry.name);
        return -1;
    }
    if (!interpreter_running(entry.name)) return -1;
    // A thread that came in holding the interpreter lock (Java called from Python) lets it go
    // for the call, like any other: it must not wait for a busy engine or for the JVM with it,
    // and the JNI calls below may wait for the JVM.
    interpreter_lock_released held;
    const C_sub_graph* found = nullptr;
    engine_ref engine = find_holder_stage(entry.name, handle, net_stage, found);
    if (!engine) return -1;
    const C_sub_graph& graph = *found;

    const size_t m = graph.output.size(), n = graph.input.size();
    call_table<node_array> outputs(m), inputs(n);
    call_table<void*> output_data(m), input_data(n);
    call_table<int64_t> output_rooms(m), output_sizes(m);
    call_table<jfieldID> ids(m + n);
    if (!outputs.ok() || !inputs.ok() || !output_data.ok() || !input_data.ok() ||
        !output_rooms.ok() || !output_sizes.ok() || !ids.ok()) {
        log_error(entry.malloc_failed, entry.name);
        return -1;
    }
    // One local reference per node's array besides the holder's class. Every native method has
    // room for 16 local references; only a stage with more nodes asks the JVM for more.
    constexpr size_t kLocalsGuaranteed = 16;
    if (m + n + 1 > kLocalsGuaranteed &&
        env->EnsureLocalCapacity(jint(std::min<size_t>(m + n, INT32_MAX))) != 0) {
        env->ExceptionClear();  // OutOfMemoryError
        log_error(entry.malloc_failed, entry.name);
        return -1;
    }

    // Everything that may make the JVM allocate happens here, before any lock.
    const bool known = known_fields().find(env, handle, net_stage, holder_class, ids.data(), m + n);
    for (size_t i = 0; i < m + n && !known; ++i) {
        const bool output = i < m;
        ids[i] = look_up_field(env, holder_class, output ? graph.output[i] : graph.input[i - m],
                               output ? "output" : "input", entry,
                               output ? entry.output_bad_type : entry.input_bad_type);
        if (!ids[i]) return -1;
    }
    if (!known) known_fields().add(env, handle, net_stage, holder_class, ids.data(), m + n);
    alignas(kStagingAlign) unsigned char staging[kStagingBytes];
    size_t staging_used = 0;
    for (size_t i = 0; i < m; ++i) {
        if (!read_array(env, holder, ids[i], graph.output[i], "output", entry, outputs[i])) {
            return -1;
        }
        output_rooms[i] = outputs[i].bytes;
        stage(outputs[i], outputs[i].bytes, staging, staging_used);
    }
    for (size_t i = 0; i < n; ++i) {
        const C_node_info& node = graph.input[i];
        node_array& slot = inputs[i];
        if (!read_array(env, holder, ids[m + i], node, "input", entry, slot)) return -1;
        const int64_t needed = input_bytes_needed(node, batch);
        if (needed > slot.bytes) {
            log_input_too_short(entry.name, node, slot.length, batch, needed);
            return -1;
        }
        // An input whose size the shape leaves open is pinned: the C path refuses it itself. A
        // staged one is copied here, with nothing held; it holds what the batch needs, so the
        // copy cannot throw. (Asking whether it threw instead of asking for the length first
        // would cost as much: ExceptionCheck crosses the same barrier.)
        stage(slot, needed, staging, staging_used);
        if (slot.staged) copy_staged(env, slot, jsize(needed / dtype_width(node.dtype)), false);
    }

    int32_t status;
    int32_t written = 0;
    {
        engine_call call(*engine, entry.name, engine_call::without_interpreter_lock);
        if (!call.entered()) {
            status = -1;
        } else if (!pin_all(env, outputs, inputs, graph, entry)) {
            status = -1;
        } else {
            for (size_t i = 0; i < m; ++i) output_data[i] = outputs[i].data;
            for (size_t i = 0; i < n; ++i) input_data[i] = inputs[i].data;
            {
                // held let go of any lock the thread came in with.
                host_interpreter_lock interpreter(host_interpreter_lock::not_held);
                // The arrays' lengths are the room: a result that does not fit is refused
                // unwritten.
                status = guarded(entry.name, int32_t(-1), [&] {
                    return process_c_entered(
                        call, "sdk_process_cc", net_stage, batch, input_data.data(),
                        output_data.data(),
                        output_room{output_rooms.data(), output_sizes.data(), &written});
                });
            }
            // Staged outputs reach their arrays as a pinned one would have been written: the
            // results that were, and of each only the bytes it filled.
            for (size_t i = 0; i < size_t(written); ++i) {
                if (!outputs[i].staged) continue;
                const int64_t width = dtype_width(graph.output[i].dtype);
                copy_staged(env, outputs[i], jsize(output_sizes[i] / width), true);
            }
            for (auto& slot : outputs) unpin(env, slot, entry.typed_elements);
            for (auto& slot : inputs) unpin(env, slot, entry.typed_elements);
        }
    }
    // The last reference destroys the engine (a delete ran meanwhile); that takes the interpreter
    // lock itself.
    engine.reset();
    held.reacquire();
    return status;
}

}  // namespace
}  // namespace orlith

using namespace orlith;

extern "C" {

ORLITH_API JNIEXPORT jint JNICALL Java_vexa_vexa_sdk_1init_1cc(JNIEnv*, jclass) noexcept {
    return guarded("Java_vexa_vexa_sdk_1init_1cc", jint(-1), []() -> jint {
        if (Py_IsInitialized()) {
            // Running already: a second start, or an interpreter that is not ours.
            if (PyGILState_Check()) return sdk_init_cc();
            host_interpreter_lock interpreter;
            return sdk_init_cc();
        }
        const int32_t status = sdk_init_cc();
        // Let go of the lock the start left with this thread: every method takes it for its
        // call, and finds the same thread state on this thread again.
        if (status == 0 && interpreter_started_by_library() && PyGILState_Check()) {
            PyEval_SaveThread();
        }
        return status;
    });
}

ORLITH_API JNIEXPORT jint JNICALL Java_vexa_vexa_sdk_1uninit_1cc(JNIEnv* env, jclass) noexcept {
    return guarded("Java_vexa_vexa_sdk_1uninit_1cc", jint(-1), [&]() -> jint {
        if (!Py_IsInitialized()) return 0;
        int32_t status;
        {
            host_interpreter_lock interpreter;
            status = sdk_uninit_cc();
            if (!Py_IsInitialized()) interpreter.forget();
        }
        if (!Py_IsInitialized()) known_fields().forget(env, 0);
        return status;
    });
}

ORLITH_API JNIEXPORT jlong JNICALL Java_vexa_vexa_sdk_1new_1cc(JNIEnv* env, jclass,
                                                               jstring config) noexcept {
    static const char* const kName = "Java_vexa_vexa_sdk_1new_1cc";
    return guarded(kName, jlong(-1), [&]() -> jlong {
        if (!config) {
            log_error("%s the configuration is null\n", kName);
            return -1;
        }
        const char* text = env->GetStringUTFChars(config, nullptr);
        if (!text) {
            env->ExceptionClear();
            log_error("%s GetStringUTFChars failed\n", kName);
            return -1;
        }
        jlong handle = -1;
        if (interpreter_running(kName)) {
            host_interpreter_lock interpreter;
            handle = sdk_new_cc(text);
        }
        env->ReleaseStringUTFChars(config, text);
        return handle;
    });
}

ORLITH_API JNIEXPORT jint JNICALL Java_vexa_vexa_sdk_1delete_1cc(JNIEnv* env, jclass,
                                                                 jlong handle) noexcept {
    static const char* const kName = "Java_vexa_vexa_sdk_1delete_1cc";
    return guarded(kName, jint(-1), [&]() -> jint {
        if (handle == 0) return -1;
        if (!interpreter_running(kName)) return -1;
        int32_t status;
        {
            host_interpreter_lock interpreter;
            status = sdk_delete_cc(handle);
        }
        // Handles are never reused: the engine's field IDs serve no one any more.
        known_fields().forget(env, handle);
        return status;
    });
}

// For a class vexa.vexa of the host's own that declares sdk_process_cc native.
ORLITH_API JNIEXPORT jint JNICALL Java_vexa_vexa_sdk_1process_1cc(JNIEnv* env, jclass,
                                                                  jlong handle, jint net_stage,
                                                                  jint batch,
                                                                  jobject holder) noexcept {
    return guarded(kCritical.name, jint(-1), [&] {
        return java_process(env, handle, net_stage, batch, holder, kCritical);
    });
}

// The same, for the class this library ships: its sdk_process_cc copies small arrays itself
// (jni_staged.cpp) and hands every other call, every failure included, to this method.
ORLITH_API JNIEXPORT jint JNICALL Java_vexa_vexa_process_1holder(JNIEnv* env, jclass klass,
                                                                 jlong handle, jint net_stage,
                                                                 jint batch,
                                                                 jobject holder) noexcept {
    return Java_vexa_vexa_sdk_1process_1cc(env, klass, handle, net_stage, batch, holder);
}

}  // extern "C"

// The older process entry point: C++ linkage, so its symbol is decorated and the JVM's name lookup
// never binds it; a host that wants it resolves the decorated name itself.
ORLITH_API jint Java_vexa_vexa_sdk_1process_1cc__old(JNIEnv* env, jclass, jlong handle,
                                                     jint net_stage, jint batch,
                                                     jobject holder) noexcept {
    return guarded(kTyped.name, jint(-1), [&] {
        return java_process(env, handle, net_stage, batch, holder, kTyped);
    });
}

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
// engine's call lock, pins the arrays (critical_pins.h) and only then takes the interpreter lock;
// it lets the interpreter lock go before it unpins. A pinned thread then only ever waits for the
// interpreter lock, whose holders never wait for the JVM, and for nothing else; a thread waiting
// for a busy engine holds nothing. The results are written by the library straight into the
// pinned arrays, so nothing is left to copy once they are released.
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
#include "bindings/java/critical_pins.h"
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

const char* const kOutputBadType = "%s output %s bad data_type\n";
const char* const kInputBadType = "%s input %s bad data_type\n";
const char* const kName = kHolderProcessName;

// One node's Java array for the length of a call; data is its pinned elements, or its copy in
// the call's staging room.
struct node_array {
    jarray array = nullptr;
    void* data = nullptr;
    jsize length = 0;
    int64_t bytes = 0;
    bool staged = false;
};

// Arrays of a call that fit here together are copied in and out (one JNI call each) instead of
// pinned and released (two, and the collector's lock): a tiny model's call is mostly such
// crossings. Larger arrays are pinned, as copying them would cost more than the crossing.
constexpr size_t kStagingBytes = 4096;
constexpr size_t kStagingAlign = 64;

// Takes room for bytes in staging when it fits.
void stage(node_array& slot, int64_t bytes, unsigned char* staging, size_t& used) {
    const size_t taken = (size_t(bytes) + kStagingAlign - 1) / kStagingAlign * kStagingAlign;
    if (bytes < 0 || size_t(bytes) > kStagingBytes || taken > kStagingBytes - used) return;
    slot.staged = true;
    slot.data = staging + used;
    used += taken;
}

// Looks up the holder's field of a node. Null after an Error line naming the field.
jfieldID look_up_field(JNIEnv* env, jclass holder_class, const C_node_info& node,
                       const char* direction, const char* bad_type) {
    const std::string field = field_name(node);
    const char* signature = signature_of(kind_of(node.dtype));
    if (!signature) {
        log_error(bad_type, kName, field.c_str());
        return nullptr;
    }
    jfieldID id = env->GetFieldID(holder_class, field.c_str(), signature);
    if (!id) {
        env->ExceptionClear();  // NoSuchFieldError
        log_error("%s %s %s: the holder has no field %s of type %s\n", kName, direction,
                  field.c_str(), field.c_str(), signature);
    }
    return id;
}

// Reads a node's array from the holder. False after an Error line naming the field.
bool read_array(JNIEnv* env, jobject holder, jfieldID id, const C_node_info& node,
                const char* direction, node_array& slot) {
    // The ID is of the holder's own class: reading the field cannot throw.
    slot.array = static_cast<jarray>(env->GetObjectField(holder, id));
    if (!slot.array) {
        log_error("%s %s %s: the array is null\n", kName, direction, field_name(node).c_str());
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
            if (known.handle != handle || known.stage != stage || known.ids.size() != count)
                continue;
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

jint java_process(JNIEnv* env, jlong handle, jint net_stage, jint batch, jobject holder) {
    jclass holder_class = holder ? env->GetObjectClass(holder) : nullptr;
    if (!holder_class) {
        log_error("%s GetObjectClass failed", kName);
        return -1;
    }
    if (handle == 0) {
        log_error("%s no engine: the handle is 0\n", kName);
        return -1;
    }
    if (!interpreter_running(kName)) return -1;
    // A thread that came in holding the interpreter lock (Java called from Python) lets it go
    // for the call, like any other: it must not wait for a busy engine or for the JVM with it,
    // and the JNI calls below may wait for the JVM.
    interpreter_lock_released held;
    const C_sub_graph* found = nullptr;
    engine_ref engine = find_holder_stage(kName, handle, net_stage, found);
    if (!engine) return -1;
    const C_sub_graph& graph = *found;

    const size_t m = graph.output.size(), n = graph.input.size();
    call_table<node_array> outputs(m), inputs(n);
    call_table<void*> output_data(m), input_data(n);
    call_table<int64_t> output_rooms(m), output_sizes(m);
    call_table<jfieldID> ids(m + n);
    if (!outputs.ok() || !inputs.ok() || !output_data.ok() || !input_data.ok() ||
        !output_rooms.ok() || !output_sizes.ok() || !ids.ok()) {
        log_error("%s malloc failed\n", kName);
        return -1;
    }
    // One local reference per node's array besides the holder's class. Every native method has
    // room for 16 local references; only a stage with more nodes asks the JVM for more.
    constexpr size_t kLocalsGuaranteed = 16;
    if (m + n + 1 > kLocalsGuaranteed &&
        env->EnsureLocalCapacity(jint(std::min<size_t>(m + n, INT32_MAX))) != 0) {
        env->ExceptionClear();  // OutOfMemoryError
        log_error("%s malloc failed\n", kName);
        return -1;
    }

    // Everything that may make the JVM allocate happens here, before any lock.
    const bool known = known_fields().find(env, handle, net_stage, holder_class, ids.data(), m + n);
    for (size_t i = 0; i < m + n && !known; ++i) {
        const bool output = i < m;
        ids[i] =
            look_up_field(env, holder_class, output ? graph.output[i] : graph.input[i - m],
                          output ? "output" : "input", output ? kOutputBadType : kInputBadType);
        if (!ids[i]) return -1;
    }
    if (!known) known_fields().add(env, handle, net_stage, holder_class, ids.data(), m + n);
    for (size_t i = 0; i < m; ++i) {
        if (!read_array(env, holder, ids[i], graph.output[i], "output", outputs[i])) return -1;
        output_rooms[i] = outputs[i].bytes;
    }
    alignas(kStagingAlign) unsigned char staging[kStagingBytes];
    size_t staged_bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        const C_node_info& node = graph.input[i];
        node_array& slot = inputs[i];
        if (!read_array(env, holder, ids[m + i], node, "input", slot)) return -1;
        // An input whose size the shape leaves open is the C path's to refuse.
        const int64_t needed = input_bytes_needed(node, batch);
        if (needed > slot.bytes) {
            log_input_too_short(kName, node, slot.length, batch, needed);
            return -1;
        }
        // Only what the batch reads is copied; an open shape may read all of it.
        const int64_t read = needed >= 0 ? needed : slot.bytes;
        stage(slot, read, staging, staged_bytes);
        if (slot.staged) {
            copy_from_array(env, kind_of(node.dtype), slot.array,
                            jsize(read / dtype_width(node.dtype)), slot.data);
        }
    }
    // The outputs' copies are made once the call is over; their room is the whole array.
    for (size_t i = 0; i < m; ++i) stage(outputs[i], outputs[i].bytes, staging, staged_bytes);
    size_t to_pin = 0;
    for (size_t k = 0; k < m + n; ++k) to_pin += !(k < m ? outputs[k] : inputs[k - m]).staged;

    int32_t status = -1;
    int32_t written = 0;
    {
        engine_call call(*engine, kName, engine_call::without_interpreter_lock);
        if (call.entered()) {
            // Outputs first, then inputs; both are released with mode 0.
            critical_pins pins(env, to_pin);
            const C_node_info* refused = nullptr;
            const char* refusal = nullptr;
            if (!pins.ok()) {
                pins.release();
                log_error("%s malloc failed\n", kName);
            }
            for (size_t k = 0; pins.ok() && !refused && k < m + n; ++k) {
                node_array& slot = k < m ? outputs[k] : inputs[k - m];
                if (slot.staged) continue;
                slot.data = pins.pin(slot.array, 0);
                if (!slot.data && slot.length != 0) {
                    refused = k < m ? &graph.output[k] : &graph.input[k - m];
                    refusal = k < m ? kOutputBadType : kInputBadType;
                }
            }
            if (refused) {
                pins.release();
                log_error(refusal, kName, field_name(*refused).c_str());
            } else if (pins.ok()) {
                for (size_t i = 0; i < m; ++i) output_data[i] = outputs[i].data;
                for (size_t i = 0; i < n; ++i) input_data[i] = inputs[i].data;
                // held let go of any lock the thread came in with.
                host_interpreter_lock interpreter(host_interpreter_lock::not_held);
                // The arrays' lengths are the room: a result that does not fit is refused
                // unwritten.
                status = guarded(kName, int32_t(-1), [&] {
                    return process_c_entered(
                        call, "sdk_process_cc", net_stage, batch, input_data.data(),
                        output_data.data(),
                        output_room{output_rooms.data(), output_sizes.data(), &written});
                });
            }
        }
    }
    // Nothing is pinned any more. The outputs the library wrote (all of them, or those before
    // one it could not convert) reach their arrays as the pinned ones did.
    for (size_t i = 0; i < size_t(written) && i < m; ++i) {
        if (!outputs[i].staged) continue;
        const C_node_info& node = graph.output[i];
        copy_to_array(env, kind_of(node.dtype), outputs[i].array,
                      jsize(output_sizes[i] / dtype_width(node.dtype)), outputs[i].data);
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

ORLITH_API JNIEXPORT jint JNICALL Java_vexa_vexa_sdk_1process_1cc(JNIEnv* env, jclass, jlong handle,
                                                                  jint net_stage, jint batch,
                                                                  jobject holder) noexcept {
    return guarded(kName, jint(-1),
                   [&] { return java_process(env, handle, net_stage, batch, holder); });
}

}  // extern "C"

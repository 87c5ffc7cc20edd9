// Java arrays pinned with GetPrimitiveArrayCritical for the length of one scope.
//
// While an array is pinned the JVM allows no other JNI call on the thread, and its collector
// waits for the release. So a call's pins all go into one guard that releases them, however the
// scope ends (a failed pin, an exception, an early return): code inside the guard's scope makes
// no JNI call, code after it may.
#pragma once

#include <jni.h>

#include <cstddef>

#include "core/call_table.h"

namespace orlith {

class critical_pins {
public:
    // Room for count pins; ok() is false when there is none.
    critical_pins(JNIEnv* env, size_t count) : env_(env), pins_(count) {}
    ~critical_pins() { release(); }
    critical_pins(const critical_pins&) = delete;
    critical_pins& operator=(const critical_pins&) = delete;

    bool ok() const { return pins_.ok(); }

    // Pins one more array: its elements, or null when the JVM could not pin it; after a null
    // nothing more may be pinned (an OutOfMemoryError is pending, cleared by the release). mode
    // is the release's: 0 copies changes back, JNI_ABORT is for arrays only read.
    void* pin(jarray array, jint mode) {
        void* data = env_->GetPrimitiveArrayCritical(array, nullptr);
        if (!data) {
            failed_ = true;
            return nullptr;
        }
        pins_[count_++] = pin_entry{array, data, mode};
        return data;
    }

    // Releases every array pinned so far, the latest first.
    void release() noexcept {
        while (count_ > 0) {
            const pin_entry& entry = pins_[--count_];
            env_->ReleasePrimitiveArrayCritical(entry.array, entry.data, entry.mode);
        }
        if (failed_ && env_->ExceptionCheck()) env_->ExceptionClear();
        failed_ = false;
    }

private:
    struct pin_entry {
        jarray array;
        void* data;
        jint mode;
    };
    JNIEnv* env_;
    call_table<pin_entry> pins_;
    size_t count_ = 0;
    bool failed_ = false;
};

}  // namespace orlith

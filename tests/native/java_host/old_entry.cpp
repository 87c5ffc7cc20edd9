// Forwards hosttest.OldEntry.process to the library's older entry point, which has C++ linkage.
#include <jni.h>

jint Java_vexa_vexa_sdk_1process_1cc__old(JNIEnv* env, jclass, jlong handle, jint net_stage,
                                          jint batch, jobject holder) noexcept;

extern "C" JNIEXPORT jint JNICALL Java_hosttest_OldEntry_process(JNIEnv* env, jclass klass,
                                                                 jlong handle, jint net_stage,
                                                                 jint batch, jobject holder) {
    return Java_vexa_vexa_sdk_1process_1cc__old(env, klass, handle, net_stage, batch, holder);
}

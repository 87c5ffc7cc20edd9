// Forwards hosttest.OldEntry's methods to the library's process entry points that vexa.jar does
// not bind: the older one, which has C++ linkage, and the plain JNI one, which a vexa.vexa class
// declaring sdk_process_cc native would bind.
#include <jni.h>

extern "C" jint Java_vexa_vexa_sdk_1process_1cc(JNIEnv* env, jclass, jlong handle, jint net_stage,
                                                jint batch, jobject holder) noexcept;

jint Java_vexa_vexa_sdk_1process_1cc__old(JNIEnv* env, jclass, jlong handle, jint net_stage,
                                          jint batch, jobject holder) noexcept;

extern "C" JNIEXPORT jint JNICALL Java_hosttest_OldEntry_process(JNIEnv* env, jclass klass,
                                                                 jlong handle, jint net_stage,
                                                                 jint batch, jobject holder) {
    return Java_vexa_vexa_sdk_1process_1cc__old(env, klass, handle, net_stage, batch, holder);
}

extern "C" JNIEXPORT jint JNICALL Java_hosttest_OldEntry_plain(JNIEnv* env, jclass klass,
                                                               jlong handle, jint net_stage,
                                                               jint batch, jobject holder) {
    return Java_vexa_vexa_sdk_1process_1cc(env, klass, handle, net_stage, batch, holder);
}

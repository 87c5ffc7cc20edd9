package hosttest;

/**
 * Reaches the library's older process entry point, whose decorated symbol the JVM never binds,
 * through a small native forwarder built with the tests.
 */
final class OldEntry {
    static {
        System.load(System.getProperty("orlith.old_entry"));
    }

    private OldEntry() {}

    static native int process(long handle, int netStage, int batch, Object holder);
}

package hosttest;

/**
 * Reaches the library's process entry points that vexa.jar does not bind, through a small native
 * forwarder built with the tests: the older one, whose decorated symbol the JVM never binds, and
 * the plain one, which vexa.jar's sdk_process_cc reaches only for calls it does not stage.
 */
final class OldEntry {
    static {
        System.load(System.getProperty("orlith.old_entry"));
    }

    private OldEntry() {}

    static native int process(long handle, int netStage, int batch, Object holder);

    static native int plain(long handle, int netStage, int batch, Object holder);
}

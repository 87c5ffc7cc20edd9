package vexa;

/**
 * The Java face of the orlith runtime: thin static methods over its C interface.
 *
 * <p>Loading: the class loads the orlith library when it is first used. The library file is
 * taken from the system property {@code orlith.library} (for example
 * {@code -Dorlith.library=/path/to/site-packages/orlith.cpython-311-x86_64-linux-gnu.so}),
 * else from the environment variable {@code ORLITH_LIBRARY}; without either it falls back to
 * {@code System.loadLibrary("orlith")}, which looks for {@code liborlith.so} on
 * {@code java.library.path}.
 *
 * <p>Threads: {@link #sdk_init_cc} starts the embedded interpreter and releases its lock, and
 * every method takes the lock for its own call, so any thread may call any method. One engine
 * serves one {@link #sdk_process_cc} call at a time; calls on a busy engine wait their turn,
 * calls on different engines may run side by side. Call {@link #sdk_uninit_cc} once, after
 * the last call of every thread has returned.
 *
 * <p>Holder objects: {@link #sdk_process_cc} reads the arrays of a stage from fields of the
 * holder, one per input and output node, named as the node without any ":" suffix (node
 * "prob:0" is field {@code prob}) and with every character that cannot stand in a Java name
 * replaced by "_" (node "gpu_0/data_0" is field {@code gpu_0_data_0}, "softmax_11.tmp_0" is
 * {@code softmax_11_tmp_0}, a leading digit becomes "_" too), typed by the node's data type:
 * int8/uint8 {@code byte[]}, int16/uint16 {@code short[]}, float16 {@code short[]} (the bit
 * pattern), bool {@code boolean[]}, int32/uint32 {@code int[]}, int64/uint64 {@code long[]},
 * float32 {@code float[]}, float64 {@code double[]}. Inputs must hold batch times the rest of the node's
 * shape elements; an output array is the room of its output: a result that does not fit fails
 * the call and writes nothing. The arrays are pinned for the call: the inputs are read and the outputs
 * written in place, in the node's type.
 * {@link #sdk_process_tensors} needs no holder: its {@link Tensor}s carry arrays and shapes.
 *
 * <p>{@link Engine} is the engine object over these methods: tensors by name, the stages' nodes,
 * exceptions with the reason.
 */
public final class vexa {
    /** System property naming the library file. */
    public static final String LIBRARY_PROPERTY = "orlith.library";
    /** Environment variable naming the library file, used when the property is not set. */
    public static final String LIBRARY_ENVIRONMENT = "ORLITH_LIBRARY";

    static {
        String path = System.getProperty(LIBRARY_PROPERTY);
        if (path == null || path.isEmpty()) {
            path = System.getenv(LIBRARY_ENVIRONMENT);
        }
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("orlith");
        }
    }

    private vexa() {}

    /** Starts the interpreter; 0, or -1 when it cannot be started. */
    public static native int sdk_init_cc();

    /** Deletes the engines still alive and finalises the interpreter; 0, or -1 when refused. */
    public static native int sdk_uninit_cc();

    /**
     * Creates an engine from the text of a Python expression giving the configuration.
     *
     * @return the handle; 0 when no engine was created; -1 when the text could not be read
     */
    public static native long sdk_new_cc(String config);

    /** Deletes an engine; -1 in every case. */
    public static native int sdk_delete_cc(long handle);

    /**
     * Runs stage {@code netStage} on the holder's arrays.
     *
     * @return 0 on success; -1 for a failure found before the call (bad stage, missing field,
     *     null or too short array, output too small) or by the engine; -3, -4, -5 as the C
     *     interface reports them. Every failure prints an Error line.
     */
    public static native int sdk_process_cc(long handle, int netStage, int batch, Object holder);

    /**
     * Runs stage {@code stage} on tensors that carry their own shapes (any rank, any dimension
     * free, none taken for a batch), one per input node of the stage, in the configured order;
     * each tensor's array is of its node's type (see {@link Tensor}).
     *
     * @return the stage's outputs in the configured order, each an array of its node's type
     *     with the shape the model gave it; null after an Error line on any failure, whose text
     *     {@link #sdk_last_error} returns
     */
    public static native Tensor[] sdk_process_tensors(long handle, int stage, Tensor[] inputs);

    // What vexa.Engine and vexa.Tensor are made of: the call of TensorCall, whose large
    // results are memory freed by free_result; the stages as the C interface describes them;
    // the Java array kind of each type code, as the library's type table gives it.
    static native int run_staged(long handle, int stage, long address, int capacity,
                                 Object[] arrays, Object[] results);

    static native long buffer_address(java.nio.ByteBuffer buffer);

    static native void free_result(long address);

    static native int stage_count(long handle);

    static native Node[] stage_nodes(long handle, int stage, boolean outputs);

    private static native int[] dtype_kinds();

    private static final int[] KINDS = dtype_kinds();

    /** The Java array kind of a type code (as TensorCall numbers them); 0 for none. */
    static int dtypeKind(int dtype) {
        return dtype > 0 && dtype < KINDS.length ? KINDS[dtype] : 0;
    }

    /** The width in bytes of a type code's elements; 0 for none a tensor carries. */
    static int dtypeWidth(int dtype) {
        switch (dtypeKind(dtype)) {
            case 1: case 3: return 1;
            case 2: return 2;
            case 4: case 6: return 4;
            case 5: case 7: return 8;
            default: return 0;
        }
    }

    /**
     * The Error lines of the calling thread's last call that printed one, without their prefixes,
     * in order and joined by line ends, the framework's own reason among them where there is
     * one; an empty text when there is none.
     */
    public static native String sdk_last_error();

    /** The library's version, for example "1.8.26". */
    public static native String sdk_version();
}

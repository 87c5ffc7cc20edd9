package vexa;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.DoubleBuffer;
import java.nio.FloatBuffer;
import java.nio.IntBuffer;
import java.nio.LongBuffer;
import java.nio.ShortBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The short way of {@link vexa#sdk_process_cc} for small arrays. Each call through JNI alone
 * reads every field and array of the holder with a call back into the JVM, and those calls cost
 * more than a small model's run. Here the holder's fields are read in Java, the inputs are
 * copied into a staging buffer of the calling thread, the library runs the stage on that buffer
 * without calling back, and the results are copied out again.
 *
 * <p>Only calls found in order go this way. A missing or mistyped field, a null array, an input
 * shorter than the batch needs, a shape left open, or more bytes than the buffer holds all send
 * the call to the library's JNI holder call, which reports them as it always has; so does
 * anything this class cannot read (a field it may not open).
 *
 * <p>A stage of up to {@link SpecializedCall#MAX_NODES} nodes runs through a copy of {@link
 * SpecializedCall} made for its plan, straight code with the plan's numbers as constants; larger
 * stages, and every stage when the system property {@value #SPECIALIZE_PROPERTY} is "false" or
 * a copy cannot be made, run the generic loop here. Both do the same.
 */
final class HolderCall {
    /** What {@link #run} returns when the call is to go through JNI instead. */
    static final int NOT_STAGED = Integer.MIN_VALUE;

    /** The staging buffer's bytes: its slots and a call's arrays, outputs' room included. */
    static final int CAPACITY = 8192;

    private static final int ALIGN = 16;

    /** The system property that turns the specialized calls off (for comparing the two). */
    static final String SPECIALIZE_PROPERTY = "orlith.holder.specialize";

    // The array kinds, numbered as the library numbers them.
    private static final int BYTES = 1;
    private static final int SHORTS = 2;
    private static final int BOOLEANS = 3;
    private static final int INTS = 4;
    private static final int LONGS = 5;
    private static final int FLOATS = 6;
    private static final int DOUBLES = 7;
    private static final Class<?>[] ARRAY_CLASSES = {
        null, byte[].class, short[].class, boolean[].class, int[].class, long[].class,
        float[].class, double[].class,
    };

    /** A plan's call with the plan's numbers built in. */
    interface Runner {
        int run(Staging staging, long handle, int stage, int batch, Object holder);
    }

    /** How the holders of one class run one stage of one engine. */
    private static final class Plan {
        final long handle;
        final int stage;
        /** The nodes' fields, outputs first; null when every call goes through JNI. */
        final Field[] fields;
        final int outputs;
        final int[] kinds;
        /** Per input: its elements for each entry of the batch. */
        final long[] rows;
        /** The specialized call, or null for the generic loop. */
        final Runner runner;

        Plan(long handle, int stage, Field[] fields, int outputs, int[] kinds, long[] rows) {
            this.handle = handle;
            this.stage = stage;
            this.fields = fields;
            this.outputs = outputs;
            this.kinds = kinds;
            this.rows = rows;
            this.runner = fields == null ? null : specialize(fields, outputs, kinds, rows);
        }
    }

    /**
     * The plans of one class, the newest first. Handles are never reused, so a plan never goes
     * stale; the oldest make room beyond a bound, enough for a pool of engines run with one
     * holder class.
     */
    private static final class Plans {
        volatile Plan[] known = new Plan[0];
    }

    private static final int PLANS_PER_CLASS = 64;

    private static final ClassValue<Plans> PLANS = new ClassValue<Plans>() {
        @Override
        protected Plans computeValue(Class<?> holderClass) {
            return new Plans();
        }
    };

    /** A thread's staging buffer, with a view of it for every element type. */
    static final class Staging {
        final ByteBuffer bytes;
        final ShortBuffer shorts;
        final IntBuffer ints;
        final LongBuffer longs;
        final FloatBuffer floats;
        final DoubleBuffer doubles;
        final long address;
        final Thread owner = Thread.currentThread();
        /** The output arrays of the call under way. */
        Object[] outputs = new Object[4];
        /** The thread's last plan and the class it is for: a thread mostly runs one stage. */
        Class<?> lastClass;
        Plan lastPlan;
        /**
         * A call is using the buffer: a call made from inside it on the same thread (Python code
         * of the model calling back into Java) goes through JNI rather than overwrite it.
         */
        boolean busy;

        Staging() {
            bytes = ByteBuffer.allocateDirect(CAPACITY + 64).alignedSlice(64)
                    .order(ByteOrder.nativeOrder());
            shorts = bytes.asShortBuffer();
            ints = bytes.asIntBuffer();
            longs = bytes.asLongBuffer();
            floats = bytes.asFloatBuffer();
            doubles = bytes.asDoubleBuffer();
            address = bytes.capacity() >= CAPACITY ? vexa.staging_address(bytes) : 0;
        }
    }

    private static final ThreadLocal<Staging> STAGING = ThreadLocal.withInitial(Staging::new);

    /**
     * The staging of the thread that called last: a thread calling again finds its own here,
     * without the thread-local lookup. A thread that finds another's takes its own from the
     * thread-local; the fields read before the owner check are final.
     */
    private static Staging recent;

    /** The bytes of the specialized call's template; null when copies cannot be made. */
    private static final byte[] TEMPLATE = template();

    private HolderCall() {}

    private static long rounded(long bytes) {
        return (bytes + ALIGN - 1) & -ALIGN;
    }

    private static int width(int kind) {
        switch (kind) {
            case BYTES:
            case BOOLEANS:
                return 1;
            case SHORTS:
                return 2;
            case INTS:
            case FLOATS:
                return 4;
            case LONGS:
            case DOUBLES:
                return 8;
            default:
                throw new IllegalStateException("array kind " + kind);
        }
    }

    /** The length of an array of that kind (the plan's field type guarantees the kind). */
    private static int length(int kind, Object array) {
        switch (kind) {
            case BYTES:
                return ((byte[]) array).length;
            case SHORTS:
                return ((short[]) array).length;
            case BOOLEANS:
                return ((boolean[]) array).length;
            case INTS:
                return ((int[]) array).length;
            case LONGS:
                return ((long[]) array).length;
            case FLOATS:
                return ((float[]) array).length;
            case DOUBLES:
                return ((double[]) array).length;
            default:
                throw new IllegalStateException("array kind " + kind);
        }
    }

    /**
     * The status of the staged call, or {@link #NOT_STAGED}. A thread's repeated call of one
     * stage with one holder class takes the short way at the top, small enough for the JIT to
     * build into the caller; everything else goes on in {@link #runPlanned}.
     */
    static int run(long handle, int stage, int batch, Object holder) {
        Staging staging = recent;
        if (staging == null || staging.owner != Thread.currentThread()) {
            staging = STAGING.get();
            recent = staging;
        }
        Plan plan = staging.lastPlan;
        Runner runner = plan == null ? null : plan.runner;
        if (runner == null || holder == null || staging.lastClass != holder.getClass()
                || plan.handle != handle || plan.stage != stage || batch < 0 || staging.busy) {
            return runPlanned(staging, handle, stage, batch, holder);
        }
        return runSpecialized(staging, runner, handle, stage, batch, holder);
    }

    /** The specialized call, with the staging marked in use for its length. */
    private static int runSpecialized(Staging staging, Runner runner, long handle, int stage,
                                      int batch, Object holder) {
        staging.busy = true;
        try {
            return runner.run(staging, handle, stage, batch, holder);
        } finally {
            staging.busy = false;
        }
    }

    private static int runPlanned(Staging staging, long handle, int stage, int batch,
                                  Object holder) {
        // A plan is kept only for a staging with a buffer: the short way does not check it.
        if (holder == null || handle == 0 || batch < 0 || staging.address == 0) {
            return NOT_STAGED;
        }
        Class<?> holderClass = holder.getClass();
        Plan plan = staging.lastPlan;
        if (plan == null || staging.lastClass != holderClass || plan.handle != handle
                || plan.stage != stage) {
            plan = plan(holderClass, handle, stage);
            if (plan == null) {
                return NOT_STAGED;
            }
            staging.lastClass = holderClass;
            staging.lastPlan = plan;
        }
        if (plan.fields == null || staging.busy) {
            return NOT_STAGED;
        }
        if (plan.runner != null) {
            return runSpecialized(staging, plan.runner, handle, stage, batch, holder);
        }
        Field[] fields = plan.fields;
        int m = plan.outputs;
        int count = fields.length;
        if (staging.outputs.length < m) {
            staging.outputs = new Object[m];
        }
        Object[] outputs = staging.outputs;
        long start = firstNodeAt(count, m);
        long at = start;
        staging.busy = true;
        try {
            for (int k = 0; k < count; k++) {
                Object array = fields[k].get(holder);
                long rows = k < m ? 0 : plan.rows[k - m];
                if ((at = stageNode(staging, k, m, plan.kinds[k], rows, array, batch, at)) < 0) {
                    return NOT_STAGED;
                }
                if (k < m) {
                    outputs[k] = array;
                }
            }
            int status = processStaged(staging, handle, stage, batch, count, m);
            long written = writtenResults(staging, count, m);
            at = start;
            for (int i = 0; i < written; i++) {
                at = copyResult(staging, i, count, plan.kinds[i], outputs[i], at);
            }
            return status;
        } catch (IllegalAccessException e) {
            return NOT_STAGED;
        } finally {
            // The call keeps no array of the caller's alive.
            for (int i = 0; i < m; i++) {
                outputs[i] = null;
            }
            staging.busy = false;
        }
    }

    // The steps of a staged call, shared by the generic loop above and the specialized copies,
    // which pass their constants in. The buffer's layout is the library's (jni_staged.cpp).

    /** Where node 0's bytes start: after the slots, rounded up. */
    static long firstNodeAt(int count, int m) {
        return rounded(8L * (count + m + 1));
    }

    /**
     * Writes node k's slot and, for an input (k at least m), its bytes; the offset of the next
     * node's bytes, or -1 when the call is to go through JNI (a null array, an input shorter
     * than the batch, more bytes than the buffer holds).
     */
    static long stageNode(Staging staging, int k, int m, int kind, long rows, Object array,
                          int batch, long at) {
        if (array == null) {
            return -1;
        }
        long elements = length(kind, array);
        if (k >= m) {
            // rows are below 2^31, as are batches: the product cannot overflow.
            long needed = rows * batch;
            if (needed > elements) {
                return -1;
            }
            elements = needed;
        }
        long bytes = elements * width(kind);
        if (bytes > CAPACITY - at) {
            return -1;
        }
        staging.longs.put(k, bytes);
        if (k >= m) {
            copyIn(staging, kind, array, (int) at, (int) elements);
        }
        return at + rounded(bytes);
    }

    /** Runs the stage on the staged nodes. */
    static int processStaged(Staging staging, long handle, int stage, int batch, int count,
                             int m) {
        staging.longs.put(count + m, 0);
        return vexa.process_staged(handle, stage, batch, staging.address, CAPACITY);
    }

    /**
     * How many outputs, from the first on, hold their result: only those are copied out, and
     * the rest of the arrays stay as they were, as through JNI.
     */
    static long writtenResults(Staging staging, int count, int m) {
        return Math.min(staging.longs.get(count + m), m);
    }

    /**
     * Copies output i's result into array: no more than it holds (a holder that another thread
     * changed meanwhile), nothing when it is null. The offset of the next output's bytes.
     */
    static long copyResult(Staging staging, int i, int count, int kind, Object array, long at) {
        long room = staging.longs.get(i);
        if (array != null) {
            long size = Math.min(Math.min(staging.longs.get(count + i), room),
                    (long) length(kind, array) * width(kind));
            copyOut(staging, kind, array, (int) at, (int) (size / width(kind)));
        }
        return at + rounded(room);
    }

    private static void copyIn(Staging staging, int kind, Object array, int at, int elements) {
        switch (kind) {
            case BYTES:
                staging.bytes.put(at, (byte[]) array, 0, elements);
                break;
            case SHORTS:
                staging.shorts.put(at / 2, (short[]) array, 0, elements);
                break;
            case BOOLEANS: {
                boolean[] values = (boolean[]) array;
                for (int e = 0; e < elements; e++) {
                    staging.bytes.put(at + e, values[e] ? (byte) 1 : (byte) 0);
                }
                break;
            }
            case INTS:
                staging.ints.put(at / 4, (int[]) array, 0, elements);
                break;
            case LONGS:
                staging.longs.put(at / 8, (long[]) array, 0, elements);
                break;
            case FLOATS:
                staging.floats.put(at / 4, (float[]) array, 0, elements);
                break;
            case DOUBLES:
                staging.doubles.put(at / 8, (double[]) array, 0, elements);
                break;
            default:
                throw new IllegalStateException("array kind " + kind);
        }
    }

    private static void copyOut(Staging staging, int kind, Object array, int at, int elements) {
        switch (kind) {
            case BYTES:
                staging.bytes.get(at, (byte[]) array, 0, elements);
                break;
            case SHORTS:
                staging.shorts.get(at / 2, (short[]) array, 0, elements);
                break;
            case BOOLEANS: {
                boolean[] values = (boolean[]) array;
                for (int e = 0; e < elements; e++) {
                    values[e] = staging.bytes.get(at + e) != 0;
                }
                break;
            }
            case INTS:
                staging.ints.get(at / 4, (int[]) array, 0, elements);
                break;
            case LONGS:
                staging.longs.get(at / 8, (long[]) array, 0, elements);
                break;
            case FLOATS:
                staging.floats.get(at / 4, (float[]) array, 0, elements);
                break;
            case DOUBLES:
                staging.doubles.get(at / 8, (double[]) array, 0, elements);
                break;
            default:
                throw new IllegalStateException("array kind " + kind);
        }
    }

    private static byte[] template() {
        if ("false".equals(System.getProperty(SPECIALIZE_PROPERTY))) {
            return null;
        }
        try (java.io.InputStream in = HolderCall.class.getResourceAsStream(
                "SpecializedCall.class")) {
            return in == null ? null : in.readAllBytes();
        } catch (java.io.IOException | SecurityException e) {
            return null;
        }
    }

    /**
     * A copy of {@link SpecializedCall} for a plan of readable fields; null (the generic loop
     * runs) for a plan of more nodes than a copy takes, or when the copy cannot be made.
     */
    private static Runner specialize(Field[] fields, int outputs, int[] kinds, long[] rows) {
        if (TEMPLATE == null || fields.length > SpecializedCall.MAX_NODES) {
            return null;
        }
        try {
            MethodHandles.Lookup lookup = MethodHandles.lookup();
            MethodType read = MethodType.methodType(Object.class, Object.class);
            List<MethodHandle> getters = new ArrayList<>(fields.length);
            for (Field field : fields) {
                getters.add(lookup.unreflectGetter(field).asType(read));
            }
            List<Object> data = List.of(outputs, fields.length, kinds.clone(), rows.clone(),
                    List.copyOf(getters));
            MethodHandles.Lookup copy = lookup.defineHiddenClassWithClassData(TEMPLATE, data,
                    true);
            return (Runner) copy.findConstructor(copy.lookupClass(),
                    MethodType.methodType(void.class)).invoke();
        } catch (VirtualMachineError e) {
            throw e;
        } catch (Throwable e) {
            return null;  // no hidden classes here (a class loader, a security manager)
        }
    }

    /** The class's plan for the stage; null when the library knows no such engine or stage. */
    private static Plan plan(Class<?> holderClass, long handle, int stage) {
        Plans plans = PLANS.get(holderClass);
        for (Plan known : plans.known) {
            if (known.handle == handle && known.stage == stage) {
                return known;
            }
        }
        Plan made = make(holderClass, handle, stage);
        if (made == null) {
            return null;
        }
        synchronized (plans) {
            Plan[] known = plans.known;
            // Another thread may have made the same plan meanwhile: one entry serves both.
            for (Plan other : known) {
                if (other.handle == handle && other.stage == stage) {
                    return other;
                }
            }
            Plan[] next = new Plan[Math.min(known.length + 1, PLANS_PER_CLASS)];
            next[0] = made;
            System.arraycopy(known, 0, next, 1, next.length - 1);
            plans.known = next;
        }
        return made;
    }

    private static Plan make(Class<?> holderClass, long handle, int stage) {
        Object[] nodes = vexa.stage_nodes(handle, stage);
        if (nodes == null) {
            return null;
        }
        String[] names = (String[]) nodes[0];
        long[] numbers = (long[]) nodes[1];
        int m = (int) numbers[0];
        int n = (int) numbers[1];
        int[] kinds = new int[m + n];
        long[] rows = Arrays.copyOfRange(numbers, 2 + m + n, 2 + m + 2 * n);
        Field[] fields = new Field[m + n];
        for (int k = 0; k < m + n; k++) {
            kinds[k] = (int) numbers[2 + k];
            boolean usable = kinds[k] > 0 && kinds[k] < ARRAY_CLASSES.length
                    && (k < m || rows[k - m] >= 0);
            fields[k] = usable ? field(holderClass, names[k], ARRAY_CLASSES[kinds[k]]) : null;
            if (fields[k] == null) {
                return new Plan(handle, stage, null, m, kinds, rows);
            }
        }
        return new Plan(handle, stage, fields, m, kinds, rows);
    }

    /**
     * The instance field of that name and type, as JNI finds it for the class, opened for reading;
     * null when the first field of that name up the class's line is not such a field, or cannot be
     * opened: JNI then looks it up itself.
     */
    private static Field field(Class<?> holderClass, String name, Class<?> type) {
        try {
            for (Class<?> c = holderClass; c != null; c = c.getSuperclass()) {
                Field found;
                try {
                    found = c.getDeclaredField(name);
                } catch (NoSuchFieldException e) {
                    continue;
                }
                if (Modifier.isStatic(found.getModifiers()) || found.getType() != type) {
                    return null;
                }
                return found.trySetAccessible() ? found : null;
            }
        } catch (SecurityException e) {
            return null;
        }
        return null;
    }
}

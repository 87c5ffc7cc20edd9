package vexa;

import java.lang.reflect.Array;
import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.DoubleBuffer;
import java.nio.FloatBuffer;
import java.nio.IntBuffer;
import java.nio.LongBuffer;
import java.nio.ShortBuffer;
import java.util.Arrays;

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
 */
final class HolderCall {
    /** What {@link #run} returns when the call is to go through JNI instead. */
    static final int NOT_STAGED = Integer.MIN_VALUE;

    /** The staging buffer's bytes: its slots and a call's arrays, outputs' room included. */
    static final int CAPACITY = 8192;

    private static final int ALIGN = 16;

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
    private static final int[] WIDTHS = {0, 1, 2, 1, 4, 8, 4, 8};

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

        Plan(long handle, int stage, Field[] fields, int outputs, int[] kinds, long[] rows) {
            this.handle = handle;
            this.stage = stage;
            this.fields = fields;
            this.outputs = outputs;
            this.kinds = kinds;
            this.rows = rows;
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
    private static final class Staging {
        final ByteBuffer bytes;
        final ShortBuffer shorts;
        final IntBuffer ints;
        final LongBuffer longs;
        final FloatBuffer floats;
        final DoubleBuffer doubles;
        final long address;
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

    private HolderCall() {}

    private static long rounded(long bytes) {
        return (bytes + ALIGN - 1) & -ALIGN;
    }

    /** The status of the staged call, or {@link #NOT_STAGED}. */
    static int run(long handle, int stage, int batch, Object holder) {
        if (holder == null || handle == 0 || batch < 0) {
            return NOT_STAGED;
        }
        Staging staging = STAGING.get();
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
        if (plan.fields == null || staging.address == 0 || staging.busy) {
            return NOT_STAGED;
        }
        Field[] fields = plan.fields;
        int m = plan.outputs;
        int count = fields.length;
        if (staging.outputs.length < m) {
            staging.outputs = new Object[m];
        }
        Object[] outputs = staging.outputs;
        LongBuffer slots = staging.longs;
        long start = rounded(8L * (count + m + 1));
        long at = start;
        staging.busy = true;
        try {
            for (int k = 0; k < count; k++) {
                Object array = fields[k].get(holder);
                if (array == null) {
                    return NOT_STAGED;
                }
                int kind = plan.kinds[k];
                int length = Array.getLength(array);
                long elements = length;
                if (k >= m) {
                    // rows are below 2^31, as are batches: the product cannot overflow.
                    elements = plan.rows[k - m] * batch;
                    if (elements > length) {
                        return NOT_STAGED;
                    }
                }
                long bytes = elements * WIDTHS[kind];
                if (bytes > CAPACITY - at) {
                    return NOT_STAGED;
                }
                slots.put(k, bytes);
                if (k < m) {
                    outputs[k] = array;
                } else {
                    copyIn(staging, kind, array, (int) at, (int) elements);
                }
                at += rounded(bytes);
            }
            slots.put(count + m, 0);
            int status = vexa.process_staged(handle, stage, batch, staging.address, CAPACITY);
            long written = Math.min(slots.get(count + m), m);
            at = start;
            for (int i = 0; i < written; i++) {
                long room = slots.get(i);
                long size = Math.min(slots.get(count + i), room);
                copyOut(staging, plan.kinds[i], outputs[i], (int) at,
                        (int) (size / WIDTHS[plan.kinds[i]]));
                at += rounded(room);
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

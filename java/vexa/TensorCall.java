package vexa;

import java.lang.ref.Reference;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.DoubleBuffer;
import java.nio.FloatBuffer;
import java.nio.IntBuffer;
import java.nio.LongBuffer;
import java.nio.ShortBuffer;

/**
 * The call of {@link Engine#run}: the inputs are described in a direct buffer of the calling
 * thread, small arrays are copied into it and direct buffers go by address, so that a call on
 * small tensors makes no call back into the JVM (each such call crosses the JVM's thread-state
 * barrier, and a tiny model's run costs little more than a few dozen of them). Arrays larger
 * than {@link #COPIED_BYTES} are pinned by the library instead. Results that fit the buffer come
 * back in it and become arrays; larger ones are memory of their own, as direct buffers. The
 * layout is the library's (jni_tensors.cpp).
 */
final class TensorCall {
    /** Arrays up to this size are copied; larger ones are pinned for the call. */
    static final int COPIED_BYTES = 4096;

    private static final int RECORD_WORDS = 16;
    private static final int RECORDS_AT = 8;
    private static final int START_CAPACITY = 1 << 16;

    // The array kinds, numbered as the library numbers them.
    private static final int BYTES = 1;
    private static final int SHORTS = 2;
    private static final int BOOLEANS = 3;
    private static final int INTS = 4;
    private static final int LONGS = 5;
    private static final int FLOATS = 6;
    private static final int DOUBLES = 7;

    /** A thread's buffer, as long as no call of the thread uses it. */
    private static final class Staging {
        final ByteBuffer bytes;
        final ShortBuffer shorts;
        final IntBuffer ints;
        final LongBuffer longs;
        final FloatBuffer floats;
        final DoubleBuffer doubles;
        final long address;
        boolean busy;
        /** Where the library puts results of memory of their own; emptied after each call. */
        Object[] buffers = new Object[8];

        Staging(int capacity) {
            bytes = ByteBuffer.allocateDirect(capacity + 16).alignedSlice(16)
                    .order(ByteOrder.nativeOrder());
            shorts = bytes.asShortBuffer();
            ints = bytes.asIntBuffer();
            longs = bytes.asLongBuffer();
            floats = bytes.asFloatBuffer();
            doubles = bytes.asDoubleBuffer();
            address = vexa.buffer_address(bytes);
        }

        int capacity() {
            return bytes.capacity();
        }
    }

    private static final ThreadLocal<Staging> STAGING =
            ThreadLocal.withInitial(() -> new Staging(START_CAPACITY));

    private TensorCall() {}

    private static int kind(Object array) {
        if (array instanceof float[]) {
            return FLOATS;
        } else if (array instanceof long[]) {
            return LONGS;
        } else if (array instanceof int[]) {
            return INTS;
        } else if (array instanceof double[]) {
            return DOUBLES;
        } else if (array instanceof short[]) {
            return SHORTS;
        } else if (array instanceof byte[]) {
            return BYTES;
        } else {
            return BOOLEANS;
        }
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
            default:
                return 8;
        }
    }

    private static int length(int kind, Object array) {
        switch (kind) {
            case BYTES: return ((byte[]) array).length;
            case SHORTS: return ((short[]) array).length;
            case BOOLEANS: return ((boolean[]) array).length;
            case INTS: return ((int[]) array).length;
            case LONGS: return ((long[]) array).length;
            case FLOATS: return ((float[]) array).length;
            default: return ((double[]) array).length;
        }
    }

    private static void copyIn(Staging s, int kind, Object array, int at) {
        ByteBuffer b = s.bytes;
        switch (kind) {
            case BYTES:
                b.put(at, (byte[]) array);
                break;
            case SHORTS:
                s.shorts.put(at / 2, (short[]) array);
                break;
            case BOOLEANS: {
                boolean[] values = (boolean[]) array;
                for (int e = 0; e < values.length; e++) {
                    b.put(at + e, values[e] ? (byte) 1 : (byte) 0);
                }
                break;
            }
            case INTS:
                s.ints.put(at / 4, (int[]) array);
                break;
            case LONGS:
                s.longs.put(at / 8, (long[]) array);
                break;
            case FLOATS:
                s.floats.put(at / 4, (float[]) array);
                break;
            default:
                s.doubles.put(at / 8, (double[]) array);
                break;
        }
    }

    /** A result copied out of the buffer into an array of its type's kind. */
    private static Object copyOut(Staging s, int dtype, int at, int bytes) {
        ByteBuffer b = s.bytes;
        int kind = vexa.dtypeKind(dtype);
        int count = bytes / width(kind);
        switch (kind) {
            case BYTES: {
                byte[] values = new byte[count];
                b.get(at, values);
                return values;
            }
            case SHORTS: {
                short[] values = new short[count];
                s.shorts.get(at / 2, values);
                return values;
            }
            case BOOLEANS: {
                boolean[] values = new boolean[count];
                for (int e = 0; e < count; e++) {
                    values[e] = b.get(at + e) != 0;
                }
                return values;
            }
            case INTS: {
                int[] values = new int[count];
                s.ints.get(at / 4, values);
                return values;
            }
            case LONGS: {
                long[] values = new long[count];
                s.longs.get(at / 8, values);
                return values;
            }
            case FLOATS: {
                float[] values = new float[count];
                s.floats.get(at / 4, values);
                return values;
            }
            case DOUBLES: {
                double[] values = new double[count];
                s.doubles.get(at / 8, values);
                return values;
            }
            default:
                throw new IllegalStateException("no array carries type " + dtype);
        }
    }

    private static String name(String[] names, int i) {
        return i < names.length ? " (" + names[i] + ")" : "";
    }

    private static long rounded(long bytes) {
        return (bytes + 15) & -16L;
    }

    /** Runs the stage; null after the library's Error line, whose text the caller throws. */
    static Tensor[] run(long handle, int stage, Tensor[] inputs, String[] names, int outputs) {
        Staging staging = STAGING.get();
        long records = 8L * (RECORDS_AT + RECORD_WORDS * ((long) inputs.length + outputs));
        if (staging.busy || records > staging.capacity()) {
            // A call from inside a call on this thread, or more records than the buffer holds:
            // a buffer of the call's own, kept when it is the larger.
            Staging larger = new Staging((int) Math.min(Integer.MAX_VALUE - 64,
                    Math.max(records + START_CAPACITY, staging.capacity())));
            if (!staging.busy) {
                STAGING.set(larger);
            }
            staging = larger;
        }
        staging.busy = true;
        try {
            return run(staging, handle, stage, inputs, names, outputs);
        } finally {
            staging.busy = false;
        }
    }

    private static Tensor[] run(Staging staging, long handle, int stage, Tensor[] inputs,
                                String[] names, int outputs) {
        ByteBuffer b = staging.bytes;
        int n = inputs.length;
        int at = 8 * (RECORDS_AT + RECORD_WORDS * (n + outputs));
        Object[] pinned = null;
        b.putLong(0, n);
        b.putLong(8, outputs);
        for (int i = 0; i < n; i++) {
            Tensor input = inputs[i];
            if (input == null) {
                throw new OrlithException("vexa.Engine.run input " + i + name(names, i) + " is null");
            }
            Object data = input.held();
            if (data == null) {
                throw new OrlithException("vexa.Engine.run input " + i + name(names, i)
                        + " is a closed tensor");
            }
            int record = 8 * (RECORDS_AT + RECORD_WORDS * i);
            long[] shape = input.shapeOfCall();
            b.putLong(record + 16, shape.length);
            for (int d = 0; d < shape.length; d++) {
                b.putLong(record + 64 + 8 * d, shape[d]);
            }
            if (data instanceof ByteBuffer) {
                b.putLong(record, 0);
                b.putLong(record + 8, input.dtype());
                b.putLong(record + 24, ((ByteBuffer) data).capacity());
                b.putLong(record + 32, input.address());
                continue;
            }
            int kind = kind(data);
            long size = (long) length(kind, data) * width(kind);
            b.putLong(record, kind);
            b.putLong(record + 8, 0);
            b.putLong(record + 24, size);
            // An array that does not fit what is left of the buffer is pinned like a large one.
            if (size <= COPIED_BYTES && size <= b.capacity() - at) {
                copyIn(staging, kind, data, at);
                b.putLong(record + 32, at);
                at += rounded(size);
            } else {
                if (pinned == null) {
                    pinned = new Object[n];
                }
                pinned[i] = data;
                b.putLong(record + 32, -1);
            }
        }
        b.putLong(16, at);
        if (staging.buffers.length < outputs) {
            staging.buffers = new Object[outputs];
        }
        Object[] buffers = staging.buffers;
        int status = vexa.run_staged(handle, stage, staging.address, staging.capacity(), pinned,
                buffers);
        // The direct buffers' memory must outlive the call: the tensors hold it.
        Reference.reachabilityFence(inputs);
        if (status != 0) {
            for (int i = 0; i < outputs; i++) {
                if (buffers[i] != null) {
                    vexa.free_result(b.getLong(8 * (RECORDS_AT + RECORD_WORDS * (n + i)) + 40));
                    buffers[i] = null;
                }
            }
            return null;
        }
        Tensor[] results = new Tensor[outputs];
        for (int i = 0; i < outputs; i++) {
            int record = 8 * (RECORDS_AT + RECORD_WORDS * (n + i));
            int dtype = (int) b.getLong(record + 8);
            long[] shape = new long[(int) b.getLong(record + 16)];
            for (int d = 0; d < shape.length; d++) {
                shape[d] = b.getLong(record + 64 + 8 * d);
            }
            long bytes = b.getLong(record + 24);
            long offset = b.getLong(record + 32);
            results[i] = offset >= 0
                    ? Tensor.result(copyOut(staging, dtype, (int) offset, (int) bytes), dtype, shape)
                    : Tensor.owned((ByteBuffer) buffers[i], dtype, shape, b.getLong(record + 40));
            buffers[i] = null;
        }
        return results;
    }
}

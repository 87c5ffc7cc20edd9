package vexa;

import java.lang.ref.Cleaner;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Arrays;

/**
 * One tensor: its elements in C (row-major) order and its shape.
 *
 * <p>The elements are held in one of two ways. A primitive array, of the node's type as {@link
 * vexa} lists it: {@code float[]} for float32, {@code double[]} for float64, {@code long[]} for
 * int64 and uint64, {@code int[]} for int32 and uint32, {@code short[]} for int16, uint16 and
 * float16 (its bit pattern), {@code byte[]} for int8 and uint8, {@code boolean[]} for bool. Or a
 * direct {@link ByteBuffer} in the machine's byte order with an element type code ({@link
 * #FLOAT} and the others below), which the library reads where it lies, without a copy: the way
 * for large inputs, and the way {@link Engine#run} gives its results.
 *
 * <p>The shape may have any rank up to {@link #MAX_RANK}, 0 for a scalar (one element), and its
 * dimensions are taken as given: none of them is a batch. The elements must be exactly the
 * shape's. A tensor keeps the array or buffer it was given, not a copy; its shape is its own copy.
 *
 * <p>A result of {@link Engine#run} owns its storage: an array, or, for a large one, memory of
 * its own freed by {@link #close} or, at the latest, once it is garbage. A closed result refuses
 * every use; it must not be closed while another thread reads it.
 */
public final class Tensor implements AutoCloseable {
    /** The most dimensions a tensor has. */
    public static final int MAX_RANK = 8;

    // Element type codes, the library's: Node.dtype() gives one of them.
    public static final int INT8 = 1;
    public static final int UINT8 = 2;
    public static final int INT16 = 3;
    public static final int UINT16 = 4;
    public static final int INT32 = 5;
    public static final int UINT32 = 6;
    public static final int INT64 = 9;
    public static final int UINT64 = 10;
    public static final int FLOAT = 11;
    public static final int DOUBLE = 12;
    public static final int FLOAT16 = 13;
    public static final int BOOL = 14;

    private static final Cleaner CLEANER = Cleaner.create();

    /** The primitive array or the direct buffer; null once closed. Read by the library. */
    private volatile Object data;
    /** Read by the library. */
    private final long[] shape;
    /** The element type code of a buffer; 0 for an array (the node's type). Read by the library. */
    private final int dtype;
    /**
     * Frees a result's memory: registered on its buffer, which every duplicate, slice and view
     * of it keeps reachable, so the memory goes only with the last of them. Null for a tensor of
     * the caller's.
     */
    private final Cleaner.Cleanable owned;
    /** The caller holds a result's buffer (data(), buffer()): close leaves freeing to the GC. */
    private volatile boolean shared;
    /** A buffer's address, for the library's call. */
    private final long address;
    /** A result, which close ends; a tensor of the caller's stays as it is. */
    private final boolean result;

    public Tensor(float[] data, long... shape) {
        this((Object) data, shape, data == null ? 0 : data.length);
    }

    public Tensor(double[] data, long... shape) {
        this((Object) data, shape, data == null ? 0 : data.length);
    }

    public Tensor(long[] data, long... shape) {
        this((Object) data, shape, data == null ? 0 : data.length);
    }

    public Tensor(int[] data, long... shape) {
        this((Object) data, shape, data == null ? 0 : data.length);
    }

    public Tensor(short[] data, long... shape) {
        this((Object) data, shape, data == null ? 0 : data.length);
    }

    public Tensor(byte[] data, long... shape) {
        this((Object) data, shape, data == null ? 0 : data.length);
    }

    public Tensor(boolean[] data, long... shape) {
        this((Object) data, shape, data == null ? 0 : data.length);
    }

    /**
     * A tensor over the remaining bytes of a direct buffer in the machine's byte order, read in
     * place: the buffer must stay unchanged while a call reads it.
     *
     * @param dtype the element type code, that of the node the tensor is given to
     */
    public Tensor(ByteBuffer data, int dtype, long... shape) {
        if (data == null || shape == null) {
            throw new NullPointerException(data == null ? "data" : "shape");
        }
        if (!data.isDirect()) {
            throw new IllegalArgumentException("the buffer is not direct: make it with "
                    + "ByteBuffer.allocateDirect, or pass an array");
        }
        if (data.order() != ByteOrder.nativeOrder()) {
            throw new IllegalArgumentException("the buffer is in " + data.order()
                    + " byte order; the library reads " + ByteOrder.nativeOrder()
                    + " (set it with order(ByteOrder.nativeOrder()) before writing)");
        }
        int width = vexa.dtypeWidth(dtype);
        if (width <= 0) {
            throw new IllegalArgumentException("no element type " + dtype);
        }
        long elements = elements(shape);
        if (elements > data.remaining() / width || elements * width != data.remaining()) {
            throw new IllegalArgumentException("shape " + Arrays.toString(shape) + " of type "
                    + dtype + " needs " + elements + " elements of " + width + " bytes, the "
                    + "buffer holds " + data.remaining() + " bytes");
        }
        ByteBuffer own = data.slice().order(ByteOrder.nativeOrder());
        this.data = own;
        this.shape = shape.clone();
        this.dtype = dtype;
        this.owned = null;
        this.address = vexa.buffer_address(own);
        this.result = false;
    }

    private Tensor(Object data, long[] shape, int length) {
        if (data == null || shape == null) {
            throw new NullPointerException(data == null ? "data" : "shape");
        }
        long elements = elements(shape);
        if (elements != length) {
            throw new IllegalArgumentException("shape " + Arrays.toString(shape) + " has "
                    + elements + " elements, the array " + length);
        }
        this.data = data;
        this.shape = shape.clone();
        this.dtype = 0;
        this.owned = null;
        this.address = 0;
        this.result = false;
    }

    /** Made by the library for a result of sdk_process_tensors: the array and shape are its own. */
    private Tensor(Object data, long[] shape) {
        this(data, 0, shape);
    }

    private Tensor(Object data, int dtype, long[] shape) {
        this.data = data;
        this.shape = shape;
        this.dtype = dtype;
        this.owned = null;
        this.address = 0;
        this.result = true;
    }

    /** A buffer's memory at address that is the tensor's to free. */
    private Tensor(ByteBuffer data, int dtype, long[] shape, long address) {
        this.data = data.order(ByteOrder.nativeOrder());
        this.shape = shape;
        this.dtype = dtype;
        this.owned = CLEANER.register(this.data, () -> vexa.free_result(address));
        this.address = address;
        this.result = true;
    }

    /** A result of Engine.run copied into a new array; shape is the tensor's own. */
    static Tensor result(Object array, int dtype, long[] shape) {
        return new Tensor(array, dtype, shape);
    }

    /** A result of Engine.run in memory of its own, which the tensor frees. */
    static Tensor owned(ByteBuffer data, int dtype, long[] shape, long address) {
        return new Tensor(data, dtype, shape, address);
    }

    /** The array or buffer, null once closed, for the library's call. */
    Object held() {
        return data;
    }

    /** The shape itself, for the library's call. */
    long[] shapeOfCall() {
        return shape;
    }

    /** A buffer's address, for the library's call. */
    long address() {
        return address;
    }

    private static long elements(long[] shape) {
        if (shape.length > MAX_RANK) {
            throw new IllegalArgumentException("rank " + shape.length + ", at most " + MAX_RANK);
        }
        long elements = 1;
        for (long dimension : shape) {
            if (dimension < 0) {
                throw new IllegalArgumentException("negative dimension in " + Arrays.toString(shape));
            }
            try {
                elements = Math.multiplyExact(elements, dimension);
            } catch (ArithmeticException tooMany) {
                elements = Long.MAX_VALUE;  // more than any array or buffer holds
            }
        }
        return elements;
    }

    private Object open() {
        Object held = data;
        if (held == null) {
            throw new IllegalStateException("the tensor is closed");
        }
        return held;
    }

    /** The array or the buffer of elements itself (not a copy). */
    public Object data() {
        Object held = open();
        if (owned != null) {
            shared = true;
        }
        return held;
    }

    /**
     * The elements as a read-write buffer in the machine's byte order: the tensor's own buffer,
     * or a view of its array for none but byte[] (an array of another type has no byte view).
     */
    public ByteBuffer buffer() {
        Object held = open();
        if (held instanceof ByteBuffer) {
            if (owned != null) {
                shared = true;
            }
            return ((ByteBuffer) held).duplicate().order(ByteOrder.nativeOrder());
        }
        if (held instanceof byte[]) {
            return ByteBuffer.wrap((byte[]) held).order(ByteOrder.nativeOrder());
        }
        throw new IllegalStateException("the tensor holds a " + held.getClass().getSimpleName()
                + ", not a buffer");
    }

    /**
     * The element type code: a buffer's, a result's; 0 for an array of the caller's (its node's
     * type).
     */
    public int dtype() {
        return dtype;
    }

    /** A copy of the shape. */
    public long[] shape() {
        return shape.clone();
    }

    public int rank() {
        return shape.length;
    }

    private ByteBuffer elementsOf(int... codes) {
        ByteBuffer buffer = (ByteBuffer) open();
        for (int code : codes) {
            if (code == dtype) {
                return buffer.duplicate().order(ByteOrder.nativeOrder());
            }
        }
        throw new ClassCastException("the tensor's elements are of type " + dtype);
    }

    /**
     * The elements of a float32 tensor: its array, or a copy of its buffer's elements; a
     * ClassCastException for another type. The same for the methods below.
     */
    public float[] floats() {
        if (!(open() instanceof ByteBuffer)) {
            return (float[]) data;
        }
        float[] values = new float[(int) elements(shape)];
        elementsOf(FLOAT).asFloatBuffer().get(values);
        return values;
    }

    public double[] doubles() {
        if (!(open() instanceof ByteBuffer)) {
            return (double[]) data;
        }
        double[] values = new double[(int) elements(shape)];
        elementsOf(DOUBLE).asDoubleBuffer().get(values);
        return values;
    }

    public long[] longs() {
        if (!(open() instanceof ByteBuffer)) {
            return (long[]) data;
        }
        long[] values = new long[(int) elements(shape)];
        elementsOf(INT64, UINT64).asLongBuffer().get(values);
        return values;
    }

    public int[] ints() {
        if (!(open() instanceof ByteBuffer)) {
            return (int[]) data;
        }
        int[] values = new int[(int) elements(shape)];
        elementsOf(INT32, UINT32, 7, 8).asIntBuffer().get(values);
        return values;
    }

    public short[] shorts() {
        if (!(open() instanceof ByteBuffer)) {
            return (short[]) data;
        }
        short[] values = new short[(int) elements(shape)];
        elementsOf(INT16, UINT16, FLOAT16).asShortBuffer().get(values);
        return values;
    }

    public byte[] bytes() {
        if (!(open() instanceof ByteBuffer)) {
            return (byte[]) data;
        }
        byte[] values = new byte[(int) elements(shape)];
        elementsOf(INT8, UINT8).get(values);
        return values;
    }

    public boolean[] booleans() {
        if (!(open() instanceof ByteBuffer)) {
            return (boolean[]) data;
        }
        ByteBuffer buffer = elementsOf(BOOL);
        boolean[] values = new boolean[(int) elements(shape)];
        for (int i = 0; i < values.length; i++) {
            values[i] = buffer.get(i) != 0;
        }
        return values;
    }

    /**
     * Ends a result: the tensor refuses every later use, and memory of its own is freed now,
     * unless its buffer was handed out ({@link #data}, {@link #buffer}): that memory goes when
     * the last reference to the buffer does. Nothing for a tensor of the caller's. Closing twice
     * is fine.
     */
    @Override
    public void close() {
        if (result) {
            data = null;
            if (owned != null && !shared) {
                owned.clean();
            }
        }
    }

    @Override
    public String toString() {
        Object held = data;
        String kind = held == null ? "closed"
                : held instanceof ByteBuffer ? "type " + dtype
                : held.getClass().getComponentType().toString();
        return "Tensor(" + kind + Arrays.toString(shape) + ")";
    }
}

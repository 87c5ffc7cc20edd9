package vexa;

import java.util.Arrays;

/**
 * One tensor of {@link vexa#sdk_process_tensors}: a primitive array holding the elements in C
 * (row-major) order and the shape they have.
 *
 * <p>The array's type is the node's data type as {@link vexa} lists it: {@code float[]} for
 * float32, {@code double[]} for float64, {@code long[]} for int64 and uint64, {@code int[]} for
 * int32 and uint32, {@code short[]} for int16, uint16 and float16 (its bit pattern),
 * {@code byte[]} for int8 and uint8, {@code boolean[]} for bool. The shape may have any rank up
 * to {@link #MAX_RANK}, 0 for a scalar (one element), and its dimensions are taken as given: none
 * of them is a batch. The array must hold exactly the shape's elements.
 *
 * <p>A tensor keeps the array it was given, not a copy; its shape is its own copy.
 */
public final class Tensor {
    /** The most dimensions a tensor has. */
    public static final int MAX_RANK = 8;

    private final Object data;
    private final long[] shape;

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

    private Tensor(Object data, long[] shape, int length) {
        if (data == null || shape == null) {
            throw new NullPointerException(data == null ? "data" : "shape");
        }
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
                elements = Long.MAX_VALUE;  // more than any array holds
            }
        }
        if (elements != length) {
            throw new IllegalArgumentException("shape " + Arrays.toString(shape) + " has "
                    + elements + " elements, the array " + length);
        }
        this.data = data;
        this.shape = shape.clone();
    }

    /** Made by the library for a result: the array and shape are its own. */
    private Tensor(Object data, long[] shape) {
        this.data = data;
        this.shape = shape;
    }

    /** The array of elements itself (not a copy). */
    public Object data() {
        return data;
    }

    /** A copy of the shape. */
    public long[] shape() {
        return shape.clone();
    }

    public int rank() {
        return shape.length;
    }

    /** The elements of a float32 tensor; a ClassCastException for another type. */
    public float[] floats() {
        return (float[]) data;
    }

    public double[] doubles() {
        return (double[]) data;
    }

    public long[] longs() {
        return (long[]) data;
    }

    public int[] ints() {
        return (int[]) data;
    }

    public short[] shorts() {
        return (short[]) data;
    }

    public byte[] bytes() {
        return (byte[]) data;
    }

    public boolean[] booleans() {
        return (boolean[]) data;
    }

    @Override
    public String toString() {
        return "Tensor(" + data.getClass().getComponentType() + Arrays.toString(shape) + ")";
    }
}

package vexa;

import java.util.Arrays;

/** One tensor of a stage as the engine's configuration describes it ({@link Engine#inputs}). */
public final class Node {
    private final String name;
    private final int dtype;
    private final long[] shape;

    Node(String name, int dtype, long[] shape) {
        this.name = name;
        this.dtype = dtype;
        this.shape = shape;
    }

    /** The configured name, as {@link Engine#run} with a map knows the tensor. */
    public String name() {
        return name;
    }

    /** The element type code ({@link Tensor#FLOAT} and the others). */
    public int dtype() {
        return dtype;
    }

    /** A copy of the configured shape, -1 for a free dimension; null when none is configured. */
    public long[] shape() {
        return shape == null ? null : shape.clone();
    }

    @Override
    public String toString() {
        return name + " (type " + dtype + ", shape "
                + (shape == null ? "none" : Arrays.toString(shape)) + ")";
    }
}

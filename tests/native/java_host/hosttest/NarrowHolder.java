package hosttest;

/** The arrays of the narrow-type model: each output is its input, passed through. */
public class NarrowHolder {
    public byte[] b;
    public byte[] b_out;
    public short[] h;
    public short[] h_out;
    public boolean[] z;
    public boolean[] z_out;
}

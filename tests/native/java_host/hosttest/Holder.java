package hosttest;

/** The arrays of every stage of the test model, one field per node ("f:0" is field f). */
public class Holder {
    public float[] f;
    public int[] i;
    public float[] fsum;
    public int[] i3;
    public long[] l;
    public double[] d;
    public long[] l2;
    public double[] dsum;
    public float[] t;
}

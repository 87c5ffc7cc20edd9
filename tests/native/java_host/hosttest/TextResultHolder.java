package hosttest;

/** A stage whose second result, label, is texts. */
public class TextResultHolder {
    public float[] x;
    public float[] y;
    public float[] label;
}

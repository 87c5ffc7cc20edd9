package hosttest;

/** Stage 0's arrays without the output field i3. */
public class PartialHolder {
    public float[] f;
    public int[] i;
    public float[] fsum;
}

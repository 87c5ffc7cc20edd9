package hosttest;

/** A large input (pinned for the call) and a small result (copied into its array). */
public class RowSumHolder {
    public float[] x;
    public float[] y;
}

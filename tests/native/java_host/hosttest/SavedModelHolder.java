package hosttest;

/**
 * The arrays of the TensorFlow 1.x saved model's serving signature. The engine names the nodes by
 * the tensors the signature maps them to (features is x:0, scores is y:0): fields x and y.
 */
public class SavedModelHolder {
    public float[] x;
    public float[] y;
}

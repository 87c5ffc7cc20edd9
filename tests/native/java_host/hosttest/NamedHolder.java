package hosttest;

/** The arrays of a model whose node names are no Java names: "gpu_0/data_0", "softmax_11.tmp_0". */
public class NamedHolder {
    public float[] gpu_0_data_0;
    public float[] softmax_11_tmp_0;
}

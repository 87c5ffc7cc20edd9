package hosttest;

/** all-MiniLM-L6-v2's nodes, for the holder call on a configuration of fixed sequence length. */
public class MiniLMHolder {
    public long[] input_ids;
    public long[] attention_mask;
    public long[] token_type_ids;
    public float[] last_hidden_state;
}

package vexa;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Map;

/**
 * An engine of the library, made from a configuration text (what {@code orlith inspect} writes):
 *
 * <pre>{@code
 * try (Engine engine = new Engine(Files.readString(Path.of("model.config")))) {
 *     Map<String, Tensor> out = engine.run(0, Map.of(
 *             "input_ids", new Tensor(ids, 1, ids.length),
 *             "attention_mask", new Tensor(mask, 1, mask.length)));
 *     try (Tensor hidden = out.get("last_hidden_state")) {
 *         float[] values = hidden.floats();
 *     }
 * }
 * }</pre>
 *
 * <p>The first engine starts the interpreter when the program did not ({@link vexa#sdk_init_cc}).
 * Every failure throws an {@link OrlithException} whose message is the library's reason.
 *
 * <p>Threads: an engine serves any number of threads; the library runs one call of an engine at
 * a time, and calls of different engines side by side. {@link #close} may come from any thread,
 * also while calls run: those finish, and every later call throws.
 */
public final class Engine implements AutoCloseable {
    private static final Object START = new Object();
    private static boolean started;

    private final long handle;
    private volatile boolean closed;
    /** By stage: its inputs' names in order and its outputs' names, made on first use. */
    private volatile String[][][] names = new String[0][][];

    /** Makes an engine from the text of the configuration dictionary. */
    public Engine(String config) {
        if (config == null) {
            throw new NullPointerException("config");
        }
        start();
        long made = vexa.sdk_new_cc(config);
        if (made <= 0) {
            throw failure("no engine was made");
        }
        handle = made;
    }

    private static void start() {
        synchronized (START) {
            if (started) {
                return;
            }
            if (vexa.sdk_init_cc() != 0) {
                throw failure("the interpreter cannot be started");
            }
            started = true;
        }
    }

    private static OrlithException failure(String otherwise) {
        String reason = vexa.sdk_last_error();
        return new OrlithException(reason == null || reason.isEmpty() ? otherwise : reason);
    }

    private void open() {
        if (closed) {
            throw new OrlithException("the engine is closed");
        }
    }

    /** The number of stages. */
    public int stages() {
        open();
        int count = vexa.stage_count(handle);
        if (count < 0) {
            throw failure("the engine is closed");
        }
        return count;
    }

    /** The inputs of a stage, in the order {@link #run(int, Tensor...)} takes them. */
    public List<Node> inputs(int stage) {
        return nodes(stage, false);
    }

    /** The outputs of a stage, in the order {@link #run(int, Tensor...)} gives them. */
    public List<Node> outputs(int stage) {
        return nodes(stage, true);
    }

    private List<Node> nodes(int stage, boolean outputs) {
        open();
        Node[] found = vexa.stage_nodes(handle, stage, outputs);
        if (found == null) {
            throw failure("stage " + stage + " cannot be read");
        }
        return Collections.unmodifiableList(Arrays.asList(found));
    }

    /**
     * Runs a stage on its inputs in configured order.
     *
     * @return the stage's outputs in configured order, each with the shape the model gave it and
     *     memory of its own (close them when done, or leave them to the garbage collector)
     */
    public Tensor[] run(int stage, Tensor... inputs) {
        if (inputs == null) {
            throw new NullPointerException("inputs");
        }
        String[][] known = names(stage);
        Tensor[] results = TensorCall.run(handle, stage, inputs, known[0], known[1].length);
        if (results == null) {
            throw failure("stage " + stage + " failed");
        }
        return results;
    }

    /**
     * Runs a stage on its inputs by name: every input of the stage must be given, and no other.
     *
     * @return the stage's outputs by name, in configured order (an unmodifiable map)
     */
    public Map<String, Tensor> run(int stage, Map<String, Tensor> inputs) {
        if (inputs == null) {
            throw new NullPointerException("inputs");
        }
        String[][] known = names(stage);
        String[] inputNames = known[0];
        Tensor[] ordered = new Tensor[inputNames.length];
        for (int i = 0; i < ordered.length; i++) {
            Tensor given = inputs.get(inputNames[i]);
            if (given == null) {
                throw new OrlithException("stage " + stage + " input " + inputNames[i]
                        + " is not given; the stage takes " + String.join(", ", inputNames));
            }
            ordered[i] = given;
        }
        if (inputs.size() != ordered.length) {
            List<String> unknown = new ArrayList<>(inputs.keySet());
            unknown.removeAll(Arrays.asList(inputNames));
            throw new OrlithException("stage " + stage + " has no input " + String.join(", ",
                    unknown) + "; it takes " + String.join(", ", inputNames));
        }
        Tensor[] results = TensorCall.run(handle, stage, ordered, inputNames, known[1].length);
        if (results == null) {
            throw failure("stage " + stage + " failed");
        }
        return new NamedTensors(known[1], results);
    }

    private String[][] names(int stage) {
        open();
        String[][][] all = names;
        if (stage >= 0 && stage < all.length && all[stage] != null) {
            return all[stage];
        }
        String[][] made = {nameList(inputs(stage)), nameList(outputs(stage))};
        synchronized (this) {
            String[][][] grown = Arrays.copyOf(names, Math.max(names.length, stage + 1));
            grown[stage] = made;
            names = grown;
        }
        return made;
    }

    private static String[] nameList(List<Node> nodes) {
        String[] list = new String[nodes.size()];
        for (int i = 0; i < list.length; i++) {
            list[i] = nodes.get(i).name();
        }
        return list;
    }

    /** Deletes the engine; calls under way finish first. Closing twice is fine. */
    @Override
    public void close() {
        synchronized (this) {
            if (closed) {
                return;
            }
            closed = true;
        }
        vexa.sdk_delete_cc(handle);
    }

    @Override
    public String toString() {
        return "Engine(" + (closed ? "closed" : "handle " + handle) + ")";
    }
}

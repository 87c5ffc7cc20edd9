package hosttest;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Supplier;
import vexa.Engine;
import vexa.Node;
import vexa.OrlithException;
import vexa.Tensor;
import vexa.vexa;

import static hosttest.TestFiles.*;

/**
 * vexa.Engine against real engines, on files the driver (test_java_host.py) writes. Modes:
 * "engine" (the model of HostTest: stage 0 f:0 float[N,3], i int[N,2] -> fsum:0, i3; stage 1 l
 * long[N,2], d double[N,2] -> l2, dsum), "minilm" (all-MiniLM-L6-v2 against onnxruntime's
 * hidden states, through Engine and through the holder call).
 */
public final class EngineTest {

    private EngineTest() {}

    /** The message of the OrlithException that action throws; null when it throws none. */
    private static String refusal(Supplier<?> action) {
        try {
            action.get();
            return null;
        } catch (OrlithException e) {
            return e.getMessage();
        }
    }

    private static void refused(String name, Supplier<?> action, String reason) {
        String message = refusal(action);
        check(name, message != null && message.contains(reason), "message: " + message);
    }

    /** A direct buffer in native order holding the file's little-endian elements of width 8. */
    private static ByteBuffer direct(long[] values) {
        ByteBuffer buffer = ByteBuffer.allocateDirect(values.length * 8).order(ByteOrder.nativeOrder());
        buffer.asLongBuffer().put(values);
        return buffer;
    }

    private static ByteBuffer direct(double[] values) {
        ByteBuffer buffer = ByteBuffer.allocateDirect(values.length * 8).order(ByteOrder.nativeOrder());
        buffer.asDoubleBuffer().put(values);
        return buffer;
    }

    private static String names(List<Node> nodes) {
        List<String> out = new ArrayList<>();
        for (Node node : nodes) {
            out.add(node.name() + ":" + node.dtype() + Arrays.toString(node.shape()));
        }
        return String.join(" ", out);
    }

    private static Map<String, Tensor> stage0(int batch) throws IOException {
        Map<String, Tensor> inputs = new LinkedHashMap<>();
        inputs.put("i", new Tensor(ints("s0_b" + batch + "_i.bin"), batch, 2));
        inputs.put("f:0", new Tensor(floats("s0_b" + batch + "_f.bin"), batch, 3));
        return inputs;
    }

    private static boolean stage0Right(Map<String, Tensor> out, int batch) throws IOException {
        return out.keySet().equals(new java.util.LinkedHashSet<>(List.of("fsum:0", "i3")))
                && Arrays.equals(out.get("fsum:0").floats(), floats("s0_b" + batch + "_fsum.bin"))
                && Arrays.equals(out.get("fsum:0").shape(), new long[] {batch, 3})
                && Arrays.equals(out.get("i3").ints(), ints("s0_b" + batch + "_i3.bin"))
                && out.get("i3").dtype() == Tensor.INT32;
    }

    private static void engine() throws Exception {
        // No sdk_init_cc: the first engine starts the interpreter.
        try (Engine engine = new Engine(text("config.txt"))) {
            check("stages", engine.stages() == 4, "" + engine.stages());
            check("inputs of stage 0", names(engine.inputs(0)).equals("f:0:11[-1, 3] i:5[-1, 2]"),
                  names(engine.inputs(0)));
            check("outputs of stage 1", names(engine.outputs(1)).equals("l2:9[-1, 2] dsum:12[-1, 2]"),
                  names(engine.outputs(1)));

            for (int batch : new int[] {1, 4}) {
                Map<String, Tensor> out = engine.run(0, stage0(batch));
                check("run by name, batch " + batch, stage0Right(out, batch), out.toString());
            }

            // Positional, on direct buffers read in place; results in configured order.
            long[] l = longs("s1_b4_l.bin");
            double[] d = doubles("s1_b4_d.bin");
            Tensor[] out = engine.run(1, new Tensor(direct(l), Tensor.INT64, 4, 2),
                                      new Tensor(direct(d), Tensor.DOUBLE, 4, 2));
            check("run by position on direct buffers", out.length == 2
                  && Arrays.equals(out[0].longs(), longs("s1_b4_l2.bin"))
                  && Arrays.equals(out[1].doubles(), doubles("s1_b4_dsum.bin"))
                  && out[1].dtype() == Tensor.DOUBLE && Arrays.equals(out[1].shape(), new long[] {4, 2}),
                  Arrays.toString(out));

            // Arrays too large to copy are pinned; a result too large for the call's buffer is
            // memory of its own, the others arrays.
            int batch = 6000;
            float[] f = new float[batch * 3];
            int[] i = new int[batch * 2];
            for (int k = 0; k < f.length; k++) {
                f[k] = k * 0.25f - 7;
            }
            for (int k = 0; k < i.length; k++) {
                i[k] = k * 5 - 3000;
            }
            Tensor[] large = engine.run(0, new Tensor(f, batch, 3), new Tensor(i, batch, 2));
            boolean doubled = large[0].buffer().isDirect() && large[0].dtype() == Tensor.FLOAT;
            float[] fsum = large[0].floats();
            for (int k = 0; doubled && k < f.length; k++) {
                doubled = fsum[k] == f[k] + f[k];
            }
            int[] i3 = large[1].ints();
            for (int k = 0; doubled && k < i.length; k++) {
                doubled = i3[k] == 3 * i[k];
            }
            check("large arrays and results", doubled, Arrays.toString(large));
            // A buffer handed out outlives its closed tensor: the memory goes with the buffer.
            ByteBuffer kept = large[0].buffer();
            large[0].close();
            large[1].close();
            System.gc();
            check("a result's buffer outlives its closed tensor", kept.getFloat(4 * 5) == f[5] + f[5],
                  "" + kept.getFloat(4 * 5));

            // A result's memory is freed by close; the tensor refuses every use after it.
            out[0].close();
            out[0].close();
            boolean refusedAfterClose;
            try {
                out[0].longs();
                refusedAfterClose = false;
            } catch (IllegalStateException expected) {
                refusedAfterClose = true;
            }
            check("closed result refuses reading", refusedAfterClose, "read");
            refused("closed result refused as an input",
                    () -> engine.run(1, out[0], out[1]), "input 0 (l) is a closed tensor");

            // Refusals carry the library's reason.
            Map<String, Tensor> missing = stage0(1);
            missing.remove("i");
            refused("missing input", () -> engine.run(0, missing), "stage 0 input i is not given");
            Map<String, Tensor> extra = stage0(1);
            extra.put("x", new Tensor(new float[1], 1));
            refused("unknown input", () -> engine.run(0, extra), "stage 0 has no input x");
            refused("buffer of another type", () -> engine.run(1,
                    new Tensor(direct(d), Tensor.DOUBLE, 4, 2), new Tensor(direct(d), Tensor.DOUBLE, 4, 2)),
                    "vexa.Engine.run");
            refused("array of another type", () -> engine.run(0, new Tensor(new double[3], 1, 3),
                    new Tensor(new int[2], 1, 2)), "input 0 (f:0) of type float32 needs a float[] , not double[]");
            refused("input count", () -> engine.run(0, new Tensor(new float[3], 1, 3)),
                    "stage 0 takes 2 inputs , 1 given");
            refused("stage out of range", () -> engine.run(7), "bad stage 7");
            refused("text result", () -> engine.run(2, new Tensor(new float[3], 1, 3)), "");
            refused("nodes of a stage out of range", () -> engine.inputs(9), "");

            String bad = null;
            try {
                new Tensor(ByteBuffer.allocate(8), Tensor.INT64, 1);
            } catch (IllegalArgumentException e) {
                bad = e.getMessage();
            }
            check("heap buffer refused", bad != null && bad.contains("not direct"), "" + bad);
            bad = null;
            try {
                new Tensor(ByteBuffer.allocateDirect(8).order(ByteOrder.BIG_ENDIAN == ByteOrder.nativeOrder()
                        ? ByteOrder.LITTLE_ENDIAN : ByteOrder.BIG_ENDIAN), Tensor.INT64, 1);
            } catch (IllegalArgumentException e) {
                bad = e.getMessage();
            }
            check("buffer in foreign byte order refused", bad != null && bad.contains("byte order"), "" + bad);
            bad = null;
            try {
                new Tensor(ByteBuffer.allocateDirect(12).order(ByteOrder.nativeOrder()), Tensor.INT64, 2);
            } catch (IllegalArgumentException e) {
                bad = e.getMessage();
            }
            check("buffer of another size refused", bad != null && bad.contains("holds 12 bytes"), "" + bad);

            check("engine usable after refusals", stage0Right(engine.run(0, stage0(4)), 4), "failed");
        }

        refused("configuration that is no expression", () -> new Engine("x = 1"), "");
        refused("engine 9", () -> new Engine(text9()), "engine_type 9 no support");

        threadsAndClose();
    }

    private static String text9() {
        try {
            return text("config_engine9.txt");
        } catch (IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
    }

    /** One engine, many threads; then a close while calls run: each call is right or refused. */
    private static void threadsAndClose() throws Exception {
        Engine engine = new Engine(text("config.txt"));
        Map<String, Tensor> inputs = stage0(4);
        AtomicInteger wrong = new AtomicInteger();
        AtomicInteger right = new AtomicInteger();
        AtomicInteger refusedCalls = new AtomicInteger();
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < 8; t++) {
            workers.add(new Thread(() -> {
                // Until the close refuses this thread's call (bounded, should it never come).
                for (int c = 0; c < 200000; c++) {
                    try {
                        Map<String, Tensor> out = engine.run(0, inputs);
                        if (stage0Right(out, 4)) {
                            right.incrementAndGet();
                        } else {
                            wrong.incrementAndGet();
                        }
                        for (Tensor result : out.values()) {
                            result.close();
                        }
                    } catch (OrlithException e) {
                        refusedCalls.incrementAndGet();
                        String m = e.getMessage();
                        if (!m.equals("the engine is closed") && !m.contains("bad handle")) {
                            wrong.incrementAndGet();
                            System.out.println("unexpected refusal: " + m);
                        }
                        return;
                    } catch (IOException e) {
                        wrong.incrementAndGet();
                    }
                }
            }));
        }
        for (Thread w : workers) {
            w.start();
        }
        while (right.get() < 200) {
            Thread.sleep(1);
        }
        engine.close();
        for (Thread w : workers) {
            w.join();
        }
        check("calls of 8 threads right until the close, refused after it", wrong.get() == 0
              && right.get() >= 200 && refusedCalls.get() == 8,
              wrong.get() + " wrong, " + right.get() + " right, " + refusedCalls.get() + " refused");
        refused("run after close", () -> engine.run(0, inputs), "the engine is closed");
        refused("nodes after close", () -> engine.inputs(0), "the engine is closed");
        engine.close();
        check("close twice", true, "");
    }

    /** all-MiniLM-L6-v2: Engine by name and by position, and the holder call, as onnxruntime. */
    private static void minilm() throws Exception {
        long[] ids = longs("minilm_input_ids.bin");
        long[] mask = longs("minilm_attention_mask.bin");
        long[] types = longs("minilm_token_type_ids.bin");
        float[] expected = floats("minilm_hidden.bin");
        long batch = 2;
        long sequence = ids.length / batch;
        try (Engine engine = new Engine(text("minilm_config.txt"))) {
            check("minilm inputs", names(engine.inputs(0)).equals(
                  "input_ids:9[-1, -1] attention_mask:9[-1, -1] token_type_ids:9[-1, -1]"),
                  names(engine.inputs(0)));
            Map<String, Tensor> inputs = new LinkedHashMap<>();
            inputs.put("token_type_ids", new Tensor(types, batch, sequence));
            inputs.put("attention_mask", new Tensor(mask, batch, sequence));
            inputs.put("input_ids", new Tensor(direct(ids), Tensor.INT64, batch, sequence));
            try (Tensor hidden = engine.run(0, inputs).get("last_hidden_state")) {
                check("minilm by name as onnxruntime", hidden != null
                      && Arrays.equals(hidden.shape(), new long[] {batch, sequence, 384})
                      && Arrays.equals(hidden.floats(), expected), String.valueOf(hidden));
            }
            Tensor[] out = engine.run(0, new Tensor(ids, batch, sequence),
                                      new Tensor(mask, batch, sequence), new Tensor(types, batch, sequence));
            check("minilm by position as onnxruntime", Arrays.equals(out[0].floats(), expected),
                  out[0].toString());
            // The framework's refusal: its own words where the library keeps them, else the
            // engine's line for the failed stage.
            String reason = refusal(() -> engine.run(0, new Tensor(ids, ids.length),
                    new Tensor(mask, batch, sequence), new Tensor(types, batch, sequence)));
            check("minilm wrong rank refused with the reason", reason != null
                  && (reason.contains("input_ids") || reason.contains("stage 0 failed")), "" + reason);
        }

        // The same through the old functions.
        check("init", vexa.sdk_init_cc() == 0, "sdk_init_cc failed");
        long handle = vexa.sdk_new_cc(text("minilm_config.txt"));
        Tensor[] old = vexa.sdk_process_tensors(handle, 0, new Tensor[] {
            new Tensor(ids, batch, sequence), new Tensor(mask, batch, sequence),
            new Tensor(types, batch, sequence)});
        check("minilm through sdk_process_tensors", old != null && Arrays.equals(old[0].floats(), expected),
              vexa.sdk_last_error());
        long fixed = vexa.sdk_new_cc(text("minilm_fixed_config.txt"));
        MiniLMHolder holder = new MiniLMHolder();
        holder.input_ids = ids;
        holder.attention_mask = mask;
        holder.token_type_ids = types;
        holder.last_hidden_state = new float[expected.length];
        int status = vexa.sdk_process_cc(fixed, 0, (int) batch, holder);
        check("minilm through sdk_process_cc", status == 0
              && Arrays.equals(holder.last_hidden_state, expected), "status " + status);
        vexa.sdk_delete_cc(handle);
        vexa.sdk_delete_cc(fixed);
        check("uninit", vexa.sdk_uninit_cc() == 0, "not 0");
    }

    public static void main(String[] args) throws Exception {
        TestFiles.folder = Paths.get(args[1]);
        switch (args[0]) {
            case "engine":
                engine();
                break;
            case "minilm":
                minilm();
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
        TestFiles.finish();
    }
}

package hosttest;

import java.io.IOException;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import vexa.Tensor;
import vexa.vexa;

import static hosttest.TestFiles.*;

/**
 * The Java layer against a real engine. The driver (test_java_host.py) writes the configuration
 * texts, the inputs and the outputs onnxruntime computed for them into a folder; this program runs
 * the cases and prints one line per check. Modes: "cases", "threads", "bench", "tensors",
 * "first_engine".
 *
 * Stage 0: f:0 float[N,3], i int[N,2] -> fsum:0 = f + f, i3 = 3 i.
 * Stage 1: l long[N,2], d double[N,2] -> l2 = l + l, dsum = d + d.
 * Stage 2: output t is a text node. Stage 3: input t is a text node.
 */
public final class HostTest {
    private static final float FILL_F = -777.0f;
    private static final int FILL_I = -777;
    private static final long FILL_L = -777L;
    private static final double FILL_D = -777.0;


    private HostTest() {}

    private static float[] filledF(int n) {
        float[] v = new float[n];
        Arrays.fill(v, FILL_F);
        return v;
    }

    private static int[] filledI(int n) {
        int[] v = new int[n];
        Arrays.fill(v, FILL_I);
        return v;
    }

    private static long[] filledL(int n) {
        long[] v = new long[n];
        Arrays.fill(v, FILL_L);
        return v;
    }

    private static double[] filledD(int n) {
        double[] v = new double[n];
        Arrays.fill(v, FILL_D);
        return v;
    }

    interface Entry {
        int process(long handle, int stage, int batch, Object holder);
    }

    /** A holder with the inputs of (stage, batch) as the driver wrote them, outputs filled. */
    private static Holder holderFor(int stage, int batch) throws IOException {
        String p = "s" + stage + "_b" + batch + "_";
        Holder h = new Holder();
        if (stage == 0) {
            h.f = floats(p + "f.bin");
            h.i = ints(p + "i.bin");
            h.fsum = filledF(batch * 3);
            h.i3 = filledI(batch * 2);
        } else {
            h.l = longs(p + "l.bin");
            h.d = doubles(p + "d.bin");
            h.l2 = filledL(batch * 2);
            h.dsum = filledD(batch * 2);
        }
        return h;
    }

    private static boolean matchesExpected(Holder h, int stage, int batch) throws IOException {
        String p = "s" + stage + "_b" + batch + "_";
        if (stage == 0) {
            return Arrays.equals(h.fsum, floats(p + "fsum.bin")) && Arrays.equals(h.i3, ints(p + "i3.bin"));
        }
        return Arrays.equals(h.l2, longs(p + "l2.bin")) && Arrays.equals(h.dsum, doubles(p + "dsum.bin"));
    }

    private static void cases() throws IOException {
        check("init", vexa.sdk_init_cc() == 0, "sdk_init_cc failed");
        check("init again", vexa.sdk_init_cc() == 0, "second sdk_init_cc failed");
        long handle = vexa.sdk_new_cc(text("config.txt"));
        check("new", handle > 0, "handle " + handle);

        // vexa.jar's holder call; the table leaves room for other ways of making it.
        Entry[] entries = {vexa::sdk_process_cc};
        String[] entryNames = {"plain"};
        for (int e = 0; e < entries.length; e++) {
            for (int stage = 0; stage < 2; stage++) {
                for (int batch : new int[] {1, 4}) {
                    Holder h = holderFor(stage, batch);
                    int status = entries[e].process(handle, stage, batch, h);
                    check(entryNames[e] + " stage " + stage + " batch " + batch,
                          status == 0 && matchesExpected(h, stage, batch), "status " + status);
                }
            }
        }

        // Refusals found on the Java side: -1, and no output written.
        Holder h = holderFor(0, 4);
        check("text output node", vexa.sdk_process_cc(handle, 2, 4, h) == -1, "accepted");
        check("text input node", vexa.sdk_process_cc(handle, 3, 4, h) == -1, "accepted");
        check("stage -1", vexa.sdk_process_cc(handle, -1, 4, h) == -1, "accepted");
        check("stage 4", vexa.sdk_process_cc(handle, 4, 4, h) == -1, "accepted");
        check("null holder", vexa.sdk_process_cc(handle, 0, 4, null) == -1, "accepted");
        check("zero handle", vexa.sdk_process_cc(0, 0, 4, h) == -1, "accepted");
        check("unknown handle", vexa.sdk_process_cc(handle + 8, 0, 4, h) == -1, "accepted");

        PartialHolder partial = new PartialHolder();
        partial.f = h.f;
        partial.i = h.i;
        partial.fsum = filledF(12);
        for (Entry entry : entries) {
            check("missing field", entry.process(handle, 0, 4, partial) == -1, "accepted");
        }
        check("missing field writes nothing", Arrays.equals(partial.fsum, filledF(12)), "written");

        Holder nulls = holderFor(0, 4);
        nulls.i3 = null;
        check("null output array", vexa.sdk_process_cc(handle, 0, 4, nulls) == -1, "accepted");
        nulls = holderFor(0, 4);
        nulls.i = null;
        check("null input array", vexa.sdk_process_cc(handle, 0, 4, nulls) == -1, "accepted");

        for (int e = 0; e < entries.length; e++) {
            Holder shortInput = holderFor(0, 4);
            shortInput.f = Arrays.copyOf(shortInput.f, 11);
            check(entryNames[e] + " input too short", entries[e].process(handle, 0, 4, shortInput) == -1, "accepted");
            check(entryNames[e] + " input too short writes nothing",
                  Arrays.equals(shortInput.fsum, filledF(12)) && Arrays.equals(shortInput.i3, filledI(8)), "written");

            Holder smallOutput = holderFor(0, 4);
            smallOutput.i3 = filledI(7);
            check(entryNames[e] + " output too small", entries[e].process(handle, 0, 4, smallOutput) == -1, "accepted");
            check(entryNames[e] + " output too small writes nothing",
                  Arrays.equals(smallOutput.fsum, filledF(12)) && Arrays.equals(smallOutput.i3, filledI(7)), "written");
        }

        // A longer input and a larger output array are fine: only the batch's elements are used.
        // The rest of each array stays as it was.
        int status = 0;
        for (int length : new int[] {30, 3000}) {
            Holder roomy = holderFor(0, 1);
            roomy.f = Arrays.copyOf(roomy.f, length);
            roomy.fsum = filledF(length);
            status = vexa.sdk_process_cc(handle, 0, 1, roomy);
            check("larger arrays of " + length, status == 0
                  && Arrays.equals(Arrays.copyOf(roomy.fsum, 3), floats("s0_b1_fsum.bin"))
                  && Arrays.equals(Arrays.copyOfRange(roomy.fsum, 3, length), filledF(length - 3)),
                  "status " + status);
        }

        // A holder whose class inherits private fields: the fields JNI finds.
        for (int e = 0; e < entries.length; e++) {
            Holder source = holderFor(0, 4);
            PrivateHolder inherited = new PrivateHolder.Child(source.f, source.i, filledF(12), filledI(8));
            status = entries[e].process(handle, 0, 4, inherited);
            check(entryNames[e] + " inherited private fields", status == 0
                  && Arrays.equals(inherited.fsum(), floats("s0_b4_fsum.bin"))
                  && Arrays.equals(inherited.i3(), ints("s0_b4_i3.bin")), "status " + status);
        }

        check("engine still usable", vexa.sdk_process_cc(handle, 0, 4, h) == 0 && matchesExpected(h, 0, 4), "failed");

        // More nodes than the local references a native method may hold without asking for room.
        long wide = vexa.sdk_new_cc(text("config_wide.txt"));
        Holder many = holderFor(0, 4);
        status = vexa.sdk_process_cc(wide, 0, 4, many);
        check("stage with many nodes", wide > 0 && status == 0
              && Arrays.equals(many.fsum, floats("s0_b4_fsum.bin")), "status " + status);
        vexa.sdk_delete_cc(wide);

        long texts = vexa.sdk_new_cc(text("config_text_result.txt"));
        TextResultHolder t = new TextResultHolder();
        t.x = new float[] {1, 2, 3};
        t.y = filledF(3);
        t.label = filledF(1);
        status = vexa.sdk_process_cc(texts, 0, 1, t);
        check("results before an unconvertible one are written", texts > 0 && status == -4
              && Arrays.equals(t.y, t.x) && Arrays.equals(t.label, filledF(1)), "status " + status);
        vexa.sdk_delete_cc(texts);

        // The large input stays pinned while the library runs; the small result is written into
        // its array only once nothing is pinned any more (the JVM allows no other JNI call
        // while an array is pinned).
        long rowSum = vexa.sdk_new_cc(text("config_row_sum.txt"));
        for (int e = 0; e < entries.length; e++) {
            RowSumHolder r = new RowSumHolder();
            r.x = new float[4096];
            Arrays.fill(r.x, 0.5f);
            r.y = filledF(1);
            status = entries[e].process(rowSum, 0, 1, r);
            check(entryNames[e] + " large input, small result", rowSum > 0 && status == 0
                  && r.y[0] == 2048.0f, "status " + status + ", y " + r.y[0]);
        }
        vexa.sdk_delete_cc(rowSum);

        // int8, float16 (its bit pattern) and bool travel in byte[], short[] and boolean[].
        long narrow = vexa.sdk_new_cc(text("config_narrow.txt"));
        check("narrow types engine", narrow > 0, "handle " + narrow);
        for (int e = 0; e < entries.length; e++) {
            NarrowHolder n = new NarrowHolder();
            n.b = new byte[] {1, -2, 127, -128, 0, 5};
            n.h = new short[] {0x3C00, (short) 0xC000, 0, 0x7BFF, 0x0001, (short) 0x8000};
            n.z = new boolean[] {true, false, false, true, true, false};
            n.b_out = new byte[6];
            n.h_out = new short[6];
            n.z_out = new boolean[6];
            status = entries[e].process(narrow, 0, 2, n);
            check(entryNames[e] + " narrow types", status == 0 && Arrays.equals(n.b, n.b_out)
                  && Arrays.equals(n.h, n.h_out) && Arrays.equals(n.z, n.z_out), "status " + status);
        }
        vexa.sdk_delete_cc(narrow);
        check("type outside the table refused", vexa.sdk_new_cc(text("config_complex.txt")) == 0,
              "not 0");

        check("new from a statement", vexa.sdk_new_cc("x = 1") == -1, "accepted");
        check("new with engine 9", vexa.sdk_new_cc(text("config_engine9.txt")) == 0, "not 0");
        check("delete", vexa.sdk_delete_cc(handle) == -1, "not -1");
        check("process after delete", vexa.sdk_process_cc(handle, 0, 4, h) == -1, "accepted");
        check("uninit", vexa.sdk_uninit_cc() == 0, "not 0");
        check("init after uninit refused", vexa.sdk_init_cc() == -1, "not -1");
        check("new after uninit", vexa.sdk_new_cc(text("config.txt")) == -1, "not -1");
    }

    /** Stage 0 on inputs made from (thread, call), checked against Java's own arithmetic. */
    private static boolean oneCall(long handle, int thread, int call) {
        int batch = 1 + (call % 4);
        Holder h = new Holder();
        h.f = new float[batch * 3];
        h.i = new int[batch * 2];
        for (int k = 0; k < h.f.length; k++) {
            h.f[k] = thread * 1000.25f + call * 0.5f + k;
        }
        for (int k = 0; k < h.i.length; k++) {
            h.i[k] = thread * 100000 + call * 7 + k;
        }
        h.fsum = filledF(batch * 3);
        h.i3 = filledI(batch * 2);
        if (vexa.sdk_process_cc(handle, 0, batch, h) != 0) {
            return false;
        }
        for (int k = 0; k < h.f.length; k++) {
            if (h.fsum[k] != h.f[k] + h.f[k]) {
                return false;
            }
        }
        for (int k = 0; k < h.i.length; k++) {
            if (h.i3[k] != 3 * h.i[k]) {
                return false;
            }
        }
        return true;
    }

    private static void threads(int callsPerThread) throws Exception {
        check("init", vexa.sdk_init_cc() == 0, "sdk_init_cc failed");
        String config = text("config.txt");
        long shared = vexa.sdk_new_cc(config);
        check("shared engine", shared > 0, "handle " + shared);
        long[] own = new long[8];
        for (int t = 0; t < 8; t++) {
            own[t] = vexa.sdk_new_cc(config);
        }
        check("own engines", Arrays.stream(own).allMatch(h -> h > 0), Arrays.toString(own));

        AtomicInteger wrong = new AtomicInteger();
        AtomicInteger done = new AtomicInteger();
        AtomicBoolean stop = new AtomicBoolean(false);
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < 16; t++) {
            final int id = t;
            final long handle = t < 8 ? shared : own[t - 8];
            workers.add(new Thread(() -> {
                for (int c = 0; c < callsPerThread; c++) {
                    if (!oneCall(handle, id, c)) {
                        wrong.incrementAndGet();
                    }
                    done.incrementAndGet();
                }
            }));
        }
        // Garbage, so that collections fall while arrays are pinned.
        Thread litter = new Thread(() -> {
            long sink = 0;
            while (!stop.get()) {
                byte[] junk = new byte[64 * 1024];
                sink += junk.length;
            }
            if (sink == 42) {
                System.out.println();
            }
        });
        long start = System.nanoTime();
        litter.start();
        for (Thread w : workers) {
            w.start();
        }
        for (Thread w : workers) {
            w.join();
        }
        stop.set(true);
        litter.join();
        double seconds = (System.nanoTime() - start) / 1e9;
        System.out.printf("java: %d calls in %.1f s%n", done.get(), seconds);
        check("every call of 16 threads right", wrong.get() == 0 && done.get() == 16 * callsPerThread,
              wrong.get() + " wrong of " + done.get());

        for (long h : own) {
            vexa.sdk_delete_cc(h);
        }
        // The shared engine is left for sdk_uninit_cc to delete.
        check("uninit", vexa.sdk_uninit_cc() == 0, "not 0");
    }

    private static void bench(int calls) throws IOException {
        vexa.sdk_init_cc();
        long handle = vexa.sdk_new_cc(text("bench_config.txt"));
        Holder h = new Holder();
        h.f = floats("bench_f.bin");
        h.fsum = new float[h.f.length];
        int batch = h.f.length / 3;
        int status = 0;
        for (int k = 0; k < calls / 10 && status == 0; k++) {
            status = vexa.sdk_process_cc(handle, 0, batch, h);
        }
        long start = System.nanoTime();
        for (int k = 0; k < calls && status == 0; k++) {
            status = vexa.sdk_process_cc(handle, 0, batch, h);
        }
        long elapsed = System.nanoTime() - start;
        System.out.printf("java: bench %d %.1f%n", status, (double) elapsed / calls);
        vexa.sdk_delete_cc(handle);
        vexa.sdk_uninit_cc();
    }

    private static long[] shape(String name) throws IOException {
        return Arrays.stream(text(name).trim().split(" ")).mapToLong(Long::parseLong).toArray();
    }

    /** The tensor call, and node names that are no Java names through both calls. */
    private static void tensors() throws IOException {
        check("init", vexa.sdk_init_cc() == 0, "sdk_init_cc failed");
        check("version", vexa.sdk_version().matches("\\d+\\.\\d+\\.\\d+"), vexa.sdk_version());

        long conv = vexa.sdk_new_cc(text("config_conv.txt"));
        check("conv engine", conv > 0, "handle " + conv);
        for (int k = 0; k < 2; k++) {
            Tensor image = new Tensor(floats("conv_image_" + k + ".bin"), shape("conv_image_" + k + ".txt"));
            Tensor[] out = vexa.sdk_process_tensors(conv, 0, new Tensor[] {image});
            check("conv image size " + k, out != null && out.length == 1
                  && Arrays.equals(out[0].shape(), shape("conv_features_" + k + ".txt"))
                  && Arrays.equals(out[0].floats(), floats("conv_features_" + k + ".bin")),
                  out == null ? vexa.sdk_last_error() : Arrays.toString(out[0].shape()));
        }
        Tensor wrongType = new Tensor(new double[3 * 4 * 4], 1, 3, 4, 4);
        check("wrong array type refused", vexa.sdk_process_tensors(conv, 0, new Tensor[] {wrongType}) == null,
              "accepted");
        check("its error text", vexa.sdk_last_error().equals("Java_vexa_vexa_sdk_1process_1tensors input 0 "
              + "(image) of type float32 needs a float[] , not double[]"), vexa.sdk_last_error());
        check("stage refused", vexa.sdk_process_tensors(conv, 1, new Tensor[0]) == null, "accepted");
        check("input count refused", vexa.sdk_process_tensors(conv, 0, new Tensor[2]) == null, "accepted");
        check("null input refused", vexa.sdk_process_tensors(conv, 0, new Tensor[1]) == null, "accepted");
        boolean thrown = false;
        try {
            new Tensor(new float[5], 2, 3);
        } catch (IllegalArgumentException expected) {
            thrown = true;
        }
        check("shape not the array's refused", thrown, "made");
        vexa.sdk_delete_cc(conv);
        check("deleted engine refused", vexa.sdk_process_tensors(conv, 0, new Tensor[] {wrongType}) == null
              && vexa.sdk_last_error().equals("Java_vexa_vexa_sdk_1process_1tensors bad handle " + conv),
              vexa.sdk_last_error());

        // A scalar input (rank 0, one element) beside one whose first dimension is no batch.
        long scalar = vexa.sdk_new_cc(text("config_scalar.txt"));
        float[] x = new float[2 * 3 * 4];
        for (int k = 0; k < x.length; k++) {
            x[k] = k - 4.5f;
        }
        Tensor[] both = vexa.sdk_process_tensors(scalar, 0, new Tensor[] {
            new Tensor(x, 2, 3, 4), new Tensor(new long[] {3})});
        boolean scaled = both != null;
        for (int k = 0; scaled && k < x.length; k++) {
            scaled = both[0].floats()[k] == 3 * x[k];
        }
        check("scalar input and output", scaled && Arrays.equals(both[0].shape(), new long[] {2, 3, 4})
              && both[1].rank() == 0 && both[1].longs().length == 1 && both[1].longs()[0] == 4,
              both == null ? vexa.sdk_last_error() : both[1].toString());
        vexa.sdk_delete_cc(scalar);

        long named = vexa.sdk_new_cc(text("config_names.txt"));
        check("named engine", named > 0, "handle " + named);
        float[] expected = floats("names_y.bin");
        NamedHolder holder = new NamedHolder();
        holder.gpu_0_data_0 = floats("names_x.bin");
        holder.softmax_11_tmp_0 = new float[expected.length];
        int status = vexa.sdk_process_cc(named, 0, 2, holder);
        check("holder with mapped names", status == 0 && Arrays.equals(holder.softmax_11_tmp_0, expected),
              "status " + status);
        Tensor[] out = vexa.sdk_process_tensors(named, 0, new Tensor[] {new Tensor(floats("names_x.bin"), 2, 4)});
        check("tensors with such names", out != null && Arrays.equals(out[0].floats(), expected)
              && Arrays.equals(out[0].shape(), new long[] {2, 4}), vexa.sdk_last_error());
        vexa.sdk_delete_cc(named);

        long text = vexa.sdk_new_cc(text("config_fasttext.txt"));
        check("text engine refused", text == 0 && vexa.sdk_last_error().startsWith(
              "sdk_new_cc engine 3 (fastText) takes and gives texts"), vexa.sdk_last_error());
        check("uninit", vexa.sdk_uninit_cc() == 0, "not 0");
    }

    /**
     * The process's first engine on the model of first_config.txt: created, run at batch 4 on
     * first_features.bin and checked against first_scores.bin, deleted.
     */
    private static void firstEngine() throws IOException {
        check("init", vexa.sdk_init_cc() == 0, "sdk_init_cc failed");
        long handle = vexa.sdk_new_cc(text("first_config.txt"));
        check("first engine", handle > 0, "handle " + handle);
        SavedModelHolder h = new SavedModelHolder();
        h.x = floats("first_features.bin");
        h.y = filledF(h.x.length / 3 * 2);
        int status = vexa.sdk_process_cc(handle, 0, h.x.length / 3, h);
        check("first engine process", status == 0 && Arrays.equals(h.y, floats("first_scores.bin")),
              "status " + status + ", scores " + Arrays.toString(h.y));
        check("first engine delete", vexa.sdk_delete_cc(handle) == -1, "not -1");
        check("uninit", vexa.sdk_uninit_cc() == 0, "not 0");
    }

    public static void main(String[] args) throws Exception {
        TestFiles.folder = Paths.get(args[1]);
        switch (args[0]) {
            case "cases":
                cases();
                break;
            case "threads":
                threads(Integer.parseInt(args[2]));
                break;
            case "tensors":
                tensors();
                break;
            case "bench":
                bench(Integer.parseInt(args[2]));
                return;
            case "first_engine":
                firstEngine();
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
        TestFiles.finish();
    }
}

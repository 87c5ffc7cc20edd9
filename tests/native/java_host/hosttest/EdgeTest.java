package hosttest;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import vexa.vexa;

/**
 * Plays a script of engine creations and holder calls that the driver (test_java_edges.py)
 * writes, and prints each result with the thread's last error, so that the driver can hold them
 * to what the C host gives. Script lines: "new CONFIG_FILE"; "process ENGINE BATCH HOLDER", with
 * ENGINE the position of an earlier "new" and HOLDER "floats" (a, b, c float[]) or "ints" (a
 * int[], b and c float[]). Output lines: "new HANDLE ERROR" and "process STATUS ERROR", the last
 * error in Base64 (it may run over several lines).
 */
public final class EdgeTest {
    /** Stage 0 of the hosts' model with every node float32. */
    public static final class Floats {
        public float[] a;
        public float[] b;
        public float[] c;
    }

    /** The same with a configured as int32. */
    public static final class Ints {
        public int[] a;
        public float[] b;
        public float[] c;
    }

    private EdgeTest() {}

    private static String lastError() {
        return Base64.getEncoder().encodeToString(vexa.sdk_last_error().getBytes(StandardCharsets.UTF_8));
    }

    private static Object holder(String kind, int batch) {
        if (kind.equals("ints")) {
            Ints h = new Ints();
            h.a = new int[batch * 3];
            h.b = new float[batch * 3];
            h.c = new float[batch * 3];
            return h;
        }
        Floats h = new Floats();
        h.a = new float[batch * 3];
        h.b = new float[batch * 3];
        h.c = new float[batch * 3];
        return h;
    }

    public static void main(String[] args) throws Exception {
        Path script = Paths.get(args[0]);
        if (vexa.sdk_init_cc() != 0) throw new IllegalStateException("sdk_init_cc failed");
        List<Long> handles = new ArrayList<>();
        for (String line : Files.readAllLines(script, StandardCharsets.UTF_8)) {
            String[] words = line.trim().split(" ");
            if (words[0].equals("new")) {
                String config = new String(Files.readAllBytes(Paths.get(words[1])), StandardCharsets.UTF_8);
                long handle = vexa.sdk_new_cc(config);
                handles.add(handle);
                System.out.flush();
                System.out.println("java: new " + handle + " " + lastError());
            } else if (words[0].equals("process")) {
                long handle = handles.get(Integer.parseInt(words[1]));
                int batch = Integer.parseInt(words[2]);
                int status = vexa.sdk_process_cc(handle, 0, batch, holder(words[3], batch));
                System.out.flush();
                System.out.println("java: process " + status + " " + lastError());
            } else {
                throw new IllegalArgumentException(line);
            }
        }
        for (long handle : handles) {
            if (handle > 0) vexa.sdk_delete_cc(handle);
        }
        System.out.println("java: done");
    }
}

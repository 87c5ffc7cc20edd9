// A Java host of orlith: the class vexa.vexa over the same library, arrays in a holder object.
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

public class Add {
    // One public array field per node of the stage, named after the node.
    public static class Holder {
        public float[] a = {1, 2, 3, 4, 5, 6};
        public float[] b = {0.5f, 0.5f, 0.5f, 10, 20, 30};
        public float[] c = new float[6];
    }

    public static void main(String[] args) throws Exception {
        String config = new String(Files.readAllBytes(Paths.get(args[0])), StandardCharsets.UTF_8);
        if (vexa.vexa.sdk_init_cc() != 0) System.exit(1);
        long handle = vexa.vexa.sdk_new_cc(config);
        if (handle <= 0) System.exit(1);
        Holder holder = new Holder();
        int status = vexa.vexa.sdk_process_cc(handle, 0, 2, holder);  // stage 0, a batch of 2
        StringBuilder line = new StringBuilder("status " + status + ", c =");
        boolean same = status == 0;
        for (int i = 0; i < 6; ++i) {
            line.append(' ').append(holder.c[i]);
            same = same && holder.c[i] == holder.a[i] + holder.b[i];
        }
        System.out.println(line);
        System.out.println("verdict: " + (same ? "c = a + b" : "MISMATCH"));
        vexa.vexa.sdk_delete_cc(handle);
        vexa.vexa.sdk_uninit_cc();
        System.exit(same ? 0 : 1);
    }
}

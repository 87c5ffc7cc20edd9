// A Java host of orlith: a vexa.Engine over the same library, tensors by name.
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Map;
import vexa.Engine;
import vexa.Tensor;

public class Add {
    public static void main(String[] args) throws Exception {
        String config = new String(Files.readAllBytes(Paths.get(args[0])), StandardCharsets.UTF_8);
        float[] a = {1, 2, 3, 4, 5, 6};
        float[] b = {0.5f, 0.5f, 0.5f, 10, 20, 30};
        try (Engine engine = new Engine(config)) {  // starts the interpreter too
            Map<String, Tensor> out = engine.run(0, Map.of(
                    "a", new Tensor(a, 2, 3), "b", new Tensor(b, 2, 3)));
            float[] c = out.get("c").floats();
            StringBuilder line = new StringBuilder("shape " + java.util.Arrays.toString(out.get("c").shape()) + ", c =");
            boolean same = c.length == 6;
            for (int i = 0; i < c.length; ++i) {
                line.append(' ').append(c[i]);
                same = same && c[i] == a[i] + b[i];
            }
            System.out.println(line);
            System.out.println("verdict: " + (same ? "c = a + b" : "MISMATCH"));
            System.exit(same ? 0 : 1);
        }
    }
}

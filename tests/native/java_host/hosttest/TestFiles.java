package hosttest;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * What the test programs share: the folder their driver writes (configuration texts, inputs and
 * onnxruntime's outputs, little-endian), and one PASS or FAIL line per check with the count the
 * driver reads at the end.
 */
final class TestFiles {
    static Path folder;
    private static int passed = 0;
    private static int failed = 0;

    private TestFiles() {}

    static synchronized void check(String name, boolean ok, String detail) {
        if (ok) {
            passed++;
            System.out.println("PASS " + name);
        } else {
            failed++;
            System.out.println("FAIL " + name + ": " + detail);
        }
        System.out.flush();
    }

    /** The closing line, and the exit status: 0 when every check passed. */
    static void finish() {
        System.out.println("java: " + passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }

    static ByteBuffer bytes(String name) throws IOException {
        return ByteBuffer.wrap(Files.readAllBytes(folder.resolve(name))).order(ByteOrder.LITTLE_ENDIAN);
    }

    static float[] floats(String name) throws IOException {
        ByteBuffer b = bytes(name);
        float[] v = new float[b.remaining() / 4];
        b.asFloatBuffer().get(v);
        return v;
    }

    static int[] ints(String name) throws IOException {
        ByteBuffer b = bytes(name);
        int[] v = new int[b.remaining() / 4];
        b.asIntBuffer().get(v);
        return v;
    }

    static long[] longs(String name) throws IOException {
        ByteBuffer b = bytes(name);
        long[] v = new long[b.remaining() / 8];
        b.asLongBuffer().get(v);
        return v;
    }

    static double[] doubles(String name) throws IOException {
        ByteBuffer b = bytes(name);
        double[] v = new double[b.remaining() / 8];
        b.asDoubleBuffer().get(v);
        return v;
    }

    static String text(String name) throws IOException {
        return new String(Files.readAllBytes(folder.resolve(name)), "UTF-8");
    }
}

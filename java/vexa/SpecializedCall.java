package vexa;

import java.lang.constant.ConstantDescs;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.util.List;

/**
 * The staged call of one plan with the plan's numbers as constants. This class is a template and
 * is never loaded as it stands: each plan of up to {@link #MAX_NODES} nodes gets a hidden copy of
 * its bytes (see {@link HolderCall#specialize}), whose class data fill the static finals below.
 * The JIT takes static finals as constants, so each copy compiles to straight code for its own
 * plan: the holder's fields are read as plain field loads, each node's kind and size are known,
 * and the loop over the nodes and the switch over their kinds are gone. On a small model, a
 * generic loop's loads of its plan and its branches miss the caches that the model's run has
 * just filled; that cost more than everything else on the Java side of a call.
 *
 * <p>The class data: {@code List.of(Integer outputs, Integer count, int[] kinds, long[] rows,
 * List<MethodHandle> getters)}, the getters of type {@code (Object)Object}, outputs first.
 */
final class SpecializedCall implements HolderCall.Runner {
    /** The most nodes a copy takes; a plan of more runs the generic loop. */
    static final int MAX_NODES = 8;

    private static final int M;
    private static final int COUNT;
    private static final int K0, K1, K2, K3, K4, K5, K6, K7;
    private static final long R0, R1, R2, R3, R4, R5, R6, R7;
    private static final MethodHandle F0, F1, F2, F3, F4, F5, F6, F7;
    private static final long START;

    static {
        List<?> data;
        try {
            data = MethodHandles.classData(MethodHandles.lookup(), ConstantDescs.DEFAULT_NAME,
                    List.class);
        } catch (IllegalAccessException e) {
            throw new ExceptionInInitializerError(e);
        }
        M = (Integer) data.get(0);
        COUNT = (Integer) data.get(1);
        int[] k = (int[]) data.get(2);
        long[] r = (long[]) data.get(3);
        List<?> f = (List<?>) data.get(4);
        K0 = kind(k, 0); K1 = kind(k, 1); K2 = kind(k, 2); K3 = kind(k, 3);
        K4 = kind(k, 4); K5 = kind(k, 5); K6 = kind(k, 6); K7 = kind(k, 7);
        R0 = rows(r, 0); R1 = rows(r, 1); R2 = rows(r, 2); R3 = rows(r, 3);
        R4 = rows(r, 4); R5 = rows(r, 5); R6 = rows(r, 6); R7 = rows(r, 7);
        F0 = getter(f, 0); F1 = getter(f, 1); F2 = getter(f, 2); F3 = getter(f, 3);
        F4 = getter(f, 4); F5 = getter(f, 5); F6 = getter(f, 6); F7 = getter(f, 7);
        START = HolderCall.firstNodeAt(COUNT, M);
    }

    private static int kind(int[] kinds, int k) {
        return k < kinds.length ? kinds[k] : 0;
    }

    /** An input's elements per batch entry; 0 for an output or a node past the count. */
    private static long rows(long[] rows, int k) {
        return k >= M && k < COUNT ? rows[k - M] : 0;
    }

    private static MethodHandle getter(List<?> getters, int k) {
        return k < getters.size() ? (MethodHandle) getters.get(k) : null;
    }

    private static long node(HolderCall.Staging staging, int k, int kind, long rows,
                             MethodHandle field, Object holder, int batch, long at)
            throws Throwable {
        Object array = (Object) field.invokeExact(holder);
        return HolderCall.stageNode(staging, k, M, kind, rows, array, batch, at);
    }

    /** The output's field is read again, as a holder's field may change during the call. */
    private static long result(HolderCall.Staging staging, int i, int kind, MethodHandle field,
                               Object holder, long at) throws Throwable {
        Object array = (Object) field.invokeExact(holder);
        return HolderCall.copyResult(staging, i, COUNT, kind, array, at);
    }

    @Override
    public int run(HolderCall.Staging staging, long handle, int stage, int batch, Object holder) {
        try {
            return call(staging, handle, stage, batch, holder);
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            return HolderCall.NOT_STAGED;  // a field getter's checked exception: JNI reports it
        }
    }

    // The call in three pieces, each small enough for the JIT to build into the one above, so
    // that a copy's whole call compiles into its caller.
    private static int call(HolderCall.Staging staging, long handle, int stage, int batch,
                            Object holder) throws Throwable {
        if (stageNodes(staging, holder, batch) < 0) {
            return HolderCall.NOT_STAGED;
        }
        int status = HolderCall.processStaged(staging, handle, stage, batch, COUNT, M);
        results(staging, holder, HolderCall.writtenResults(staging, COUNT, M));
        return status;
    }

    // Each line folds away in a copy whose COUNT or M it does not concern.
    private static long stageNodes(HolderCall.Staging s, Object h, int b) throws Throwable {
        long at = START;
        if (COUNT > 0 && (at = node(s, 0, K0, R0, F0, h, b, at)) < 0) return -1;
        if (COUNT > 1 && (at = node(s, 1, K1, R1, F1, h, b, at)) < 0) return -1;
        if (COUNT > 2 && (at = node(s, 2, K2, R2, F2, h, b, at)) < 0) return -1;
        if (COUNT > 3 && (at = node(s, 3, K3, R3, F3, h, b, at)) < 0) return -1;
        if (COUNT > 4 && (at = node(s, 4, K4, R4, F4, h, b, at)) < 0) return -1;
        if (COUNT > 5 && (at = node(s, 5, K5, R5, F5, h, b, at)) < 0) return -1;
        if (COUNT > 6 && (at = node(s, 6, K6, R6, F6, h, b, at)) < 0) return -1;
        if (COUNT > 7 && (at = node(s, 7, K7, R7, F7, h, b, at)) < 0) return -1;
        return at;
    }

    private static void results(HolderCall.Staging s, Object h, long written) throws Throwable {
        long at = START;
        if (M > 0 && written > 0) at = result(s, 0, K0, F0, h, at);
        if (M > 1 && written > 1) at = result(s, 1, K1, F1, h, at);
        if (M > 2 && written > 2) at = result(s, 2, K2, F2, h, at);
        if (M > 3 && written > 3) at = result(s, 3, K3, F3, h, at);
        if (M > 4 && written > 4) at = result(s, 4, K4, F4, h, at);
        if (M > 5 && written > 5) at = result(s, 5, K5, F5, h, at);
        if (M > 6 && written > 6) at = result(s, 6, K6, F6, h, at);
        if (M > 7 && written > 7) result(s, 7, K7, F7, h, at);
    }
}

package hosttest;

/** Stage 0's arrays in private fields; a Child holds them only through its superclass. */
class PrivateHolder {
    private float[] f;
    private int[] i;
    private float[] fsum;
    private int[] i3;

    PrivateHolder(float[] f, int[] i, float[] fsum, int[] i3) {
        this.f = f;
        this.i = i;
        this.fsum = fsum;
        this.i3 = i3;
    }

    float[] fsum() {
        return fsum;
    }

    int[] i3() {
        return i3;
    }

    static final class Child extends PrivateHolder {
        Child(float[] f, int[] i, float[] fsum, int[] i3) {
            super(f, i, fsum, i3);
        }
    }
}

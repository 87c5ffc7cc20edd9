package vexa;

/** A failure of the library; its message is the library's Error line that tells why. */
public class OrlithException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public OrlithException(String message) {
        super(message);
    }
}

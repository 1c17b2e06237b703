package dova3s;

/**
 * The C interface of libdova3s, one static method per function, texts as
 * UTF-8 byte arrays without a terminator (null where the C function takes
 * NULL). {@link Server} is the API to write against; this layer is for
 * hosts that want the C calls as they are.
 *
 * <p>Unlike the C library's one process-wide last-error slot, {@link
 * #lastCode()} and {@link #lastError()} give the outcome of the calling
 * thread's own last recording call: the native layer serialises the calls
 * that record and hands each outcome to the thread that made the call.
 */
public final class Dova3sNative {
  static {
    // libdova3s_jni.so needs libdova3s.so: load it first, so that loaders
    // that do not search the app's own folder for dependencies find it.
    System.loadLibrary("dova3s");
    System.loadLibrary("dova3s_jni");
  }

  private Dova3sNative() {}

  private static final class Outcome {
    int code;
    byte[] message = new byte[0];
  }

  private static final ThreadLocal<Outcome> OUTCOME =
      new ThreadLocal<Outcome>() {
        @Override
        protected Outcome initialValue() {
          return new Outcome();
        }
      };

  // Called by the native layer with the outcome of a call of this thread.
  private static void keep(int code, byte[] message) {
    Outcome o = OUTCOME.get();
    o.code = code;
    o.message = message;
  }

  /** Code of this thread's last recorded outcome: 0 or a negative code. */
  public static int lastCode() {
    return OUTCOME.get().code;
  }

  /** Message of this thread's last recorded outcome, as UTF-8. */
  public static byte[] lastError() {
    return OUTCOME.get().message.clone();
  }

  public static native int start(byte[] bindIp, int port, byte[][] roots);

  public static native void stop();

  public static native int isRunning();

  public static native int port();

  public static native int connectionCount();

  public static native int config(byte[] key, byte[] value);

  public static native byte[] version();

  /** The text is copied out at once; no result buffer outlives the call. */
  public static native byte[] handshakeJson();

  public static native int addRoot(byte[] path);

  public static native int removeRoot(byte[] path);

  public static native int rootCount();

  public static native byte[] rootJson(int slot);

  /** Writes the NUL-terminated path into out, cut to out.length - 1 bytes. */
  public static native int resolve(byte[] root, byte[] clientPath, byte[] out);

  public static native byte[] listingJson(byte[] rootPath, byte[] subId, int files);

  public static native byte[] subtitlesJson(byte[] rootPath, byte[] fileJson);

  /** count is unsigned; src and out are used whole. */
  public static native int frameReadBytes(byte[] src, int count, byte[] out);

  /** count is unsigned 32-bit, position unsigned 64-bit. */
  public static native int frameSeekread(int count, long position, byte[] out);

  public static native byte[] frameActionName(int action);
}

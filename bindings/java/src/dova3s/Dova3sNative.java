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
 *
 * <p>Loading the class loads both native libraries, unless the host has
 * loaded them already with {@code System.load}: from the folder the system
 * property {@code dova3s.library.path} names, else by {@code
 * System.loadLibrary} (Android's {@code jniLibs}, {@code java.library.path}),
 * else, on Linux x86-64, from the copy the jar carries. When all fail, the
 * {@link UnsatisfiedLinkError} names every place tried. A second copy of
 * {@code libdova3s.so} is never loaded: once one is (the host loaded it
 * alone, or a place held it without {@code libdova3s_jni.so}), only the JNI
 * library beside it, or the jar's when that copy is the jar's own, will do;
 * else the error names both places.
 */
public final class Dova3sNative {
  static {
    NativeLoader.load();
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

  // Called by the native layer with the outcome of a call of this thread,
  // and by Server to put back the outcome its own bookkeeping overwrote.
  static void keep(int code, byte[] message) {
    Outcome o = OUTCOME.get();
    o.code = code;
    o.message = message;
  }

  /**
   * The code of this thread's last recorded outcome.
   *
   * @return 0 or a negative code
   */
  public static int lastCode() {
    return OUTCOME.get().code;
  }

  /**
   * The message of this thread's last recorded outcome.
   *
   * @return the message as UTF-8, a new array
   */
  public static byte[] lastError() {
    return OUTCOME.get().message.clone();
  }

  /**
   * dova3s_start: registers the roots and listens.
   *
   * @param bindIp an IPv4 address of one interface, or null
   * @param port the TCP port, 0 for any free port
   * @param roots the paths to register first, or null for none
   * @return 0 or a negative code
   */
  public static native int start(byte[] bindIp, int port, byte[][] roots);

  /** dova3s_stop: stops the listener; connections run to their own end. */
  public static native void stop();

  /**
   * dova3s_is_running.
   *
   * @return 1 while listening, else 0
   */
  public static native int isRunning();

  /**
   * dova3s_port.
   *
   * @return the bound port while running, else 0
   */
  public static native int port();

  /**
   * dova3s_connection_count.
   *
   * @return the connections being served
   */
  public static native int connectionCount();

  /**
   * dova3s_config: sets one setting; records only its failures.
   *
   * @param key the setting's name
   * @param value its value, or null for its default
   * @return 0 or a negative code
   */
  public static native int config(byte[] key, byte[] value);

  /**
   * dova3s_version.
   *
   * @return the version as UTF-8
   */
  public static native byte[] version();

  /**
   * dova3s_handshake_json; the text is copied out at once, so no result
   * buffer outlives the call.
   *
   * @return the handshake document as UTF-8
   */
  public static native byte[] handshakeJson();

  /**
   * dova3s_add_root.
   *
   * @param path the folder or file
   * @return its slot index, or a negative code
   */
  public static native int addRoot(byte[] path);

  /**
   * dova3s_remove_root.
   *
   * @param path the root's path, or one that resolves to it
   * @return 0 or a negative code
   */
  public static native int removeRoot(byte[] path);

  /**
   * dova3s_root_count.
   *
   * @return the number of live roots
   */
  public static native int rootCount();

  /**
   * dova3s_root_json.
   *
   * @param slot a slot index
   * @return the root record as UTF-8, empty when no live root is there
   */
  public static native byte[] rootJson(int slot);

  /**
   * dova3s_resolve: writes the NUL-terminated path into out, cut to {@code
   * out.length - 1} bytes.
   *
   * @param root the folder to resolve in
   * @param clientPath the path as a player names it
   * @param out the area for the result
   * @return 0 or a negative code
   */
  public static native int resolve(byte[] root, byte[] clientPath, byte[] out);

  /**
   * dova3s_listing_json.
   *
   * @param rootPath the folder the listing is under
   * @param subId the path below it, empty for the folder itself
   * @param files 1 for file records, 0 for folder records
   * @return the document as UTF-8, empty on failure
   */
  public static native byte[] listingJson(byte[] rootPath, byte[] subId, int files);

  /**
   * dova3s_subtitles_json.
   *
   * @param rootPath the folder the record is under
   * @param fileJson a file record
   * @return the subtitle array as UTF-8, empty on failure
   */
  public static native byte[] subtitlesJson(byte[] rootPath, byte[] fileJson);

  /**
   * dova3s_frame_read_bytes; src and out are used whole.
   *
   * @param src the source bytes, or null
   * @param count the body length, unsigned
   * @param out the area for the body
   * @return count, or a negative code
   */
  public static native int frameReadBytes(byte[] src, int count, byte[] out);

  /**
   * dova3s_frame_seekread.
   *
   * @param count the byte count, unsigned 32-bit
   * @param position the file position, unsigned 64-bit
   * @param out the area for the 12 argument bytes
   * @return 12, or a negative code
   */
  public static native int frameSeekread(int count, long position, byte[] out);

  /**
   * dova3s_frame_action_name.
   *
   * @param action an action code
   * @return its name as UTF-8, "Unknown" for any other
   */
  public static native byte[] frameActionName(int action);
}

package dova3s;

/**
 * The media server of this process. The library holds one server, one set
 * of roots and one set of settings per process: every {@code Server} object
 * drives the same ones. Each method may be called from any thread; a failed
 * call throws {@link Dova3sException} with the result code and the message
 * of that call, whatever other threads do meanwhile.
 *
 * <p>{@link #close()} stops the listener, like {@link #stop()}; the roots
 * and settings stay. Texts are returned as {@code String}s copied out at
 * once, characters outside the Basic Multilingual Plane included.
 */
public final class Server implements AutoCloseable {
  /** The DNS-SD service type to announce a server under (see docs/android.md). */
  public static final String SERVICE_TYPE = "_dova3s._tcp";

  /** A resolved path longer than this cannot be opened on Linux. */
  private static final int PATH_MAX = 4096;

  /** The library's version, "1.0.0". */
  public static String version() {
    return Utf8.decode(Dova3sNative.version());
  }

  /** Sets one setting by key; a null or empty value restores its default. */
  public Server set(String key, String value) {
    check(Dova3sNative.config(Utf8.encode("key", key), Utf8.encode("value", value)));
    return this;
  }

  /** Registers a folder or a single file; returns its slot (0..63). */
  public int addRoot(String path) {
    return check(Dova3sNative.addRoot(Utf8.encode("path", path)));
  }

  /** Removes the live root with that path; the other roots keep their slots. */
  public void removeRoot(String path) {
    check(Dova3sNative.removeRoot(Utf8.encode("path", path)));
  }

  public int rootCount() {
    return Dova3sNative.rootCount();
  }

  /** The root record of a slot, {"Name":..,"Path":..,"Kind":..}. */
  public String rootJson(int slot) {
    return text(Dova3sNative.rootJson(slot));
  }

  /**
   * Registers the roots and listens on one IPv4 address of this machine;
   * port 0 picks a free port, which {@link #port()} then gives.
   */
  public Server start(String address, int port, String... roots) {
    byte[][] r = new byte[roots.length][];
    for (int i = 0; i < roots.length; i++) r[i] = Utf8.encode("root", roots[i]);
    check(Dova3sNative.start(Utf8.encode("address", address), port, r));
    return this;
  }

  /** Stops the listener; connections being served run to their own end. */
  public void stop() {
    Dova3sNative.stop();
  }

  public boolean isRunning() {
    return Dova3sNative.isRunning() != 0;
  }

  /** The bound port while running, else 0. */
  public int port() {
    return Dova3sNative.port();
  }

  /** Connections being served right now; they may outlive a stop. */
  public int connectionCount() {
    return Dova3sNative.connectionCount();
  }

  /** The document a player gets in answer to HandShake. */
  public String handshakeJson() {
    return Utf8.decode(Dova3sNative.handshakeJson());
  }

  /**
   * The roots' listing (a root's own path and an empty subId), the folder or
   * file records of a folder below rootPath, or the record of one file.
   */
  public String listingJson(String rootPath, String subId, boolean files) {
    byte[] doc =
        Dova3sNative.listingJson(
            Utf8.encode("rootPath", rootPath), Utf8.encode("subId", subId), files ? 1 : 0);
    if (Dova3sNative.lastCode() < 0) throw failure();
    return Utf8.decode(doc);
  }

  /** The subtitles beside the video a file record names, contents in Base64. */
  public String subtitlesJson(String rootPath, String fileJson) {
    byte[] doc =
        Dova3sNative.subtitlesJson(
            Utf8.encode("rootPath", rootPath), Utf8.encode("fileJson", fileJson));
    if (Dova3sNative.lastCode() < 0) throw failure();
    return Utf8.decode(doc);
  }

  /** The canonical path of clientPath inside root; refuses paths that leave it. */
  public String resolve(String root, String clientPath) {
    byte[] out = new byte[PATH_MAX + 1];
    check(Dova3sNative.resolve(Utf8.encode("root", root), Utf8.encode("path", clientPath), out));
    int n = 0;
    while (out[n] != 0) n++;
    // The C call cuts silently; a cut path would name another file.
    if (n == PATH_MAX) throw new Dova3sException(Dova3sException.LIMIT, "path too long");
    return new String(out, 0, n, java.nio.charset.StandardCharsets.UTF_8);
  }

  @Override
  public void close() {
    stop();
  }

  // The texts of calls that record only their failures: "" is one.
  private static String text(byte[] doc) {
    if (doc == null || doc.length == 0) throw failure();
    return Utf8.decode(doc);
  }

  private static int check(int r) {
    if (r < 0) throw failure();
    return r;
  }

  private static Dova3sException failure() {
    int code = Dova3sNative.lastCode();
    return new Dova3sException(
        code < 0 ? code : Dova3sException.NO_MEMORY, Utf8.decode(Dova3sNative.lastError()));
  }
}

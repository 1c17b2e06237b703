package dova3s;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

/**
 * The media server of this process. The library holds one server, one set
 * of roots and one set of settings per process, so only one {@code Server}
 * may be open at a time: a second is refused with {@link
 * IllegalStateException} until the first is closed. Each method may be
 * called from any thread; a failed call throws {@link Dova3sException} with
 * the result code and the message of that call, whatever other threads do
 * meanwhile. A null argument throws {@link NullPointerException} naming it.
 *
 * <p>{@link #close()} stops the listener and removes the roots this object
 * added, by {@link #addRoot(String)} or {@link #start(String, int,
 * String...)}, so a host can open a new {@code Server} with the same roots
 * at once (try-with-resources, an Android Activity that is recreated). The
 * settings stay. After {@code close()} every method but {@code close()}
 * throws {@link IllegalStateException}. Texts are returned as {@code
 * String}s copied out at once, characters outside the Basic Multilingual
 * Plane included.
 *
 * <pre>{@code
 * try (Server s = new Server()) {
 *   s.addRoot("/sdcard/Movies");
 *   s.start("192.168.1.20", 0);
 *   ...
 * }
 * }</pre>
 */
public final class Server implements AutoCloseable {
  /** The DNS-SD service type to announce a server under (see docs/android.md). */
  public static final String SERVICE_TYPE = "_dova3s._tcp";

  /** A resolved path longer than this cannot be opened on Linux. */
  private static final int PATH_MAX = 4096;

  /**
   * The library's version.
   *
   * @return the version, "1.0.0"
   */
  public static String version() {
    return Utf8.decode(Dova3sNative.version());
  }

  // The one open Server of the process, or null.
  private static Server open;
  private static int opened;

  private final String label;
  private final Object lock = new Object();
  // Slots this object registered, in the order it registered them.
  private final Set<Integer> owned = new LinkedHashSet<Integer>();
  private volatile boolean closed;

  /**
   * Opens the server of this process; nothing listens before {@link
   * #start(String, int, String...)}.
   *
   * @throws IllegalStateException if another {@code Server} is open
   * @throws UnsatisfiedLinkError if the native libraries cannot be loaded
   */
  public Server() {
    Dova3sNative.version(); // loads the libraries before this object counts as open
    synchronized (Server.class) {
      if (open != null) {
        throw new IllegalStateException(
            "the process has one server and " + open + " is open; close it first");
      }
      opened++;
      String thread = Thread.currentThread().getName();
      label = "Server #" + opened + " (opened by thread \"" + thread + "\")";
      open = this;
    }
  }

  /**
   * Sets one setting by key.
   *
   * @param key the setting's name, such as "max_string"
   * @param value its new value; null or empty restores the default
   * @return this server
   * @throws Dova3sException with {@link Dova3sException#INVALID} for an unknown key or a value
   *     out of range
   * @throws NullPointerException if key is null
   * @throws IllegalStateException if this server is closed
   */
  public Server set(String key, String value) {
    live();
    byte[] k = Utf8.encode("key", notNull(key, "key"));
    check(Dova3sNative.config(k, Utf8.encode("value", value)));
    return this;
  }

  /**
   * Registers a folder or a single file. A path whose root was removed comes
   * back in its old slot, with its old name, unless a live root holds that
   * name now.
   *
   * @param path the folder or file; links are followed
   * @return its slot, 0 to 63
   * @throws Dova3sException with {@link Dova3sException#ALREADY} if a live root has the same
   *     canonical path, {@link Dova3sException#NOT_FOUND} if it does not resolve, {@link
   *     Dova3sException#LIMIT} once 64 distinct paths were registered in the process
   * @throws NullPointerException if path is null
   * @throws IllegalStateException if this server is closed
   */
  public int addRoot(String path) {
    byte[] p = Utf8.encode("path", notNull(path, "path"));
    synchronized (lock) {
      live();
      int slot = check(Dova3sNative.addRoot(p));
      owned.add(slot);
      return slot;
    }
  }

  /**
   * Removes the live root with that canonical path; the other roots keep their slots.
   *
   * @param path the root's path, or any path that resolves to it
   * @throws Dova3sException with {@link Dova3sException#NOT_FOUND} if it does not resolve or
   *     names no live root
   * @throws NullPointerException if path is null
   * @throws IllegalStateException if this server is closed
   */
  public void removeRoot(String path) {
    byte[] p = Utf8.encode("path", notNull(path, "path"));
    synchronized (lock) {
      live();
      check(Dova3sNative.removeRoot(p));
      owned.retainAll(slots(roots0()));
    }
  }

  /**
   * The number of live roots.
   *
   * @return the count
   * @throws IllegalStateException if this server is closed
   */
  public int rootCount() {
    live();
    return Dova3sNative.rootCount();
  }

  /**
   * The live roots in slot order, whoever added them.
   *
   * @return a new list of the live roots
   * @throws IllegalStateException if this server is closed
   */
  public List<Root> roots() {
    live();
    return roots0();
  }

  /**
   * The root record of a slot as JSON.
   *
   * @param slot a live root's slot
   * @return the record, {"Name":..,"Path":..,"Kind":..}
   * @throws Dova3sException with {@link Dova3sException#INVALID} if no live root is there
   * @throws IllegalStateException if this server is closed
   */
  public String rootJson(int slot) {
    live();
    return text(Dova3sNative.rootJson(slot));
  }

  /**
   * Registers the roots and listens on one IPv4 address of this machine. A
   * failed start removes the roots it registered.
   *
   * @param address an IPv4 address of one interface, such as "192.168.1.20" or "127.0.0.1"
   * @param port the TCP port; 0 picks a free one, which {@link #port()} then gives
   * @param roots folders or files to register first, as {@link #addRoot(String)} does
   * @return this server
   * @throws Dova3sException with {@link Dova3sException#INVALID} for an address or port
   *     refused, {@link Dova3sException#ALREADY} if it runs already or a root is registered,
   *     {@link Dova3sException#TRANSPORT} if the address cannot be bound
   * @throws NullPointerException if address, roots or one of them is null
   * @throws IllegalStateException if this server is closed
   */
  public Server start(String address, int port, String... roots) {
    byte[] a = Utf8.encode("address", notNull(address, "address"));
    notNull(roots, "roots");
    byte[][] r = new byte[roots.length][];
    for (int i = 0; i < roots.length; i++) {
      r[i] = Utf8.encode("roots[" + i + "]", notNull(roots[i], "roots[" + i + "]"));
    }
    synchronized (lock) {
      live();
      Set<Integer> before = slots(roots0());
      int rc = Dova3sNative.start(a, port, r);
      int code = Dova3sNative.lastCode();
      byte[] message = Dova3sNative.lastError();
      for (Root added : roots0()) {
        if (before.contains(added.slot())) continue;
        if (rc >= 0) {
          owned.add(added.slot());
        } else {
          Dova3sNative.removeRoot(added.rawPath());
        }
      }
      Dova3sNative.keep(code, message); // start's outcome, not the removals'
      check(rc);
      return this;
    }
  }

  /**
   * Stops the listener; connections being served run to their own end. The
   * roots stay, and {@link #start(String, int, String...)} may follow.
   *
   * @throws IllegalStateException if this server is closed
   */
  public void stop() {
    live();
    Dova3sNative.stop();
  }

  /**
   * Whether the server listens.
   *
   * @return true from a successful start until a stop
   * @throws IllegalStateException if this server is closed
   */
  public boolean isRunning() {
    live();
    return Dova3sNative.isRunning() != 0;
  }

  /**
   * The bound port.
   *
   * @return the port while running, else 0
   * @throws IllegalStateException if this server is closed
   */
  public int port() {
    live();
    return Dova3sNative.port();
  }

  /**
   * Connections being served right now; they may outlive a stop.
   *
   * @return the count
   * @throws IllegalStateException if this server is closed
   */
  public int connectionCount() {
    live();
    return Dova3sNative.connectionCount();
  }

  /**
   * The document a player gets in answer to HandShake.
   *
   * @return the JSON document
   * @throws IllegalStateException if this server is closed
   */
  public String handshakeJson() {
    live();
    return Utf8.decode(Dova3sNative.handshakeJson());
  }

  /**
   * The roots' listing (a root's own path and an empty subId), the folder or
   * file records of a folder below rootPath, or the record of one file.
   *
   * @param rootPath a folder; a live root's path with an empty subId lists the roots
   * @param subId a path below rootPath, or "" for rootPath itself
   * @param files true for the file records of the folder, false for its subfolders
   * @return the JSON document
   * @throws Dova3sException with {@link Dova3sException#NOT_FOUND} if there is no such entry,
   *     {@link Dova3sException#REFUSED} if subId leaves rootPath
   * @throws NullPointerException if rootPath or subId is null
   * @throws IllegalStateException if this server is closed
   */
  public String listingJson(String rootPath, String subId, boolean files) {
    live();
    byte[] root = Utf8.encode("rootPath", notNull(rootPath, "rootPath"));
    byte[] sub = Utf8.encode("subId", notNull(subId, "subId"));
    byte[] doc = Dova3sNative.listingJson(root, sub, files ? 1 : 0);
    if (Dova3sNative.lastCode() < 0) throw failure();
    return Utf8.decode(doc);
  }

  /**
   * The subtitles beside the video a file record names.
   *
   * @param rootPath the folder the record's names are under
   * @param fileJson a file record, as a listing gives it
   * @return a JSON array of subtitle records, contents in Base64
   * @throws Dova3sException with {@link Dova3sException#INVALID} if fileJson is no file record
   * @throws NullPointerException if rootPath or fileJson is null
   * @throws IllegalStateException if this server is closed
   */
  public String subtitlesJson(String rootPath, String fileJson) {
    live();
    byte[] root = Utf8.encode("rootPath", notNull(rootPath, "rootPath"));
    byte[] file = Utf8.encode("fileJson", notNull(fileJson, "fileJson"));
    byte[] doc = Dova3sNative.subtitlesJson(root, file);
    if (Dova3sNative.lastCode() < 0) throw failure();
    return Utf8.decode(doc);
  }

  /**
   * The canonical path of clientPath inside root.
   *
   * @param root the folder to resolve in
   * @param clientPath a path as a player names it, relative to root
   * @return the canonical host path
   * @throws Dova3sException with {@link Dova3sException#REFUSED} if the path leaves root,
   *     {@link Dova3sException#NOT_FOUND} if it names nothing, {@link Dova3sException#LIMIT} if
   *     it is too long
   * @throws NullPointerException if root or clientPath is null
   * @throws IllegalStateException if this server is closed
   */
  public String resolve(String root, String clientPath) {
    live();
    byte[] r = Utf8.encode("root", notNull(root, "root"));
    byte[] p = Utf8.encode("clientPath", notNull(clientPath, "clientPath"));
    byte[] out = new byte[PATH_MAX + 1];
    check(Dova3sNative.resolve(r, p, out));
    int n = 0;
    while (out[n] != 0) n++;
    // The C call cuts silently; a cut path would name another file.
    if (n == PATH_MAX) throw new Dova3sException(Dova3sException.LIMIT, "path too long");
    return new String(out, 0, n, StandardCharsets.UTF_8);
  }

  /**
   * Stops the server and removes the roots this object added that are still
   * live (a root whose folder is gone from disk cannot be removed and stays).
   * Then another {@code Server} may be opened. Closing twice does nothing.
   */
  @Override
  public void close() {
    synchronized (lock) {
      if (closed) return;
      closed = true;
      Dova3sNative.stop();
      for (Root r : roots0()) {
        if (owned.contains(r.slot())) Dova3sNative.removeRoot(r.rawPath());
      }
      owned.clear();
    }
    synchronized (Server.class) {
      if (open == this) open = null;
    }
  }

  /**
   * Names this object, as the refusal of a second open one does.
   *
   * @return a text such as {@code Server #1 (opened by thread "main")}
   */
  @Override
  public String toString() {
    return label;
  }

  private static final int MAX_ROOTS = 64;

  private void live() {
    if (closed) throw new IllegalStateException(label + " is closed");
  }

  // Every slot but the empty and removed ones, which give "". The calling
  // thread's outcome stays that of its last call before.
  private static List<Root> roots0() {
    int code = Dova3sNative.lastCode();
    byte[] message = Dova3sNative.lastError();
    List<Root> out = new ArrayList<Root>();
    for (int slot = 0; slot < MAX_ROOTS; slot++) {
      byte[] doc = Dova3sNative.rootJson(slot);
      Root r = doc != null && doc.length > 0 ? Root.parse(slot, doc) : null;
      if (r != null) out.add(r);
    }
    Dova3sNative.keep(code, message);
    return out;
  }

  private static Set<Integer> slots(List<Root> roots) {
    Set<Integer> s = new HashSet<Integer>();
    for (Root r : roots) s.add(r.slot());
    return s;
  }

  private static <T> T notNull(T value, String name) {
    if (value == null) throw new NullPointerException(name);
    return value;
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

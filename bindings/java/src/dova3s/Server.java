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
  /**
   * The DNS-SD service type players look for. The library announces
   * nothing itself; on Android, register the server with {@code
   * android.net.nsd.NsdManager} after {@link #start(String, int, String...)}
   * and unregister it before {@link #stop()}: an {@code NsdServiceInfo}
   * with this service type, a name of your choice (the one players list),
   * the port from {@link #port()} and three TXT attributes, {@code txtvers}
   * = {@code 1}, {@code v} = {@code 3} (the protocol version) and {@code
   * platform} = the {@code platform} setting (at most 63 bytes), registered
   * with {@code NsdManager.PROTOCOL_DNS_SD}. NsdManager announces every
   * address of the device while the server listens on one: start it on the
   * address of the network the players are on, and announce again after a
   * restart on a new address.
   */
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
   * Sets one setting by key. The keys, their values and (in brackets) their
   * defaults:
   *
   * <ul>
   *   <li>{@code platform}: the handshake's platform text, its first 63 bytes ("velantix-c")
   *   <li>{@code action_byteorder}: auto, big or little (auto)
   *   <li>{@code idle_timeout_ms}: 1000 to 3600000, the longest wait for a player's next
   *       action (120000)
   *   <li>{@code read_timeout_ms}: 1000 to 3600000, the longest wait for each piece of an
   *       argument or reply (30000)
   *   <li>{@code max_string}: 256 to 1048576, the longest string sent or received, folder
   *       listings included (65536). A listing longer than this ends the player's connection,
   *       and the default fits only a few hundred files: hosts that share big folders set
   *       1048576
   *   <li>{@code max_read}: 1024 to 67108864, the largest read a player may ask for (4194304)
   *   <li>{@code sub_max_bytes}: 1024 to 67108864, the largest subtitle file whose contents
   *       are sent (8388608)
   *   <li>{@code max_connections}: 1 to 4096, connections served at once (128)
   *   <li>{@code max_per_peer}: 1 to 4096, connections served at once from one IPv4 address
   *       (16)
   *   <li>{@code allow_peers}: the IPv4 addresses and CIDR blocks that may connect,
   *       comma-separated, at most 64 ("192.168.1.20, 10.0.0.0/8"; empty: any peer)
   * </ul>
   *
   * <p>A connection beyond either cap, or from a peer not allowed, is closed as soon as it is
   * accepted. Byte order, time-outs, caps and the allow list apply to connections accepted
   * afterwards.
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
   *     Dova3sException#LIMIT} once 64 different paths were registered in the process: slots
   *     are not reused for other paths, so a removed path can be added again but a new one
   *     needs a new process (whatever {@link #rootCount()} says)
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
   * Removes the live root with that canonical path; the other roots keep their slots. A root
   * whose folder or file was deleted ({@link Root#exists()} false) is removed by its {@link
   * Root#path()}: that path resolves no more, so only the path the root was stored under
   * names it (repeated and trailing "/" do not matter).
   *
   * @param path the root's path, or any path that resolves to it
   * @throws Dova3sException with {@link Dova3sException#NOT_FOUND} if it does not resolve and
   *     is no live root's path, or names no live root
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
   * The live roots in slot order, whoever added them. A root whose folder or file was deleted
   * is still listed, with {@link Root#exists()} false, until it is removed.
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
   * A listing as players get it, without a socket. For a root {@code Movies} at {@code
   * /sdcard/Movies} holding {@code Song.mp3} and a folder {@code 2019} with {@code Clip.mp4}:
   *
   * <ul>
   *   <li>{@code ("/sdcard/Movies", "", files)}: the roots' listing, a folder record for every
   *       live root (not only this one), {@code
   *       [{"Name":"Movies","FullName":"Movies","HasSubFolder":true}]}, whatever {@code files}
   *       is. An empty subId never lists files; for a folder that is no root's path it gives
   *       the folder records of its subfolders, each {@code FullName} the bare name.
   *   <li>{@code ("/sdcard/Movies", ".", false)}: the root's own subfolders, {@code
   *       [{"Name":"2019","FullName":"./2019","HasSubFolder":true}]}
   *   <li>{@code ("/sdcard/Movies", ".", true)}: the root's own files, {@code
   *       [{"Name":"Song.mp3","ContentType":"audio","FileType":".mp3","Folder":"Movies",
   *       "FullName":"./Song.mp3"}]}
   *   <li>{@code ("/sdcard/Movies", "2019", false)}: the subfolders of 2019, {@code []}
   *   <li>{@code ("/sdcard/Movies", "2019", true)}: its files, {@code
   *       [{"Name":"Clip.mp4","ContentType":"video","FileType":".mp4","Folder":"Movies",
   *       "FullName":"2019/Clip.mp4"}]}
   *   <li>{@code ("/sdcard/Movies", "Song.mp3", files)}: the one record of that file, an
   *       object, not an array, whatever {@code files} is: {@code
   *       {"Name":"Song.mp3","ContentType":"video","FileType":".mp3","Folder":"Movies",
   *       "FullName":"Song.mp3"}}
   * </ul>
   *
   * <p>Each {@code FullName} is subId, "/" and the name; {@code Folder} is the last component of
   * rootPath. A folder record's {@code HasSubFolder} says whether the folder holds any entry
   * not beginning with ".".
   *
   * @param rootPath a folder; a live root's path, exactly as {@link Root#path()} gives it, with
   *     an empty subId lists the roots
   * @param subId a path below rootPath, "." for rootPath itself, or "" (see above)
   * @param files true for the file records of the folder, false for its subfolders; ignored
   *     when subId is empty or names a file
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
   * live, those whose folder or file is gone included. Then another {@code
   * Server} may be opened. Closing twice does nothing.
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
      if (r != null) out.add(r.seen(present(r.rawPath())));
    }
    Dova3sNative.keep(code, message);
    return out;
  }

  // Whether path still resolves to itself, as the library resolves it (from
  // bytes: a Java file name may not spell it in every locale).
  private static boolean present(byte[] path) {
    byte[] out = new byte[path.length + 2];
    if (Dova3sNative.resolve(path, new byte[0], out) != 0) return false;
    for (int i = 0; i < path.length; i++) if (out[i] != path[i]) return false;
    return out[path.length] == 0;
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
    String message = Utf8.decode(Dova3sNative.lastError());
    // Read alone, it sounds like a cap on live roots while rootCount() may be 0.
    if (code == Dova3sException.LIMIT && message.equals("too many roots")) {
      message +=
          ": this process has registered 64 different paths; a removed path can be added"
              + " again, a new one needs a new process";
    }
    return new Dova3sException(code < 0 ? code : Dova3sException.NO_MEMORY, message);
  }
}

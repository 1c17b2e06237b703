package dova3s;

import static dova3s.Checks.check;
import static dova3s.Checks.eq;
import static dova3s.Checks.exit;
import static dova3s.Checks.fail;
import static dova3s.Checks.removeTree;
import static dova3s.Checks.section;

import dova3s.Checks.Call;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.List;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;

// The binding as a host uses it: a fixture folder whose name and files hold
// characters outside the Basic Multilingual Plane, the server on loopback
// port 0 talked to over a socket, every query, every error code that can be
// provoked (all but NO_MEMORY), and many threads reading their own outcomes.
public final class BindingTest {
  static final String ROOT_NAME = "M\u00f6vies \ud83c\udfac"; // U+1F3AC
  static final String SONG = "\ud834\udd1e Song.mp3"; // U+1D11E
  static final byte[] FILM = "0123456789abcdefgh".getBytes(StandardCharsets.US_ASCII);
  static final String SRT = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";

  static void contains(String doc, String part, String what) {
    if (!doc.contains(part)) fail(what + ": <" + part + "> not in <" + doc + ">");
  }

  // The call must throw Dova3sException with this code and message.
  static void throwsCode(int code, String detail, String what, Call c) {
    try {
      c.run();
      fail(what + ": no exception, want " + Dova3sException.codeName(code));
    } catch (Dova3sException e) {
      eq(code, e.code(), what + " code (" + e.getMessage() + ")");
      if (detail != null) eq(detail, e.detail(), what + " message");
    } catch (Exception e) {
      fail(what + ": " + e);
    }
  }

  static byte[] utf8(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  static String str(byte[] b) {
    return new String(b, StandardCharsets.UTF_8);
  }

  public static void main(String[] args) throws Exception {
    Path tmp = Files.createTempDirectory("dova3s-java");
    try {
      run(tmp);
    } finally {
      removeTree(tmp);
    }
    exit();
  }

  static void run(Path tmp) throws Exception {
    Path root = Files.createDirectory(tmp.resolve(ROOT_NAME)).toRealPath();
    Files.write(root.resolve("Film.mkv"), FILM);
    Files.write(root.resolve("Film.en.srt"), utf8(SRT));
    Files.write(root.resolve(SONG), new byte[] {1, 2, 3});
    Files.write(Files.createDirectory(root.resolve("2019")).resolve("Clip.mp4"), new byte[4]);
    Path other = Files.createDirectory(tmp.resolve("Other")).toRealPath();
    String rootPath = root.toString();

    try (Server s = new Server()) {
      section = "identity";
      eq("1.0.0", Server.version(), "version");
      eq("HandShake", str(Dova3sNative.frameActionName(3320)), "action name");
      eq("Unknown", str(Dova3sNative.frameActionName(99)), "unknown action");
      s.set("max_string", "1048576").set("platform", "host " + ROOT_NAME);
      eq("{\"Version\":3,\"Platform\":\"host " + ROOT_NAME + "\"}", s.handshakeJson(), "handshake");

      settings(s);
      int slot = roots(s, rootPath, other.toString());
      queries(s, rootPath, slot);
      frames();
      serving(s, rootPath);
      threads(s, rootPath, slot);

      section = "stop";
      s.stop();
      check(!s.isRunning(), "running after stop");
      eq(0, s.port(), "port after stop");
    }
  }

  static void settings(Server s) {
    section = "settings";
    throwsCode(Dova3sException.INVALID, "out of range", "max_read 1", () -> s.set("max_read", "1"));
    throwsCode(Dova3sException.INVALID, "unknown key", "unknown key", () -> s.set("nope", "1"));
    // Texts the C side would misread: cut at U+0000, or a lone surrogate
    // that the default encoder turns into '?'.
    throwsCode(Dova3sException.INVALID, null, "U+0000", () -> s.set("platform", "a\0b"));
    throwsCode(Dova3sException.INVALID, null, "surrogate", () -> s.set("platform", "a\ud800"));
    eq(-1, Dova3sNative.config(utf8("platform"), new byte[] {'a', 0, 'b'}), "0 byte, thin layer");
    eq("text holds a 0 byte", str(Dova3sNative.lastError()), "0 byte message");
    // As in C, a successful config records nothing: the failure stays.
    eq(0, Dova3sNative.config(utf8("max_read"), null), "default max_read");
    eq(Dova3sException.INVALID, Dova3sNative.lastCode(), "outcome after a silent success");
  }

  static int roots(Server s, String rootPath, String other) {
    section = "roots";
    int slot = s.addRoot(rootPath);
    eq(0, Dova3sNative.lastCode(), "add code");
    eq("root " + slot + " added", str(Dova3sNative.lastError()), "add message");
    int otherSlot = s.addRoot(other);
    eq(2, s.rootCount(), "root count");
    eq("{\"Name\":\"" + ROOT_NAME + "\",\"Path\":\"" + rootPath + "\",\"Kind\":\"folder\"}",
        s.rootJson(slot), "root record");
    String missing = rootPath + "/none";
    throwsCode(Dova3sException.ALREADY, "root already added", "twice", () -> s.addRoot(rootPath));
    throwsCode(Dova3sException.NOT_FOUND, "cannot resolve " + missing, "missing",
        () -> s.addRoot(missing));
    throwsCode(Dova3sException.INVALID, "path required", "empty", () -> s.addRoot(""));
    throwsCode(Dova3sException.INVALID, "bad index", "empty slot", () -> s.rootJson(63));
    s.removeRoot(other);
    eq(1, s.rootCount(), "count after remove");
    throwsCode(Dova3sException.INVALID, "bad index", "removed slot", () -> s.rootJson(otherSlot));
    throwsCode(Dova3sException.NOT_FOUND, "not a root", "removed twice", () -> s.removeRoot(other));
    return slot;
  }

  static void queries(Server s, String rootPath, int slot) {
    section = "queries";
    eq(rootPath + "/2019/Clip.mp4", s.resolve(rootPath, "2019/Clip.mp4"), "resolve");
    eq(rootPath + "/" + SONG, s.resolve(rootPath, SONG), "resolve outside the BMP");
    char[] longName = new char[1300];
    Arrays.fill(longName, 'a');
    Object[][] refused = {
      {"../x", Dova3sException.REFUSED}, {"/etc", Dova3sException.REFUSED},
      {"none", Dova3sException.NOT_FOUND}, {new String(longName), Dova3sException.LIMIT},
    };
    for (Object[] c : refused) {
      throwsCode((Integer) c[1], null, "resolve " + c[0], () -> s.resolve(rootPath, (String) c[0]));
    }

    contains(s.listingJson(rootPath, "", false),
        "{\"Name\":\"" + ROOT_NAME + "\",\"FullName\":\"" + ROOT_NAME + "\",\"HasSubFolder\":true}",
        "roots listing");
    contains(s.listingJson(rootPath, "2019", true), "\"FullName\":\"2019/Clip.mp4\"", "subfolder");
    contains(s.listingJson(rootPath, SONG, true), "\"Name\":\"" + SONG + "\"", "one file");
    throwsCode(Dova3sException.REFUSED, null, "listing ..", () -> s.listingJson(rootPath, "..", true));
    throwsCode(Dova3sException.NOT_FOUND, null, "listing none",
        () -> s.listingJson(rootPath, "none", true));
    throwsCode(Dova3sException.INVALID, null, "listing no root", () -> s.listingJson("", "", true));

    String film = "{\"Name\":\"Film.mkv\",\"Folder\":\"" + ROOT_NAME + "\",\"FullName\":\"Film.mkv\"}";
    eq("[{\"Name\":\"Film.en.srt\",\"Base64\":\""
            + Base64.getEncoder().encodeToString(utf8(SRT)) + "\"}]",
        s.subtitlesJson(rootPath, film), "subtitles");
    throwsCode(Dova3sException.INVALID, "json", "subtitles of no record",
        () -> s.subtitlesJson(rootPath, "not json"));
    eq("{\"Name\":\"" + ROOT_NAME + "\",\"Path\":\"" + rootPath + "\",\"Kind\":\"folder\"}",
        s.rootJson(slot), "root record again");
  }

  static void frames() {
    section = "frames";
    byte[] out = new byte[12];
    eq(12, Dova3sNative.frameSeekread(0x10, 0x0102030405060708L, out), "seekread");
    eq("[0, 0, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8]", Arrays.toString(out), "seekread bytes");
    eq(-1, Dova3sNative.frameSeekread(1, 0, new byte[11]), "seekread short out");
    eq("outlen", str(Dova3sNative.lastError()), "seekread message");
    byte[] body = new byte[6];
    eq(6, Dova3sNative.frameReadBytes(new byte[] {9, 8, 7}, 6, body), "read bytes");
    eq("[9, 8, 7, 0, 0, 0]", Arrays.toString(body), "read bytes then zeros");
    eq(-1, Dova3sNative.frameReadBytes(null, 7, body), "read bytes short out");
    // A count above max_read: the smallest max_read keeps the array small.
    eq(0, Dova3sNative.config(utf8("max_read"), utf8("1024")), "max_read 1024");
    eq(-6, Dova3sNative.frameReadBytes(null, 1025, new byte[1025]), "above max_read");
    eq(Dova3sException.LIMIT, Dova3sNative.lastCode(), "above max_read code");
    eq(0, Dova3sNative.config(utf8("max_read"), null), "max_read default");
  }

  static void serving(Server s, String rootPath) throws Exception {
    section = "start";
    try (ServerSocket held = new ServerSocket(0, 1, InetAddress.getByName("127.0.0.1"))) {
      int busy = held.getLocalPort();
      throwsCode(Dova3sException.TRANSPORT, "bind/listen failed: Address already in use", "busy port",
          () -> s.start("127.0.0.1", busy));
    }
    throwsCode(Dova3sException.INVALID, null, "every interface", () -> s.start("0.0.0.0", 0));
    throwsCode(Dova3sException.INVALID, "port range", "port", () -> s.start("127.0.0.1", 70000));
    check(!s.isRunning(), "running after failed starts");
    s.start("127.0.0.1", 0);
    check(s.isRunning(), "not running");
    int port = s.port();
    check(port > 0, "port " + port);
    eq("listening on 127.0.0.1:" + port, str(Dova3sNative.lastError()), "start message");
    throwsCode(Dova3sException.ALREADY, "already running", "second start",
        () -> s.start("127.0.0.1", 0));

    section = "player";
    try (Socket sock = new Socket()) {
      sock.connect(new InetSocketAddress("127.0.0.1", port), 10000);
      sock.setSoTimeout(10000);
      DataOutputStream out = new DataOutputStream(sock.getOutputStream());
      DataInputStream in = new DataInputStream(sock.getInputStream());
      out.writeInt(3320);
      eq(s.handshakeJson(), readString(in), "handshake over the wire");
      eq(1, s.connectionCount(), "connections");

      out.writeInt(6);
      writeString(out, ROOT_NAME);
      String listing = readString(in);
      int at = listing.indexOf("{\"Name\":\"Film.mkv\"");
      check(at >= 0, "no Film.mkv in " + listing);
      String record = listing.substring(at, listing.indexOf('}', at) + 1);
      out.writeInt(4);
      writeString(out, record);
      out.writeInt(1);
      eq((long) FILM.length, in.readLong(), "size");
      out.writeInt(2);
      out.writeInt(24);
      byte[] got = new byte[24];
      in.readFully(got);
      eq(Arrays.toString(Arrays.copyOf(FILM, 24)), Arrays.toString(got), "read, zeros past the end");
      out.writeInt(0);
      eq(-1, in.read(), "End closes the connection");
    }
    long deadline = System.nanoTime() + 10_000_000_000L;
    while (s.connectionCount() != 0 && System.nanoTime() < deadline) Thread.sleep(10);
    eq(0, s.connectionCount(), "connections after End");
  }

  static void writeString(DataOutputStream out, String s) throws IOException {
    byte[] b = utf8(s);
    out.writeInt(b.length);
    out.write(b);
  }

  static String readString(DataInputStream in) throws IOException {
    byte[] b = new byte[in.readInt()];
    in.readFully(b);
    return str(b);
  }

  // Threads that each make a different recording call, all at once: each must
  // read its own outcome and its own document, never another thread's.
  static void threads(Server s, String rootPath, int slot) throws Exception {
    section = "threads";
    String rootRecord = s.rootJson(slot);
    String clips = s.listingJson(rootPath, "2019", true);
    final int perKind = 2, kinds = 6, rounds = 300;
    Queue<String> wrong = new ConcurrentLinkedQueue<String>();
    CountDownLatch go = new CountDownLatch(1);
    List<Thread> all = new ArrayList<Thread>();
    for (int t = 0; t < perKind * kinds; t++) {
      final int kind = t % kinds, id = t;
      Thread th =
          new Thread(
              () -> {
                try {
                  go.await();
                  for (int i = 0; i < rounds; i++) {
                    String w = round(s, kind, id, i, rootPath, slot, rootRecord, clips);
                    if (w != null) wrong.add("thread " + id + " kind " + kind + ": " + w);
                  }
                } catch (Exception e) {
                  wrong.add("thread " + id + ": " + e);
                }
              });
      th.start();
      all.add(th);
    }
    go.countDown();
    for (Thread th : all) th.join(60000);
    for (Thread th : all) check(!th.isAlive(), "a thread still runs");
    eq(0, wrong.size(), "outcomes from other threads, e.g. " + wrong.peek());
  }

  // One call and the check of its outcome; null when right.
  static String round(Server s, int kind, int id, int i, String rootPath, int slot,
      String rootRecord, String clips) {
    switch (kind) {
      case 0: {
        String p = "/nonexistent/t" + id + "-" + i;
        int r = Dova3sNative.addRoot(utf8(p));
        String m = str(Dova3sNative.lastError());
        return r == -4 && Dova3sNative.lastCode() == -4 && m.equals("cannot resolve " + p)
            ? null : r + " " + m;
      }
      case 1: {
        byte[] out = new byte[4097];
        int r = Dova3sNative.resolve(utf8(rootPath), utf8("2019/Clip.mp4"), out);
        String m = str(Dova3sNative.lastError());
        return r == 0 && Dova3sNative.lastCode() == 0 && m.equals("resolved") ? null : r + " " + m;
      }
      case 2: {
        int r = Dova3sNative.config(utf8("max_read"), utf8("1"));
        String m = str(Dova3sNative.lastError());
        return r == -1 && m.equals("out of range") ? null : r + " " + m;
      }
      case 3: {
        String doc = s.listingJson(rootPath, "2019", true);
        return doc.equals(clips) && str(Dova3sNative.lastError()).equals("ok") ? null : doc;
      }
      case 4: {
        String doc = s.rootJson(slot);
        return doc.equals(rootRecord) ? null : doc;
      }
      default:
        try {
          s.resolve(rootPath, "../t" + id);
          return "no exception";
        } catch (Dova3sException e) {
          return e.code() == Dova3sException.REFUSED ? null : e.getMessage();
        }
    }
  }
}

package dova3s;

import static dova3s.Checks.check;
import static dova3s.Checks.eq;
import static dova3s.Checks.exit;
import static dova3s.Checks.fail;
import static dova3s.Checks.failures;
import static dova3s.Checks.removeTree;
import static dova3s.Checks.section;

import dova3s.Checks.Call;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

// The life of a Server object as hosts live it: opened and closed again and
// again with the same roots, starts that fail, one open object per process,
// and what a closed object and null arguments give.
public final class ServerTest {
  static <T extends Throwable> T throwsA(Class<T> type, String what, Call c) {
    try {
      c.run();
      fail(what + ": no " + type.getSimpleName());
    } catch (Throwable e) {
      if (type.isInstance(e)) return type.cast(e);
      fail(what + ": " + e);
    }
    return null;
  }

  public static void main(String[] args) throws Exception {
    Path tmp = Files.createTempDirectory("dova3s-server");
    try {
      Path movies = Files.createDirectory(tmp.resolve("Movies")).toRealPath();
      Path music = Files.createDirectory(tmp.resolve("Music")).toRealPath();
      Files.write(movies.resolve("Film.mkv"), new byte[8]);
      roundsWithTheSameRoot(movies.toString());
      failedStartsLeaveTheRoots(movies.toString(), music.toString());
      closeRemovesOnlyItsOwnRoots(movies.toString(), music.toString());
      oneOpenServer();
      closedServerRefusesEverything(movies.toString());
      nullArguments(movies.toString());
      threadNames(movies.toString());
      deletedFolderGoesWithClose(tmp, music.toString());
      listingAsDocumented(tmp);
      sixtyFourPathsPerProcess(tmp); // last: it fills the process's table
    } finally {
      removeTree(tmp);
    }
    exit();
  }

  static void roundsWithTheSameRoot(String movies) {
    section = "500 rounds";
    int slot = -1;
    for (int round = 0; round < 500 && failures == 0; round++) {
      try (Server s = new Server()) {
        s.start("127.0.0.1", 0, movies);
        List<Root> roots = s.roots();
        check(roots.size() == 1 && roots.get(0).path().equals(movies), round + ": " + roots);
        if (slot < 0) slot = roots.get(0).slot();
        eq(slot, roots.get(0).slot(), "round " + round + " slot");
        check(s.port() > 0, "round " + round + " port");
      }
    }
    try (Server s = new Server()) {
      eq(0, s.rootCount(), "roots after the rounds");
    }
  }

  static void failedStartsLeaveTheRoots(String movies, String music) throws Exception {
    section = "failed start";
    try (Server s = new Server();
        ServerSocket held = new ServerSocket(0, 1, InetAddress.getByName("127.0.0.1"))) {
      s.addRoot(movies);
      List<Root> before = s.roots();
      Object[][] cases = {
        {"missing root", 0, new String[] {music, music + "/none"}, Dova3sException.NOT_FOUND},
        {"port in use", held.getLocalPort(), new String[] {music}, Dova3sException.TRANSPORT},
        {"root added already", 0, new String[] {music, movies}, Dova3sException.ALREADY},
        {"bad address", 0, new String[] {music}, Dova3sException.INVALID},
      };
      for (Object[] c : cases) {
        String address = c[0].equals("bad address") ? "0.0.0.0" : "127.0.0.1";
        Dova3sException e =
            throwsA(Dova3sException.class, (String) c[0],
                () -> s.start(address, (Integer) c[1], (String[]) c[2]));
        if (e != null) eq(c[3], e.code(), c[0] + " code");
        eq(before, s.roots(), c[0] + ": roots");
        check(!s.isRunning(), c[0] + ": running");
      }
      // The roots stay usable: the same start with good arguments works.
      s.start("127.0.0.1", 0, music);
      eq(2, s.rootCount(), "roots after a good start");
    }
  }

  static void closeRemovesOnlyItsOwnRoots(String movies, String music) {
    section = "close";
    int other = Dova3sNative.addRoot(music.getBytes(java.nio.charset.StandardCharsets.UTF_8));
    check(other >= 0, "root added by another party");
    try (Server s = new Server()) {
      s.addRoot(movies);
      s.removeRoot(movies);
      s.addRoot(movies); // back in its slot, still this object's
      eq(2, s.roots().size(), "roots while open");
    }
    try (Server s = new Server()) {
      List<Root> left = s.roots();
      check(left.size() == 1 && left.get(0).path().equals(music), "left after close: " + left);
      s.removeRoot(music);
    }
  }

  static void oneOpenServer() {
    section = "one open";
    Server first = new Server();
    IllegalStateException e = throwsA(IllegalStateException.class, "second", Server::new);
    if (e != null) check(e.getMessage().contains(first.toString()), "not named: " + e.getMessage());
    first.close();
    first.close(); // twice: nothing
    new Server().close();
  }

  static void closedServerRefusesEverything(String movies) {
    section = "closed";
    Server s = new Server();
    s.close();
    Object[][] calls = {
      {"set", (Call) () -> s.set("platform", "x")},
      {"addRoot", (Call) () -> s.addRoot(movies)},
      {"removeRoot", (Call) () -> s.removeRoot(movies)},
      {"rootCount", (Call) s::rootCount},
      {"roots", (Call) s::roots},
      {"rootJson", (Call) () -> s.rootJson(0)},
      {"start", (Call) () -> s.start("127.0.0.1", 0)},
      {"stop", (Call) s::stop},
      {"isRunning", (Call) s::isRunning},
      {"port", (Call) s::port},
      {"connectionCount", (Call) s::connectionCount},
      {"handshakeJson", (Call) s::handshakeJson},
      {"listingJson", (Call) () -> s.listingJson(movies, "", true)},
      {"subtitlesJson", (Call) () -> s.subtitlesJson(movies, "{}")},
      {"resolve", (Call) () -> s.resolve(movies, "Film.mkv")},
    };
    for (Object[] c : calls) {
      IllegalStateException e = throwsA(IllegalStateException.class, (String) c[0], (Call) c[1]);
      if (e != null) check(e.getMessage().contains("closed"), c[0] + ": " + e.getMessage());
    }
    try (Server open = new Server()) {
      eq(0, open.rootCount(), "a refused call registered a root");
    }
  }

  static void nullArguments(String movies) {
    section = "null";
    try (Server s = new Server()) {
      Object[][] calls = {
        {"key", (Call) () -> s.set(null, "1")},
        {"path", (Call) () -> s.addRoot(null)},
        {"path", (Call) () -> s.removeRoot(null)},
        {"address", (Call) () -> s.start(null, 0, movies)},
        {"roots", (Call) () -> s.start("127.0.0.1", 0, (String[]) null)},
        {"roots[1]", (Call) () -> s.start("127.0.0.1", 0, movies, null)},
        {"rootPath", (Call) () -> s.listingJson(null, "", true)},
        {"subId", (Call) () -> s.listingJson(movies, null, true)},
        {"rootPath", (Call) () -> s.subtitlesJson(null, "{}")},
        {"fileJson", (Call) () -> s.subtitlesJson(movies, null)},
        {"root", (Call) () -> s.resolve(null, "Film.mkv")},
        {"clientPath", (Call) () -> s.resolve(movies, null)},
      };
      for (Object[] c : calls) {
        NullPointerException e = throwsA(NullPointerException.class, (String) c[0], (Call) c[1]);
        if (e != null) eq(c[0], e.getMessage(), "name in the message");
      }
      eq(0, s.rootCount(), "roots after null arguments");
      check(!s.isRunning(), "running after null arguments");
      s.set("platform", null); // a null value restores the default
    }
  }

  static void threadNames(String movies) throws Exception {
    section = "thread names";
    try (Server s = new Server()) {
      s.start("127.0.0.1", 0, movies);
      try (Socket sock = new Socket()) {
        sock.connect(new InetSocketAddress("127.0.0.1", s.port()), 10000);
        sock.setSoTimeout(10000);
        DataOutputStream out = new DataOutputStream(sock.getOutputStream());
        out.writeInt(3320); // HandShake: the reply shows the connection is served
        new DataInputStream(sock.getInputStream()).readFully(new byte[4]);
        List<String> names = threadNames();
        check(names.contains("dova3s-listen"), "no listener in " + names);
        check(names.contains("dova3s-conn"), "no connection thread in " + names);
        out.writeInt(0);
      }
    }
  }

  // A shared folder deleted while open: its root outlived close() and the
  // next Server served whatever was made at that path later.
  static void deletedFolderGoesWithClose(Path tmp, String music) throws Exception {
    section = "deleted folder";
    Path holiday = Files.createDirectory(tmp.resolve("Holiday")).toRealPath();
    try (Server s = new Server()) {
      s.addRoot(holiday.toString());
      s.addRoot(music);
      Files.delete(holiday);
      List<Root> roots = s.roots();
      eq(2, roots.size(), "roots with the folder gone");
      for (Root r : roots) {
        boolean gone = r.name().equals("Holiday");
        check(r.exists() != gone, "exists(): " + r);
        check(r.toString().endsWith("(missing)") == gone, "toString: " + r);
      }
    }
    try (Server s = new Server()) {
      eq(0, s.rootCount(), "roots after close");
      s.start("127.0.0.1", 0, music);
      Files.createDirectory(holiday);
      Files.write(holiday.resolve("diary.txt"), new byte[] {'x'});
      String listed = s.listingJson(music, "", false);
      check(!listed.contains("Holiday"), "players see it: " + listed);
      s.addRoot(holiday.toString()); // this object's now, not ALREADY
      Files.delete(holiday.resolve("diary.txt"));
      Files.delete(holiday);
      s.removeRoot(holiday + "/"); // by its stored path, as it resolves no more
      eq(1, s.rootCount(), "roots after removing the gone one");
    }
  }

  // Each argument combination as the javadoc of listingJson shows it.
  static void listingAsDocumented(Path tmp) throws Exception {
    section = "listingJson";
    Path movies = Files.createDirectories(tmp.resolve("doc/Movies/2019")).getParent();
    Files.write(movies.resolve("Song.mp3"), new byte[1]);
    Files.write(movies.resolve("2019/Clip.mp4"), new byte[1]);
    String song = "\"Name\":\"Song.mp3\",\"ContentType\":";
    String clip =
        "[{\"Name\":\"Clip.mp4\",\"ContentType\":\"video\",\"FileType\":\".mp4\","
            + "\"Folder\":\"Movies\",\"FullName\":\"2019/Clip.mp4\"}]";
    Object[][] cases = {
      {"", false, "[{\"Name\":\"Movies\",\"FullName\":\"Movies\",\"HasSubFolder\":true}]"},
      {"", true, "[{\"Name\":\"Movies\",\"FullName\":\"Movies\",\"HasSubFolder\":true}]"},
      {".", false, "[{\"Name\":\"2019\",\"FullName\":\"./2019\",\"HasSubFolder\":true}]"},
      {".", true, "[{" + song + "\"audio\",\"FileType\":\".mp3\",\"Folder\":\"Movies\","
          + "\"FullName\":\"./Song.mp3\"}]"},
      {"2019", false, "[]"},
      {"2019", true, clip},
      {"Song.mp3", false, "{" + song + "\"video\",\"FileType\":\".mp3\",\"Folder\":\"Movies\","
          + "\"FullName\":\"Song.mp3\"}"},
    };
    try (Server s = new Server()) {
      s.addRoot(movies.toString());
      String root = s.roots().get(0).path();
      for (Object[] c : cases) {
        String args = "(\"" + c[0] + "\", " + c[1] + ")";
        eq(c[2], s.listingJson(root, (String) c[0], (Boolean) c[1]), args);
      }
      // An empty subId under a folder that is no root's path (byte for byte):
      // its subfolders, bare names.
      eq("[{\"Name\":\"2019\",\"FullName\":\"2019\",\"HasSubFolder\":true}]",
          s.listingJson(root + "/", "", true), "not a root's path");
    }
  }

  static void sixtyFourPathsPerProcess(Path tmp) throws Exception {
    section = "64 paths";
    try (Server s = new Server()) {
      Dova3sException full = null;
      for (int i = 0; i <= 64 && full == null; i++) {
        String p = Files.createDirectory(tmp.resolve("r" + i)).toString();
        try {
          s.addRoot(p);
          s.removeRoot(p);
        } catch (Dova3sException e) {
          full = e;
        }
      }
      check(full != null, "no LIMIT after 65 paths");
      if (full == null) return;
      eq(Dova3sException.LIMIT, full.code(), "code");
      check(full.detail().startsWith("too many roots: this process has registered 64 different"
          + " paths; a removed path can be added again"), "detail: " + full.detail());
      eq("too many roots", new String(Dova3sNative.lastError(), "UTF-8"), "the library's own");
      eq(0, s.rootCount(), "live roots");
    }
  }

  static List<String> threadNames() throws Exception {
    List<String> out = new ArrayList<String>();
    try (Stream<Path> tasks = Files.list(Paths.get("/proc/self/task"))) {
      for (Object t : tasks.toArray()) {
        try {
          out.add(new String(Files.readAllBytes(((Path) t).resolve("comm")), "UTF-8").trim());
        } catch (java.io.IOException gone) {
          // a thread that ended meanwhile
        }
      }
    }
    return out;
  }
}

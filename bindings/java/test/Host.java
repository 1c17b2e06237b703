import dova3s.Root;
import dova3s.Server;
import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.TreeSet;

// A desktop host as the docs describe it. Usage:
//   Host use <from> [<jni-from>]  the binding finds the libraries itself
//   Host load <from> <so>...      the host loads these by absolute path first
//   Host fail <from> <text>...    nothing usable is found: the error holds each text
// <from> is where both libraries must be mapped from, and from nowhere else;
// with <jni-from>, libdova3s_jni.so comes from there instead. For fail, <from>
// is where the one libdova3s.so mapped comes from, or - for none.
public final class Host {
  public static void main(String[] args) throws Exception {
    String mode = args[0];
    String tmp = System.getProperty("java.io.tmpdir");
    Files.createDirectories(Paths.get(tmp));
    if (mode.equals("load")) {
      for (int i = 2; i < args.length; i++) System.load(args[i]);
    }
    if (mode.equals("fail")) {
      try {
        new Server().close();
        fail("loaded: " + Server.version());
      } catch (UnsatisfiedLinkError e) {
        String m = e.getMessage();
        for (int i = 2; i < args.length; i++) {
          if (!m.contains(args[i])) fail(args[i] + " not named in: " + m);
        }
        System.out.println(m);
      }
      TreeSet<String> mapped = mappedLibraries();
      String want = args[1].equals("-") ? "[]" : "[" + args[1] + "libdova3s.so]";
      if (!mapped.toString().equals(want)) fail("want " + want + " mapped, not " + mapped);
      return;
    }

    Path folder = Files.createTempDirectory("host-fixture");
    try (Server s = new Server()) {
      s.addRoot(folder.toString());
      s.start("127.0.0.1", 0);
      List<Root> roots = s.roots();
      if (roots.size() != 1 || !roots.get(0).path().equals(folder.toRealPath().toString())) {
        fail("roots " + roots);
      }
      if (s.port() <= 0) fail("port " + s.port());
    } finally {
      Files.delete(folder);
    }
    TreeSet<String> mapped = mappedLibraries();
    if (mapped.size() != 2) fail("want one copy of each library, mapped: " + mapped);
    for (String lib : mapped) {
      boolean jniElsewhere = mode.equals("use") && args.length > 2 && lib.endsWith("_jni.so");
      String from = jniElsewhere ? args[2] : args[1];
      if (!lib.startsWith(from)) fail(lib + " not from " + from);
    }
    // The jar's copy is unpacked, loaded and deleted at once.
    File[] left = new File(tmp).listFiles((d, n) -> n.startsWith("dova3s-"));
    if (left != null && left.length > 0) fail("left in " + tmp + ": " + left[0]);
    System.out.println("loaded " + Server.version() + " from " + mapped);
  }

  // The files of this process's mappings that are either library.
  static TreeSet<String> mappedLibraries() throws Exception {
    TreeSet<String> out = new TreeSet<String>();
    for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
      int at = line.indexOf('/');
      if (at < 0) continue;
      String file = line.substring(at).replace(" (deleted)", "");
      if (file.endsWith("/libdova3s.so") || file.endsWith("/libdova3s_jni.so")) out.add(file);
    }
    return out;
  }

  static void fail(String why) {
    System.out.println("FAIL " + why);
    System.exit(1);
  }
}

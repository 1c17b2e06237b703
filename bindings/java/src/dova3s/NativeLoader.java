package dova3s;

import java.io.BufferedReader;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileReader;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Set;

// Finds libdova3s.so and libdova3s_jni.so, in this order: already loaded by
// the host, the folder named by dova3s.library.path, the system's search
// (Android's jniLibs, java.library.path), then the copy the jar carries.
// Once a libdova3s.so is mapped, only a JNI library that goes with it is
// loaded: never a second libdova3s.so.
final class NativeLoader {
  private NativeLoader() {}

  static final String PROPERTY = "dova3s.library.path";

  // Set by JNI_OnLoad before it looks up Dova3sNative: a host that loaded
  // both libraries itself has the natives registered by then, and loading
  // again from elsewhere would put a second copy of the library in the process.
  private static volatile boolean linked;

  private static final String CORE = "libdova3s.so";
  private static final String JNI = "libdova3s_jni.so";

  private interface Step {
    boolean load(List<String> tried);
  }

  static synchronized void load() {
    if (linked) return;
    List<String> tried = new ArrayList<String>();
    Step[] steps = {NativeLoader::fromProperty, NativeLoader::fromSystem, NativeLoader::fromJar};
    for (int i = 0; i <= steps.length; i++) {
      // A step that loaded libdova3s.so but not its JNI library, or a host
      // that loaded the one alone: the second copy another step would map
      // splits the library's state, and the JNI library binds to the first
      // one by its soname in any case.
      String core = mappedCore();
      if (core != null) {
        jniFor(core, tried);
        return;
      }
      if (i < steps.length && steps[i].load(tried)) return;
    }
    throw new UnsatisfiedLinkError(report("cannot load " + CORE + " and " + JNI, tried));
  }

  private static boolean fromProperty(List<String> tried) {
    String dir = System.getProperty(PROPERTY);
    if (dir == null || dir.isEmpty()) {
      tried.add(PROPERTY + ": not set");
      return false;
    }
    return attempt(tried, PROPERTY + " " + dir, new File(dir), true);
  }

  private static boolean fromSystem(List<String> tried) {
    try {
      // libdova3s_jni.so needs libdova3s.so: load it first, so that loaders
      // that do not search the app's own folder for dependencies find it.
      System.loadLibrary("dova3s");
      System.loadLibrary("dova3s_jni");
      if (linked) return true;
      tried.add("System.loadLibrary: the natives were not registered");
    } catch (UnsatisfiedLinkError e) {
      tried.add(
          "System.loadLibrary (java.library.path "
              + System.getProperty("java.library.path")
              + "): "
              + e.getMessage());
    }
    return false;
  }

  // The JNI library beside the mapped core, or the jar's when the core is
  // the very file the jar carries; else the error names both places.
  private static void jniFor(String core, List<String> tried) {
    File dir = new File(core).getParentFile();
    if (dir != null && new File(dir, JNI).isFile()) {
      if (attempt(tried, "beside " + core, dir, false)) return;
    } else {
      tried.add("beside " + core + ": no " + JNI);
    }
    if (jarUsable(tried, "the jar's " + JAR_DIR)) {
      if (!sameAsJars(core)) {
        tried.add("the jar's " + JAR_DIR + ": its " + CORE + " is not the one loaded");
      } else if (unpackAndLoad(tried, false)) {
        return;
      }
    }
    String head =
        CORE
            + " is loaded from "
            + core
            + ", and no "
            + JNI
            + " that goes with it loads; a second "
            + CORE
            + " is never loaded. Put "
            + JNI
            + " beside it, or load both from one place";
    throw new UnsatisfiedLinkError(report(head, tried));
  }

  private static String report(String head, List<String> tried) {
    StringBuilder m = new StringBuilder(head).append("; tried:");
    for (String t : tried) m.append("\n  ").append(t);
    return m.toString();
  }

  private static boolean attempt(List<String> tried, String where, File dir, boolean withCore) {
    try {
      if (withCore) System.load(new File(dir, CORE).getAbsolutePath());
      System.load(new File(dir, JNI).getAbsolutePath());
      if (linked) return true;
      tried.add(where + ": the natives were not registered");
    } catch (UnsatisfiedLinkError e) {
      tried.add(where + ": " + e.getMessage());
    }
    return false;
  }

  // The file of the libdova3s.so mapped into this process, or null. Android
  // may map it straight from the APK, which names no such file: then the
  // steps run as they would anyway.
  private static String mappedCore() {
    try (BufferedReader in = new BufferedReader(new FileReader("/proc/self/maps"))) {
      for (String line; (line = in.readLine()) != null; ) {
        int at = line.indexOf('/');
        if (at < 0) continue;
        String file = line.substring(at);
        if (file.endsWith(" (deleted)")) file = file.substring(0, file.length() - 10);
        if (file.endsWith("/" + CORE)) return file;
      }
    } catch (IOException e) {
      // no /proc: nothing to go by
    }
    return null;
  }

  private static final String JAR_DIR = "native/linux-x86_64/";

  private static boolean jarUsable(List<String> tried, String where) {
    String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
    String arch = System.getProperty("os.arch", "");
    // Android's come from jniLibs; its older versions lack java.nio.file.
    if ("Dalvik".equals(System.getProperty("java.vm.name"))) {
      tried.add(where + ": not on Android");
      return false;
    }
    if (!os.equals("linux") || !(arch.equals("amd64") || arch.equals("x86_64"))) {
      tried.add(where + ": only for Linux x86-64, not " + os + " " + arch);
      return false;
    }
    if (NativeLoader.class.getResource("/" + JAR_DIR + JNI) == null) {
      tried.add(where + ": not in the jar");
      return false;
    }
    return true;
  }

  // Whether the file at core holds the bytes of the jar's libdova3s.so: only
  // then is the jar's JNI library of its build.
  private static boolean sameAsJars(String core) {
    try (InputStream a = new FileInputStream(core);
        InputStream b = NativeLoader.class.getResourceAsStream("/" + JAR_DIR + CORE)) {
      if (b == null) return false;
      byte[] x = new byte[65536];
      byte[] y = new byte[65536];
      for (; ; ) {
        int n = readFully(a, x);
        if (n != readFully(b, y)) return false;
        for (int i = 0; i < n; i++) if (x[i] != y[i]) return false;
        if (n < x.length) return true;
      }
    } catch (IOException e) {
      return false;
    }
  }

  private static int readFully(InputStream in, byte[] buf) throws IOException {
    int n = 0;
    for (int r; n < buf.length && (r = in.read(buf, n, buf.length - n)) > 0; ) n += r;
    return n;
  }

  private static boolean fromJar(List<String> tried) {
    return jarUsable(tried, "the jar's " + JAR_DIR) && unpackAndLoad(tried, true);
  }

  // The jar's copy goes into a folder only this user can enter, made with a
  // fresh name (never an existing one), and is deleted once loaded: the
  // mapping outlives the file, and nothing is left behind in the temp folder.
  private static boolean unpackAndLoad(List<String> tried, boolean withCore) {
    String where = "the jar's " + JAR_DIR;
    Path dir = null;
    try {
      Set<PosixFilePermission> owner = PosixFilePermissions.fromString("rwx------");
      dir = Files.createTempDirectory("dova3s-", PosixFilePermissions.asFileAttribute(owner));
      if (withCore) unpack(dir, CORE);
      unpack(dir, JNI);
      return attempt(tried, where + " (unpacked to " + dir + ")", dir.toFile(), withCore);
    } catch (IOException e) {
      tried.add(where + ": " + e);
      return false;
    } finally {
      if (dir != null) {
        new File(dir.toFile(), CORE).delete();
        new File(dir.toFile(), JNI).delete();
        dir.toFile().delete();
      }
    }
  }

  private static void unpack(Path dir, String name) throws IOException {
    try (InputStream in = NativeLoader.class.getResourceAsStream("/" + JAR_DIR + name)) {
      if (in == null) throw new IOException(name + " not in the jar");
      Files.copy(in, dir.resolve(name));
    }
  }
}

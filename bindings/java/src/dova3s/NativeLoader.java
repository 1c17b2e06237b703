package dova3s;

import java.io.File;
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
final class NativeLoader {
  private NativeLoader() {}

  static final String PROPERTY = "dova3s.library.path";

  // Set by JNI_OnLoad before it looks up Dova3sNative: a host that loaded
  // both libraries itself has the natives registered by then, and loading
  // again from elsewhere would put a second copy of the library in the process.
  private static volatile boolean linked;

  static synchronized void load() {
    if (linked) return;
    List<String> tried = new ArrayList<String>();
    String dir = System.getProperty(PROPERTY);
    if (dir == null || dir.isEmpty()) {
      tried.add(PROPERTY + ": not set");
    } else if (attempt(tried, PROPERTY + " " + dir, new File(dir))) {
      return;
    }
    try {
      // libdova3s_jni.so needs libdova3s.so: load it first, so that loaders
      // that do not search the app's own folder for dependencies find it.
      System.loadLibrary("dova3s");
      System.loadLibrary("dova3s_jni");
      if (linked) return;
      tried.add("System.loadLibrary: the natives were not registered");
    } catch (UnsatisfiedLinkError e) {
      tried.add(
          "System.loadLibrary (java.library.path "
              + System.getProperty("java.library.path")
              + "): "
              + e.getMessage());
    }
    if (fromJar(tried)) return;
    StringBuilder m = new StringBuilder("cannot load libdova3s.so and libdova3s_jni.so; tried:");
    for (String t : tried) m.append("\n  ").append(t);
    throw new UnsatisfiedLinkError(m.toString());
  }

  private static boolean attempt(List<String> tried, String where, File dir) {
    try {
      System.load(new File(dir, "libdova3s.so").getAbsolutePath());
      System.load(new File(dir, "libdova3s_jni.so").getAbsolutePath());
      if (linked) return true;
      tried.add(where + ": the natives were not registered");
    } catch (UnsatisfiedLinkError e) {
      tried.add(where + ": " + e.getMessage());
    }
    return false;
  }

  private static final String JAR_DIR = "native/linux-x86_64/";

  // The jar's copy goes into a folder only this user can enter, made with a
  // fresh name (never an existing one), and is deleted once loaded: the
  // mapping outlives the file, and nothing is left behind in the temp folder.
  private static boolean fromJar(List<String> tried) {
    String where = "the jar's " + JAR_DIR;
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
    if (NativeLoader.class.getResource("/" + JAR_DIR + "libdova3s_jni.so") == null) {
      tried.add(where + ": not in the jar");
      return false;
    }
    Path dir = null;
    try {
      Set<PosixFilePermission> owner = PosixFilePermissions.fromString("rwx------");
      dir = Files.createTempDirectory("dova3s-", PosixFilePermissions.asFileAttribute(owner));
      unpack(dir, "libdova3s.so");
      unpack(dir, "libdova3s_jni.so");
      return attempt(tried, where + " (unpacked to " + dir + ")", dir.toFile());
    } catch (IOException e) {
      tried.add(where + ": " + e);
      return false;
    } finally {
      if (dir != null) {
        new File(dir.toFile(), "libdova3s.so").delete();
        new File(dir.toFile(), "libdova3s_jni.so").delete();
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

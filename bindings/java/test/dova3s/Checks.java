package dova3s;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.stream.Stream;

// The tests' small harness: a failure is printed with its section and
// counted, and the run goes on so that one run shows every failure.
final class Checks {
  static int failures;
  static String section = "";

  private Checks() {}

  static void fail(String what) {
    failures++;
    System.out.println("FAIL [" + section + "] " + what);
  }

  static void check(boolean ok, String what) {
    if (!ok) fail(what);
  }

  static void eq(Object want, Object got, String what) {
    if (!want.equals(got)) fail(what + ": want <" + want + "> got <" + got + ">");
  }

  interface Call {
    void run() throws Exception;
  }

  static void removeTree(Path dir) throws IOException {
    try (Stream<Path> walk = Files.walk(dir)) {
      walk.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
    }
  }

  // The summary line, and the exit status ctest reads.
  static void exit() {
    System.out.println(failures == 0 ? "all passed" : failures + " failure(s)");
    System.exit(failures == 0 ? 0 : 1);
  }
}

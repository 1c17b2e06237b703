package dova3s;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;

/**
 * One live root as the library holds it when {@link Server#roots()} lists
 * it: its slot, its display name, its canonical path and whether its folder
 * or file is still there. A slot index names the same root for the life of
 * the process; a path removed and added again comes back in its old slot.
 */
public final class Root {
  private final int slot;
  private final String name;
  private final String path;
  private final boolean file;
  private final boolean exists;
  // The path as the library keeps it, for removal by exactly these bytes.
  private final byte[] rawPath;

  Root(int slot, String name, String path, boolean file, byte[] rawPath, boolean exists) {
    this.slot = slot;
    this.name = name;
    this.path = path;
    this.file = file;
    this.rawPath = rawPath;
    this.exists = exists;
  }

  /**
   * The slot index, as {@link Server#addRoot(String)} returned it.
   *
   * @return the slot, 0 to 63
   */
  public int slot() {
    return slot;
  }

  /**
   * The display name players see; unique among the live roots.
   *
   * @return the name
   */
  public String name() {
    return name;
  }

  /**
   * The canonical absolute path the root was registered at.
   *
   * @return the path
   */
  public String path() {
    return path;
  }

  /**
   * Whether the root is a single file rather than a folder.
   *
   * @return true for a single file
   */
  public boolean isFile() {
    return file;
  }

  /**
   * Whether the folder or file was still at {@link #path()} when {@link
   * Server#roots()} listed this root. A root whose folder was deleted stays
   * registered, and players still see it (as an empty folder), until it is
   * removed: {@link Server#removeRoot(String)} with its path, or {@link
   * Server#close()}. Left registered, it would serve whatever is made at
   * that path later.
   *
   * @return false once the folder or file is gone, or its path leads elsewhere
   */
  public boolean exists() {
    return exists;
  }

  byte[] rawPath() {
    return rawPath;
  }

  Root seen(boolean there) {
    return new Root(slot, name, path, file, rawPath, there);
  }

  /**
   * Two roots are equal when slot, name, path, kind and presence are.
   *
   * @param o the other object
   * @return whether it is the same root
   */
  @Override
  public boolean equals(Object o) {
    if (!(o instanceof Root)) return false;
    Root r = (Root) o;
    return slot == r.slot
        && file == r.file
        && exists == r.exists
        && name.equals(r.name)
        && path.equals(r.path);
  }

  /**
   * A hash of slot, name and path.
   *
   * @return the hash
   */
  @Override
  public int hashCode() {
    return (slot * 31 + name.hashCode()) * 31 + path.hashCode();
  }

  /**
   * The slot, name and path, for logs, and "(missing)" once its folder or
   * file is gone.
   *
   * @return a text such as {@code 0 Movies /sdcard/Movies}
   */
  @Override
  public String toString() {
    return slot + " " + name + " " + path + (exists ? "" : " (missing)");
  }

  // The record of dova3s_root_json, {"Name":..,"Path":..,"Kind":..}; null
  // when it is not one.
  static Root parse(int slot, byte[] doc) {
    byte[][] texts = new byte[2][];
    int at = 0;
    String[] keys = {"{\"Name\":", ",\"Path\":"};
    for (int k = 0; k < 2; k++) {
      byte[] key = keys[k].getBytes(StandardCharsets.US_ASCII);
      if (!startsAt(doc, at, key)) return null;
      at += key.length;
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      at = unquote(doc, at, out);
      if (at < 0) return null;
      texts[k] = out.toByteArray();
    }
    boolean file =
        startsAt(doc, at, ",\"Kind\":\"file\"}".getBytes(StandardCharsets.US_ASCII));
    return new Root(slot, Utf8.decode(texts[0]), Utf8.decode(texts[1]), file, texts[1], true);
  }

  private static boolean startsAt(byte[] doc, int at, byte[] part) {
    if (at + part.length > doc.length) return false;
    for (int i = 0; i < part.length; i++) if (doc[at + i] != part[i]) return false;
    return true;
  }

  // One JSON string from doc[at] (its opening quote) into out, as bytes: the
  // library writes other bytes as they are, and only these escapes.
  private static int unquote(byte[] doc, int at, ByteArrayOutputStream out) {
    if (at >= doc.length || doc[at] != '"') return -1;
    for (int i = at + 1; i < doc.length; i++) {
      byte c = doc[i];
      if (c == '"') return i + 1;
      if (c != '\\') {
        out.write(c);
        continue;
      }
      if (++i >= doc.length) return -1;
      switch (doc[i]) {
        case 'b':
          out.write('\b');
          break;
        case 't':
          out.write('\t');
          break;
        case 'n':
          out.write('\n');
          break;
        case 'f':
          out.write('\f');
          break;
        case 'r':
          out.write('\r');
          break;
        case 'u':
          if (i + 4 >= doc.length) return -1;
          out.write(Integer.parseInt(new String(doc, i + 1, 4, StandardCharsets.US_ASCII), 16));
          i += 4;
          break;
        default:
          out.write(doc[i]);
      }
    }
    return -1;
  }
}

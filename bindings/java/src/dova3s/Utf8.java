package dova3s;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;

// Strings to and from the library's UTF-8.
final class Utf8 {
  private Utf8() {}

  // A lone surrogate has no UTF-8 form; the default encoder would write '?'
  // and name another file, so it is refused, as is U+0000, which would cut
  // the C text short.
  static byte[] encode(String what, String s) {
    if (s == null) return null;
    if (s.indexOf('\0') >= 0) {
      throw new Dova3sException(Dova3sException.INVALID, what + " holds U+0000");
    }
    CharsetEncoder enc =
        StandardCharsets.UTF_8
            .newEncoder()
            .onMalformedInput(CodingErrorAction.REPORT)
            .onUnmappableCharacter(CodingErrorAction.REPORT);
    try {
      ByteBuffer b = enc.encode(CharBuffer.wrap(s));
      byte[] out = new byte[b.remaining()];
      b.get(out);
      return out;
    } catch (CharacterCodingException e) {
      throw new Dova3sException(Dova3sException.INVALID, what + " holds a lone surrogate");
    }
  }

  static String decode(byte[] b) {
    return b == null ? "" : new String(b, StandardCharsets.UTF_8);
  }
}

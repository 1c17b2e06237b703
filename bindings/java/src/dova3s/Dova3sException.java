package dova3s;

/** A failed call: the library's result code and its message. */
public class Dova3sException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  /** Argument missing, malformed or out of range. */
  public static final int INVALID = -1;
  /** Already running or starting; root already added. */
  public static final int ALREADY = -2;
  /** Socket, bind, listen or thread start failed. */
  public static final int TRANSPORT = -3;
  /** Cannot resolve, no status, not a root, not a file. */
  public static final int NOT_FOUND = -4;
  /** Out of memory. */
  public static final int NO_MEMORY = -5;
  /** Too long, too many, or above a configured limit. */
  public static final int LIMIT = -6;
  /** The path would leave its root. */
  public static final int REFUSED = -7;

  /** The result code, serialised with the message. */
  private final int code;

  /**
   * An outcome as the library reports it.
   *
   * @param code the negative result code
   * @param message the message the library recorded
   */
  public Dova3sException(int code, String message) {
    super(codeName(code) + ": " + message);
    this.code = code;
  }

  /**
   * The result code.
   *
   * @return one of the negative codes above
   */
  public int code() {
    return code;
  }

  /**
   * The message the library recorded.
   *
   * @return the message without the code's name
   */
  public String detail() {
    String m = getMessage();
    return m.substring(m.indexOf(": ") + 2);
  }

  /**
   * The name of a result code.
   *
   * @param code a result code
   * @return its name, such as "NOT_FOUND", or "code " and the number
   */
  public static String codeName(int code) {
    switch (code) {
      case INVALID:
        return "INVALID";
      case ALREADY:
        return "ALREADY";
      case TRANSPORT:
        return "TRANSPORT";
      case NOT_FOUND:
        return "NOT_FOUND";
      case NO_MEMORY:
        return "NO_MEMORY";
      case LIMIT:
        return "LIMIT";
      case REFUSED:
        return "REFUSED";
      default:
        return "code " + code;
    }
  }
}

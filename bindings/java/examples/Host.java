import dova3s.Dova3sException;
import dova3s.Server;
import java.io.IOException;

// Shares one folder with players until Enter is pressed.
//   java -cp dova3s-1.0.0.jar:. Host [FOLDER [ADDRESS]]
// FOLDER defaults to the current folder, ADDRESS to 127.0.0.1; players on
// other machines need this machine's address on their network.
public final class Host implements AutoCloseable {
  private final Server server = new Server();
  private String root; // the folder's canonical path, as the library keeps it

  int open(String folder, String address) {
    server.set("platform", "my-app");
    // The default of 65536 bytes holds the listing of a few hundred files;
    // a longer one ends the player's connection.
    server.set("max_string", "1048576");
    server.addRoot(folder);
    root = server.resolve(folder, "");
    return server.start(address, 0).port(); // 0: any free port
  }

  // The folder's subfolders; "." names the root itself, as "" lists the roots.
  String folders() {
    return server.listingJson(root, ".", false);
  }

  @Override
  public void close() {
    server.close(); // stops listening, removes its roots; connections run to their end
  }

  public static void main(String[] args) throws IOException {
    String folder = args.length > 0 ? args[0] : ".";
    String address = args.length > 1 ? args[1] : "127.0.0.1";
    try (Host host = new Host()) {
      int port = host.open(folder, address);
      System.out.println("sharing " + host.root + " on " + address + ":" + port);
      System.out.println("folders: " + host.folders());
      System.out.println("try: dova3s-get " + address + ":" + port + " ls");
      System.out.println("press Enter to stop");
      System.in.read(); // Enter, or the end of the input
    } catch (Dova3sException e) {
      System.err.println("sharing: " + Dova3sException.codeName(e.code()) + " " + e.detail());
      System.exit(1);
    }
  }
}

package dova3s;

import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.File;
import java.net.Socket;
import java.nio.charset.StandardCharsets;

// The Java side of bench/bench-java, the same two listings as listing_c.c:
// the host query returns a String, the reply over the wire stays bytes as
// in C. Usage: ListingBench DIR ROUNDS
public final class ListingBench {
  public static void main(String[] args) throws Exception {
    String dir = args[0];
    int rounds = Integer.parseInt(args[1]);
    try (Server s = new Server()) {
      s.set("max_string", "1048576").start("127.0.0.1", 0, dir);
      String doc = "";
      // Warm-up rounds let the JIT compile the loop first.
      for (int i = 0; i < rounds + 1; i++) doc = s.listingJson(dir, "m", true);
      long t0 = System.nanoTime();
      for (int i = 0; i < rounds; i++) doc = s.listingJson(dir, "m", true);
      double host = (System.nanoTime() - t0) / 1e6 / rounds;
      System.out.printf(
          "host query, 2,000 files: %.3f ms per listing (%d bytes)%n",
          host, doc.getBytes(StandardCharsets.UTF_8).length);

      try (Socket sock = new Socket("127.0.0.1", s.port())) {
        // One write per request, as in C: split ones wait on Nagle and the delayed ACK.
        DataOutputStream out =
            new DataOutputStream(new BufferedOutputStream(sock.getOutputStream()));
        DataInputStream in = new DataInputStream(sock.getInputStream());
        out.writeInt(3320);
        out.flush();
        in.readFully(new byte[in.readInt()]);
        byte[] id = (new File(dir).getName() + "/b").getBytes(StandardCharsets.UTF_8);
        byte[] reply = new byte[0];
        for (int i = -(rounds + 1); i < rounds; i++) {
          if (i == 0) t0 = System.nanoTime();
          out.writeInt(6);
          out.writeInt(id.length);
          out.write(id);
          out.flush();
          reply = new byte[in.readInt()];
          in.readFully(reply);
        }
        double wire = (System.nanoTime() - t0) / 1e6 / rounds;
        System.out.printf(
            "OpenFolder, 10,000 files: %.3f ms per listing (%d bytes)%n", wire, reply.length);
        out.writeInt(0);
        out.flush();
      }
    }
  }
}

/*
 * Sends one request over a new loopback socket, reads until the peer closes or time runs out, then
 * splits what came into status, headers and body. http only builds the request text and hands it
 * to http_raw. A failed connection, or an answer without a complete HTTP head, gives a reply whose
 * status is 0.
 */
#include "http_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "loopback.h"

HttpReply http_raw(int port, const std::string& raw, int timeout_ms) {
  HttpReply r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  sockaddr_in a = loopback_addr(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      !send_within(fd, raw.data(), raw.size(), timeout_ms)) {
    close(fd);
    return r;
  }
  std::string in;
  // One deadline covers the whole answer, so a peer that trickles bytes cannot extend it. Whatever
  // arrived by then is still parsed.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos || in.compare(0, 5, "HTTP/") != 0) return r;
  // In "HTTP/1.1 206 Partial Content" the first space is at 8, so the number is read from 9 and
  // gives 206.
  r.status = atoi(in.c_str() + in.find(' ') + 1);
  // With no header lines this already lies past head_end: "HTTP/1.1 200 OK" ends at 15, line is
  // 17, and the loop is skipped.
  size_t line = in.find("\r\n") + 2;
  while (line < head_end) {
    size_t eol = in.find("\r\n", line);
    std::string h = in.substr(line, eol - line);
    size_t colon = h.find(':');
    std::string name = h.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t v = h.find_first_not_of(' ', colon + 1);
    // A name that comes twice keeps its last value.
    r.headers[name] = v == std::string::npos ? "" : h.substr(v);
    line = eol + 2;
  }
  r.body = in.substr(head_end + 4);
  std::string len = r.header("content-length");
  // Stays false without a Content-Length, and also when more bytes came than it promised.
  r.whole = !len.empty() && std::stoull(len) == r.body.size();
  return r;
}

HttpReply http(int port, const std::string& path, const std::string& extra,
               const std::string& method, int timeout_ms) {
  std::string host = extra.find("Host:") == std::string::npos
                         ? "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"
                         : "";
  // "Connection: close" asks the server to end the connection, which is what ends the read loop in
  // http_raw before its deadline.
  return http_raw(
      port, method + " " + path + " HTTP/1.1\r\n" + host + extra + "Connection: close\r\n\r\n",
      timeout_ms);
}

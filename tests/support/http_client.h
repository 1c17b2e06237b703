// A plain HTTP/1.1 client for the gateway's tests: the request goes out as
// written (so tests can send what no library would), every wait bounded.
#pragma once

#include <map>
#include <string>

struct HttpReply {
  int status = 0;                              // 0: no answer at all
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool whole = false;  // the body is as long as Content-Length said
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// raw: the whole request, sent as is; the connection is read to its end.
HttpReply http_raw(int port, const std::string& raw, int timeout_ms = 20000);
// method path, Host 127.0.0.1:port unless extra names another, "Connection:
// close"; extra: more header lines, each ending in \r\n.
HttpReply http(int port, const std::string& path, const std::string& extra = "",
               const std::string& method = "GET", int timeout_ms = 20000);

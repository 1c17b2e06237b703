// The library itself serving a few roots on 127.0.0.1, a free port, for as
// long as the object lives. Tests that use it hold a FreshState, so roots
// registered here never meet another test's.
#pragma once

#include <string>
#include <vector>

#include "dova3s/dova3s.h"

class LiveServer {
 public:
  explicit LiveServer(const std::vector<std::string>& roots) {
    std::vector<const char*> p;
    for (const std::string& r : roots) p.push_back(r.c_str());
    if (dova3s_start("127.0.0.1", 0, p.data(), static_cast<int>(p.size())) == 0)
      port_ = dova3s_port();
    else
      error_ = dova3s_last_error();
  }
  ~LiveServer() { dova3s_stop(); }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  int port() const { return port_; }
  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }

 private:
  int port_ = 0;
  std::string error_;
};

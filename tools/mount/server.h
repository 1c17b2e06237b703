// Where the mount's connections go, and how long each of their waits may be.
#pragma once

#include <stdio.h>

#include <mutex>
#include <string>

#include "client.h"

namespace mount {

struct Server {
  std::string host;
  int port = 0;
  int timeout_ms = 10000;
  client_options opt;  // waits set from timeout_ms by with_timeout
};

inline void with_timeout(Server* s, int timeout_ms) {
  s->timeout_ms = timeout_ms;
  s->opt.connect_ms = timeout_ms;
  s->opt.read_ms = timeout_ms;
}

// Says on standard error why a call failed, once for a run of the same
// reason (a gone server would repeat it for every call).
inline void report(const client_err& e) {
  static std::mutex mu;
  static std::string last;
  std::lock_guard<std::mutex> g(mu);
  if (e.message == last) return;
  last = e.message;
  fprintf(stderr, "dova3s-mount: %s\n", e.message.c_str());
}

}  // namespace mount

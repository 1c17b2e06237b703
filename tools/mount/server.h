// Where the mount's connections go, and how long each of their waits may be.
#pragma once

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

}  // namespace mount

namespace mount {

// Says on standard error why a call failed, once for a run of the same
// reason (a gone server would repeat it for every call).
void report(const client_err& e);

}  // namespace mount

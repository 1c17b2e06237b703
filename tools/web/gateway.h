// The HTTP side: one libmicrohttpd daemon, a thread per connection, whose
// handlers turn requests into listings and reads of the backend.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "web/backend.h"
#include "web/head_deadline.h"
#include "web/headers.h"
#include "web/options.h"

struct MHD_Daemon;
class media_server;
class prober;

// HTTP connections in all and from one address; a browser opens about six
// to one host, a player a few.
constexpr unsigned kHttpConnMax = 64;
constexpr unsigned kHttpConnPerIp = 16;
// An HTTP connection that sends and takes nothing for this long is closed.
constexpr unsigned kHttpIdleS = 60;
// A request line and headers not whole this long after their first byte
// close the connection, however steadily the bytes trickle in.
constexpr unsigned kHttpHeadS = 10;
// Room above kHttpConnMax for connections closed to make way for new ones
// that have not let their slot go yet.
constexpr unsigned kHttpConnSpare = 16;
// The request line and headers together; a longer request gets 431 or 414.
constexpr size_t kHttpRequestMax = 32u << 10;
// The most an HTTP connection's kernel buffer holds not yet sent, for a
// player on this host and for one elsewhere.
constexpr int kHttpUnsentLocal = 128 << 10;
constexpr int kHttpUnsentRemote = 1 << 20;
// The longest the MediaServer waits for the probe of one item it is asked
// about (its metadata); a page of a listing never waits: its items go out
// without the details not probed yet rather than late.
constexpr int kBrowseDetailsMs = 300;
// The longest path and query the gateway looks at.
constexpr size_t kUrlMax = 8192;

class gateway {
 public:
  explicit gateway(const web_options& o);
  ~gateway();
  gateway(const gateway&) = delete;
  gateway& operator=(const gateway&) = delete;

  bool start(std::string* why);
  int port() const { return port_; }  // the bound port once started
  // Responses still streaming end at their next block.
  void stopping() { stopping_ = true; }
  void stop();

  // For the handlers (gateway.cc); not for other callers.
  struct request;
  const web_options o_;
  backend back_;
  std::unique_ptr<prober> probe_;  // what is inside the files, in a sandboxed child
  std::atomic<bool> stopping_{false};
  bool loopback_ = false;  // the listener is on 127.0.0.0/8
  host_policy hosts_;      // the Host values answered off loopback
  head_deadline heads_{kHttpConnMax, std::chrono::seconds(kHttpHeadS)};
  std::unique_ptr<media_server> dlna_;  // with --dlna

 private:
  MHD_Daemon* d_ = nullptr;
  int port_ = 0;
};

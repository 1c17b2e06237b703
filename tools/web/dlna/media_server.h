// The MediaServer inside the gateway: its SSDP, descriptions, icons,
// control and events behind /dlna/, and the headers TVs want on /media.
// It reads only through the gateway's backend.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/backend.h"
#include "web/dlna/content_directory.h"
#include "web/options.h"

using header_fn = std::function<const char*(const char*)>;

struct dlna_request {
  std::string method;
  std::string path;  // without the query
  header_fn header;
  std::string_view body;
  bool body_too_long = false;
  uint32_t peer_ip = 0;   // host byte order
  uint32_t local_ip = 0;  // the address and port this connection reached
  int local_port = 0;
};

struct dlna_reply {
  int status = 200;
  std::string type = "text/xml; charset=\"utf-8\"";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::function<void()> after;  // run once the answer has gone out
};

// The name TVs list: --dlna-name, else the server's announced name when it
// was given by name, else "dova3s on HOST".
std::string dlna_friendly_name(const web_options& o, const std::string& this_host);
// A Host header naming ip:port exactly (the port may be left out for 80).
bool host_names(const char* host, uint32_t ip, int port);

class media_server {
 public:
  media_server(const web_options& o, backend& back, const std::string& version);
  ~media_server();
  media_server(const media_server&) = delete;
  media_server& operator=(const media_server&) = delete;

  // Once the HTTP port is known: SSDP and the event sender start.
  bool start(int http_port, std::string* why);
  // byebye, then the threads end.
  void stop();

  // Every request under /dlna/.
  dlna_reply answer(const dlna_request& rq);
  // A /media request with TimeSeekRange.dlna.org: only byte ranges are
  // served, so 406.
  static bool refuses(const header_fn& header);
  // The DLNA headers of a /media response for file id of that type.
  std::vector<std::pair<std::string, std::string>> media_headers(const std::string& id,
                                                                 const char* type,
                                                                 const header_fn& header,
                                                                 const std::string& base_url);

  // Where the details of Browse's items come from; before start().
  void set_details(details_fn f);

  const std::string& uuid() const { return uuid_; }
  const std::string& friendly_name() const { return name_; }

 private:
  struct impl;
  std::unique_ptr<impl> p_;
  std::string uuid_, name_;
  // The HTTP side is up before start() knows the port: until then /dlna/
  // answers 503.
  std::atomic<bool> ready_{false};
};

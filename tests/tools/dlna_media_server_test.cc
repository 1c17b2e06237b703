// The MediaServer's Host rule and the name TVs list.
#include <gtest/gtest.h>

#include <string>

#include "web/dlna/media_server.h"

// The Host header must give exactly the address and port the request reached. The port may be left
// out only where it is 80, and a missing header, given as null, is refused like an empty one.
TEST(DlnaMediaServer, HostMustNameTheAddressReached) {
  const uint32_t ip = 0xc0a80114;  // 192.168.1.20
  struct Case {
    const char* host;
    int port;
    bool ok;
  };
  const Case cases[] = {
      {"192.168.1.20:8767", 8767, true},
      {"192.168.1.20", 80, true},
      {"192.168.1.20:80", 80, true},
      {"192.168.1.20", 8767, false},
      {"192.168.1.20:8768", 8767, false},
      {"192.168.1.21:8767", 8767, false},
      {"evil.example:8767", 8767, false},
      {"192.168.1.20.evil:8767", 8767, false},
      {"192.168.1.20:8767x", 8767, false},
      {"192.168.1.20:", 8767, false},
      {"", 8767, false},
      {nullptr, 8767, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.ok, host_names(c.host, ip, c.port)) << (c.host ? c.host : "(none)");
}

TEST(DlnaMediaServer, FriendlyName) {
  struct Case {
    const char* host;
    bool by_name;
    const char* given;
    const char* want;
  };
  // A name given by hand wins over the host. Without one, a loopback host is replaced by the
  // machine's name, here "den", as it would tell a TV nothing.
  const Case cases[] = {
      {"192.168.1.5", false, "", "dova3s on 192.168.1.5"},
      {"nas.lan", false, "", "dova3s on nas.lan"},
      {"127.0.0.1", false, "", "dova3s on den"},
      {"localhost", false, "", "dova3s on den"},
      {"Living room", true, "", "Living room"},
      {"192.168.1.5", false, "Kids' TV", "Kids' TV"},
  };
  for (const Case& c : cases) {
    web_options o;
    o.host = c.host;
    if (c.by_name)
      o.server_opt.resolve = [](const client_options&, const std::string&, std::string*, int*) {
        return client_err{};
      };
    o.dlna_name = c.given;
    EXPECT_EQ(c.want, dlna_friendly_name(o, "den")) << c.host;
  }
}

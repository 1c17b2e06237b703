// Header values the gateway builds from names it does not control, the Host
// check against DNS rebinding, and the table of content types.
#include <gtest/gtest.h>

#include <string>

#include "web/headers.h"
#include "web/options.h"
#include "web/types.h"

// Bytes are encoded one at a time as %XX with upper-case digits: é in UTF-8 is c3 a9, so it
// becomes %C3%A9. CR and LF become %0D%0A, which keeps a file name from starting a header line of
// its own.
TEST(WebHeaders, DispositionCarriesNoRawByte) {
  struct Case {
    // A std::string, because the last row holds a NUL; its length of 5 counts n, NUL, u, l and ff.
    std::string name;
    bool attach;
    const char* want;
  };
  const Case cases[] = {
      {"film.mp4", false, "inline; filename*=UTF-8''film.mp4"},
      {"a b.mkv", true, "attachment; filename*=UTF-8''a%20b.mkv"},
      {"\xc3\xa9t\xc3\xa9.mp3", false, "inline; filename*=UTF-8''%C3%A9t%C3%A9.mp3"},
      {"x\r\nSet-Cookie: a=1", false, "inline; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20a%3D1"},
      {"q\"';\\.mp4", false, "inline; filename*=UTF-8''q%22%27%3B%5C.mp4"},
      {std::string("n\0ul\xff", 5), false, "inline; filename*=UTF-8''n%00ul%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string v = content_disposition(c.name, c.attach);
    EXPECT_EQ(c.want, v);
    // Holds apart from the expected text, so a row added with a raw byte in its want fails too.
    for (unsigned char b : v) EXPECT_TRUE(b >= 0x20 && b < 0x7f) << int(b);
  }
}

TEST(WebHeaders, OnlyLoopbackHostsPassTheLoopbackCheck) {
  struct Case {
    const char* host;
    bool loopback, plain;
  };
  // Case is ignored and a port is optional. Names are judged from the right: app.localhost passes
  // since its last label is localhost, while localhost.evil.com ends in com. After a colon there
  // must be digits, up to 65535.
  const Case cases[] = {
      {"localhost", true, true},
      {"LOCALHOST:8767", true, true},
      {"127.0.0.1:8767", true, true},
      {"127.1.2.3", true, true},
      {"[::1]:8767", true, true},
      {"app.localhost:80", true, true},
      {"evil.com", false, true},
      {"localhost.evil.com", false, true},
      {"127.0.0.1.evil.com", false, true},
      {"evil-localhost", false, true},
      {"192.168.1.20:8767", false, true},
      {"[fe80::1]", false, true},
      {"128.0.0.1", false, true},
      {"127.0.0.256", false, true},  // not an address: a name that no label rule forbids
      {"localhost:", false, false},
      {"localhost:99999x", false, false},
      {"localhost:65536", false, false},  // past the last port
      {"", false, false},
      {"a b", false, false},
      {"x\r\nInjected: 1", false, false},
      {"user@localhost", false, false},
      {"localhost/evil", false, false},
      {"[::1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.loopback, loopback_host(c.host));
    EXPECT_EQ(c.plain, plain_host(c.host));
  }
}

// Off loopback: the listener's own address, or with 0.0.0.0 any of the
// machine's, loopback, and the names given; nothing a rebinding page sends.
TEST(WebHeaders, ALanListenerAcceptsItsAddressesAndNames) {
  // The first octet is the top byte: c0 a8 01 14 is 192, 168, 1, 20.
  const uint32_t lan = 0xc0a80114, other = 0xc0a80115;  // 192.168.1.20 and .21
  host_policy one{lan, {"nas", "nas.local", "media.home"}};
  host_policy any{0, one.names};
  const std::vector<uint32_t> addrs = {0x7f000001, other};
  struct Case {
    const char* host;
    bool one, any;
  };
  // NAS.local.:8767 matches nas.local once case, the final dot and the port are set aside. A name
  // must match whole: nas.evil.example only begins with a given one. nas:99999 fails on its port
  // alone.
  const Case cases[] = {
      {"192.168.1.20:8767", true, false}, {"192.168.1.21", false, true},
      {"10.0.0.1", false, false},         {"NAS.local.:8767", true, true},
      {"media.home", true, true},         {"localhost:8767", true, true},
      {"127.0.0.1", true, true},          {"evil.example", false, false},
      {"nas.evil.example", false, false}, {"media.home.evil.example", false, false},
      {"nas:99999", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.one, host_accepted(one, c.host, addrs));
    EXPECT_EQ(c.any, host_accepted(any, c.host, addrs));
  }
}

TEST(WebHeaders, TypesByExtension) {
  struct Case {
    const char* name;
    const char* type;
    bool playable;
  };
  // The extension is sought in the last path part only, so dir.mp4/x has none. A missing, empty or
  // unknown one gives application/octet-stream. A known type need not be playable, as srt shows.
  const Case cases[] = {
      {"a.mp4", "video/mp4", true},
      {"a.MKV", "video/x-matroska", true},
      {"a.webm", "video/webm", true},
      {"a.mp3", "audio/mpeg", true},
      {"a.flac", "audio/flac", true},
      {"a.ogg", "audio/ogg", true},
      {"a.srt", "application/x-subrip", false},
      {"a.exe", "application/octet-stream", false},
      {"noext", "application/octet-stream", false},
      {"dir.mp4/x", "application/octet-stream", false},
      {"a.", "application/octet-stream", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.type, media_type(c.name));
    EXPECT_EQ(c.playable, playable_type(media_type(c.name)));
  }
  EXPECT_STREQ("text/html; charset=utf-8", page_type("index.html"));
  EXPECT_STREQ("text/javascript; charset=utf-8", page_type("app.js"));
  EXPECT_STREQ("text/css; charset=utf-8", page_type("app.css"));
}

TEST(WebOptions, AllowListsAndListenAddresses) {
  std::vector<ip_prefix> allow;
  std::string why;
  ASSERT_TRUE(parse_allow("192.168.1.0/24, 10.1.2.3/8,127.0.0.1", &allow, &why)) << why;
  EXPECT_TRUE(peer_allowed(allow, 0xc0a80105));   // 192.168.1.5
  EXPECT_FALSE(peer_allowed(allow, 0xc0a80205));  // 192.168.2.5
  EXPECT_TRUE(peer_allowed(allow, 0x0affffff));   // 10.255.255.255: host bits dropped
  EXPECT_TRUE(peer_allowed(allow, 0x7f000001));
  EXPECT_FALSE(peer_allowed(allow, 0x7f000002));
  EXPECT_TRUE(peer_allowed({}, 0x01020304));
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4/33", "1.2.3.4/", "1.2.3.4,,5.6.7.8", "host.lan", "1.2.3.4/8x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_allow(bad, &allow, &why));
  }

  struct Case {
    std::vector<const char*> args;
    bool ok;
    const char* addr;
    int port;
  };
  const Case cases[] = {
      {{"127.0.0.1"}, true, "127.0.0.1", 8767},
      {{"--listen", "0.0.0.0:9000", "127.0.0.1"}, true, "0.0.0.0", 9000},
      {{"--listen=127.0.0.1:0", "127.0.0.1"}, true, "127.0.0.1", 0},
      {{"--listen", "localhost", "127.0.0.1"}, true, "127.0.0.1", 8767},
      {{"--listen", "box.lan:80", "127.0.0.1"}, false, "", 0},
      {{"--listen", "1.2.3.4:65536", "127.0.0.1"}, false, "", 0},
      {{"--listen"}, false, "", 0},
      {{"127.0.0.1", "h2"}, false, "", 0},
      {{}, false, "", 0},
      {{"--bogus", "127.0.0.1"}, false, "", 0},
      // No TV reaches a MediaServer on loopback, the default listener.
      {{"--dlna", "127.0.0.1"}, false, "", 0},
      {{"--dlna", "--listen", "127.0.0.2:9000", "127.0.0.1"}, false, "", 0},
      {{"--dlna", "--listen", "0.0.0.0:9000", "127.0.0.1"}, true, "0.0.0.0", 9000},
      {{"--dlna-name", "Den", "--listen", "10.0.0.1:9000", "127.0.0.1"}, true, "10.0.0.1", 9000},
      {{"--dlna-name", "", "--listen", "10.0.0.1:9000", "127.0.0.1"}, false, "", 0},
  };
  for (const Case& c : cases) {
    // No null pointer follows the last argument, so parse_options must stop at argc: with --listen
    // alone argc is 2 and argv[2] lies past the vector.
    std::vector<char*> argv{const_cast<char*>("dova3s-web")};
    std::string shown;
    for (const char* a : c.args)
      argv.push_back(const_cast<char*>(a)), shown += std::string(a) + " ";
    SCOPED_TRACE(shown);
    // New for each row, since rows also check defaults that no argument sets.
    web_options o;
    std::string w;
    EXPECT_EQ(c.ok, parse_options(static_cast<int>(argv.size()), argv.data(), &o, &w)) << w;
    if (c.ok) {
      EXPECT_EQ(c.addr, o.listen_addr);
      EXPECT_EQ(c.port, o.listen_port);
      EXPECT_EQ(8766, o.port);
    } else {
      EXPECT_FALSE(w.empty());
    }
  }
}

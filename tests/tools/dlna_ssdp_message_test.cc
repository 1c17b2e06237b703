// SSDP searches as TVs and control points send them, and what each target
// asked for gets back.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "web/dlna/ssdp_message.h"

TEST(DlnaSsdp, ReadsSearchesAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
    const char* st;
    int mx;
  };
  // An mx of -1 means that MX was missing or no number, which does not spoil the search. MAN and
  // ST are required, a second ST is refused, and so is a head with a broken line or without the
  // blank line that ends it.
  const Case cases[] = {
      {"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\n"
       "ST: ssdp:all\r\n\r\n",
       true, "ssdp:all", 3},
      // Header names in any case, LF alone, blanks around values, no MX.
      {"M-SEARCH * HTTP/1.1\nst:  upnp:rootdevice \nman:ssdp:discover\n\n", true, "upnp:rootdevice",
       -1},
      {"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: soon\r\nST: a\r\n\r\n", true, "a", -1},
      // What follows the head is not read as headers.
      {"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: a\r\n\r\nST: b\r\n", true, "a", -1},
      {"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", false, "", 0},  // no MAN
      {"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:update\"\r\nST: ssdp:all\r\n\r\n", false, "", 0},
      {"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\n\r\n", false, "", 0},  // no ST
      {"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: a\r\nST: b\r\n\r\n", false, "", 0},
      {"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nbroken line\r\nST: a\r\n\r\n", false, "",
       0},
      {"NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n", false, "", 0},
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", false, "", 0},
      {"M-SEARCH * HTTP/1.1", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ssdp_search s;
    ASSERT_EQ(c.ok, parse_msearch(c.text, &s));
    // For refused messages, st and mx in the table are only placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(c.st, s.st);
    EXPECT_EQ(c.mx, s.mx);
  }
  // A valid search but for its size: the X header's value alone is kSsdpDatagramMax bytes long.
  std::string huge = "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: a\r\nX: " +
                     std::string(kSsdpDatagramMax, 'x') + "\r\n\r\n";
  ssdp_search s;
  EXPECT_FALSE(parse_msearch(huge, &s));
}

TEST(DlnaSsdp, EachTargetGetsItsOwnAnswer) {
  const std::string u = "0f1e2d3c-0000-5000-8000-000000000001";
  std::set<std::string> all;
  // A set, so that six means six different types and not one type listed twice.
  for (const ssdp_target& t : ssdp_matches(u, "ssdp:all")) all.insert(t.type);
  EXPECT_EQ(6u, all.size());
  struct Case {
    std::string st, usn;
  };
  // The USN is the device's uuid, then "::" and the target. The uuid searched for by itself is the
  // exception: its USN has nothing added.
  const Case cases[] = {
      {"upnp:rootdevice", "uuid:" + u + "::upnp:rootdevice"},
      {"uuid:" + u, "uuid:" + u},
      {"urn:schemas-upnp-org:device:MediaServer:1",
       "uuid:" + u + "::urn:schemas-upnp-org:device:MediaServer:1"},
      {"urn:schemas-upnp-org:service:ContentDirectory:1",
       "uuid:" + u + "::urn:schemas-upnp-org:service:ContentDirectory:1"},
      {"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1",
       "uuid:" + u + "::urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.st);
    auto m = ssdp_matches(u, c.st);
    // Has to stop the test on failure, since m[0] is read next.
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(c.st, m[0].type);
    EXPECT_EQ(c.usn, m[0].usn);
    // Whatever can be searched for by its own name must also be among the answers to ssdp:all.
    EXPECT_TRUE(all.count(c.st));
  }
  // Another version, another device type, another uuid and other letter case get no answer at all,
  // not an empty one.
  for (const char* none :
       {"urn:schemas-upnp-org:device:MediaServer:2", "urn:schemas-upnp-org:device:MediaRenderer:1",
        "uuid:0f1e2d3c-0000-5000-8000-000000000002", "SSDP:ALL", ""})
    EXPECT_TRUE(ssdp_matches(u, none).empty()) << none;
}

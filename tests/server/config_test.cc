/*
 * Checks the library's settings: dova3s_config takes a key and a value as text, and the cfg
 * functions give back what is in force. An accepted value replaces the stored one, a refused value
 * leaves it alone and records an error, and a null value restores the default. Many checks
 * therefore depend on what the calls before them left behind. The rest covers the handshake
 * document, which carries the platform name as JSON, and reading that name while another thread
 * changes it.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dova3s/dova3s.h"
#include "fresh_state.h"
#include "json_check.h"
#include "plat.h"

using Config = FreshTest;
using ConfigConcurrency = FreshTest;

// Hosts test the header's macros at compile time and the function at run
// time; a release that bumps one without the others misleads them.
TEST_F(Config, HeaderVersionMacrosMatchTheLibrary) {
  const std::string parts = std::to_string(DOVA3S_VERSION_MAJOR) + "." +
                            std::to_string(DOVA3S_VERSION_MINOR) + "." +
                            std::to_string(DOVA3S_VERSION_PATCH);
  EXPECT_EQ(parts, dova3s_version());
  EXPECT_STREQ(DOVA3S_VERSION_STRING, dova3s_version());
  // Two decimal digits each for minor and patch, so 1.0.0 becomes 10000 and later versions compare
  // as larger while both stay below 100.
  EXPECT_EQ(DOVA3S_VERSION_MAJOR * 10000 + DOVA3S_VERSION_MINOR * 100 + DOVA3S_VERSION_PATCH,
            DOVA3S_VERSION_NUMBER);
}

TEST_F(Config, DefaultsAndHandshake) {
  EXPECT_STREQ("1.0.0", dova3s_version());
  EXPECT_STREQ("{\"Version\":3,\"Platform\":\"velantix-c\"}", dova3s_handshake_json());
  const conn_settings cs = cfg_conn_settings();
  EXPECT_EQ(0, cs.order);
  EXPECT_EQ(120000, cs.idle_ms);
  EXPECT_EQ(30000, cs.read_ms);
  EXPECT_EQ(65536, cfg_max_string());
  EXPECT_EQ(4194304, cfg_max_read());
  EXPECT_EQ(8388608, cfg_sub_max_bytes());
}

TEST_F(Config, PlatformIsStoredCutAndAlwaysWrittenAsValidJson) {
  // Only 63 bytes of the value are kept; the call still succeeds, so a host is not told of the
  // cut.
  ASSERT_EQ(0, dova3s_config("platform", std::string(100, 'p').c_str()));
  EXPECT_EQ("{\"Version\":3,\"Platform\":\"" + std::string(63, 'p') + "\"}",
            dova3s_handshake_json());
  ASSERT_EQ(0, dova3s_config("platform", "my \"tv\"\\\n"));
  EXPECT_STREQ("{\"Version\":3,\"Platform\":\"my \\\"tv\\\"\\\\\\n\"}", dova3s_handshake_json());
  // An empty value and a null one both bring back the default name. Setting "x" first makes sure
  // there is something to reset.
  for (const char* reset : {"", static_cast<const char*>(nullptr)}) {
    ASSERT_EQ(0, dova3s_config("platform", "x"));
    ASSERT_EQ(0, dova3s_config("platform", reset));
    EXPECT_STREQ("{\"Version\":3,\"Platform\":\"velantix-c\"}", dova3s_handshake_json());
  }
}

TEST_F(Config, PlatformIsCutAtTheLastWholeCharacter) {
  // Characters of two, three and four bytes in UTF-8, to try the cut at each possible width.
  const std::string e = "\xc3\xa9", euro = "\xe2\x82\xac", clap = "\xf0\x9f\x8e\xac";
  // The limit is 63 bytes. 62 letters plus a two-byte character make 64, so the whole character
  // goes and 62 bytes stay; 61 letters plus the same character make exactly 63 and all is kept.
  // The wider characters follow the same sum: 60 + 4 is too long, 59 + 4 fits.
  const struct {
    std::string value, kept;
  } cases[] = {
      {std::string(62, 'p') + e, std::string(62, 'p')},
      {std::string(61, 'p') + e, std::string(61, 'p') + e},
      {std::string(61, 'p') + euro, std::string(61, 'p')},
      {std::string(60, 'p') + euro + "x", std::string(60, 'p') + euro},
      {std::string(60, 'p') + clap, std::string(60, 'p')},
      {std::string(59, 'p') + clap, std::string(59, 'p') + clap},
      {"tv\xe9", "tv"},  // not UTF-8 at all: what comes before it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(0, dova3s_config("platform", c.value.c_str()));
    const std::string doc = dova3s_handshake_json();
    EXPECT_EQ("{\"Version\":3,\"Platform\":\"" + c.kept + "\"}", doc);
    EXPECT_TRUE(parses_as_json(doc));
  }
  dova3s_config("platform", nullptr);
}

TEST_F(Config, IntegerKeysTakeTheirRangeEdgesAndRefuseBeyond) {
  struct Case {
    const char* key;
    const char* value;
    int rc;
    int stored;  // the value afterwards
  };
  // The rows run in order on one shared state, so "stored" after a refusal is what an earlier row
  // set: 3600001 is refused and leaves the 3600000 of the row above. Moving or removing a row can
  // change what later rows must expect. Leading blanks, a plus sign and trailing text such as "ms"
  // are accepted, while hexadecimal is not.
  const Case kCases[] = {
      {"idle_timeout_ms", "999", -1, 120000},
      {"idle_timeout_ms", "1000", 0, 1000},
      {"idle_timeout_ms", "3600000", 0, 3600000},
      {"idle_timeout_ms", "3600001", -1, 3600000},
      {"idle_timeout_ms", "5000ms", 0, 5000},
      {"idle_timeout_ms", " 2000", 0, 2000},
      {"idle_timeout_ms", "+3000", 0, 3000},
      {"idle_timeout_ms", "abc", -1, 3000},
      {"idle_timeout_ms", "0x400", -1, 3000},
      {"idle_timeout_ms", "-1000", -1, 3000},
      {"idle_timeout_ms", "99999999999999999999999", -1, 3000},
      {"idle_timeout_ms", "", 0, 120000},
      {"read_timeout_ms", "1000", 0, 1000},
      {"read_timeout_ms", nullptr, 0, 30000},
      {"max_string", "255", -1, 65536},
      {"max_string", "256", 0, 256},
      {"max_string", "1048576", 0, 1048576},
      {"max_string", "1048577", -1, 1048576},
      {"max_read", "1023", -1, 4194304},
      {"max_read", "1024", 0, 1024},
      {"max_read", "67108864", 0, 67108864},
      {"max_read", "67108865", -1, 67108864},
      {"sub_max_bytes", "1023", -1, 8388608},
      {"sub_max_bytes", "67108864", 0, 67108864},
      {"sub_max_bytes", "67108865", -1, 67108864},
      {"sub_max_bytes", "", 0, 8388608},
      {"max_connections", "0", -1, 128},
      {"max_connections", "1", 0, 1},
      {"max_connections", "4096", 0, 4096},
      {"max_connections", "4097", -1, 4096},
      {"max_connections", "", 0, 128},
      {"max_per_peer", "0", -1, 16},
      {"max_per_peer", "1", 0, 1},
      {"max_per_peer", "4096", 0, 4096},
      {"max_per_peer", "4097", -1, 4096},
      {"max_per_peer", nullptr, 0, 16},
  };
  // Reads a setting back through its own getter. A key without a line here falls through to
  // cfg_sub_max_bytes, so a new key in the table needs a new line too.
  auto stored = [](const std::string& k) {
    if (k == "idle_timeout_ms") return cfg_conn_settings().idle_ms;
    if (k == "read_timeout_ms") return cfg_conn_settings().read_ms;
    if (k == "max_string") return cfg_max_string();
    if (k == "max_read") return cfg_max_read();
    if (k == "max_connections") return cfg_max_connections();
    if (k == "max_per_peer") return cfg_max_per_peer();
    return cfg_sub_max_bytes();
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(null)"));
    EXPECT_EQ(c.rc, dova3s_config(c.key, c.value));
    // Checked only after a refusal, because a successful call leaves an earlier error text in
    // place.
    if (c.rc != 0) {
      EXPECT_STREQ("out of range", dova3s_last_error());
    }
    EXPECT_EQ(c.stored, stored(c.key));
  }
}

// Which peers a list admits, and what a malformed list is told; a refused
// list leaves the one before it in force.
TEST_F(Config, AllowPeersTakesAddressesAndBlocksAndNamesABadItem) {
  auto ip = [](const char* t) {
    uint32_t v = 0;
    // Text that does not parse is reported here; otherwise v would stay 0 and the check would
    // quietly run on 0.0.0.0.
    EXPECT_EQ(0, plat_ipv4_parse(t, &v)) << t;
    return v;
  };
  struct Case {
    const char* list;
    std::vector<const char*> in, out;
  };
  const Case kCases[] = {
      {nullptr, {"0.0.0.0", "10.1.2.3", "255.255.255.255"}, {}},
      {"", {"10.1.2.3"}, {}},
      {"192.168.1.20", {"192.168.1.20"}, {"192.168.1.21", "192.168.1.19", "10.0.0.1"}},
      {"192.168.1.20/32", {"192.168.1.20"}, {"192.168.1.21"}},
      {"0.0.0.0/0", {"0.0.0.0", "1.2.3.4", "255.255.255.255"}, {}},
      {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"9.255.255.255", "11.0.0.0"}},
      {"10.9.9.9/8", {"10.0.0.1"}, {"11.0.0.0"}},  // host bits dropped
      {"192.168.4.0/23", {"192.168.4.0", "192.168.5.255"}, {"192.168.3.255", "192.168.6.0"}},
      {" 127.0.0.2 , 172.16.0.0/12", {"127.0.0.2", "172.31.255.255"}, {"127.0.0.1", "172.32.0.0"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list ? c.list : "(null)");
    ASSERT_EQ(0, dova3s_config("allow_peers", c.list));
    for (const char* a : c.in) EXPECT_TRUE(cfg_peer_allowed(ip(a))) << a;
    for (const char* a : c.out) EXPECT_FALSE(cfg_peer_allowed(ip(a))) << a;
  }

  // The list that must survive each refusal below; it admits one address only.
  ASSERT_EQ(0, dova3s_config("allow_peers", "10.0.0.1"));
  const struct {
    const char* list;
    const char* message;
  } kBad[] = {
      {"10.0.0.1,", "allow_peers: bad item \"\""},
      {",10.0.0.1", "allow_peers: bad item \"\""},
      {" ", "allow_peers: bad item \"\""},
      {"10.0.0.1,10.0.0.256", "allow_peers: bad item \"10.0.0.256\""},
      {"10.0.0/24", "allow_peers: bad item \"10.0.0/24\""},
      {"10.0.0.0/33", "allow_peers: bad item \"10.0.0.0/33\""},
      {"10.0.0.0/", "allow_peers: bad item \"10.0.0.0/\""},
      {"10.0.0.0/-1", "allow_peers: bad item \"10.0.0.0/-1\""},
      {"10.0.0.0/+8", "allow_peers: bad item \"10.0.0.0/+8\""},
      {"10.0.0.0/8/8", "allow_peers: bad item \"10.0.0.0/8/8\""},
      {"localhost", "allow_peers: bad item \"localhost\""},
      {"10.0.0.1 10.0.0.2", "allow_peers: bad item \"10.0.0.1 10.0.0.2\""},
      {"::1", "allow_peers: bad item \"::1\""},
  };
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.list);
    EXPECT_EQ(-1, dova3s_config("allow_peers", b.list));
    EXPECT_EQ(-1, dova3s_last_code());
    EXPECT_STREQ(b.message, dova3s_last_error());
    EXPECT_TRUE(cfg_peer_allowed(ip("10.0.0.1")));  // the earlier list stays
    EXPECT_FALSE(cfg_peer_allowed(ip("10.0.0.2")));
  }
  std::string many;
  // Every item gets a comma after it. The accepted list drops the last one, since an empty item is
  // refused, and the refused list uses it to join one item more than ALLOW_MAX.
  for (int i = 0; i < ALLOW_MAX; ++i) many += "10.0.0." + std::to_string(i) + ",";
  EXPECT_EQ(0, dova3s_config("allow_peers", many.substr(0, many.size() - 1).c_str()));
  EXPECT_EQ(-1, dova3s_config("allow_peers", (many + "10.0.1.0").c_str()));
  EXPECT_STREQ("allow_peers: more than 64 items", dova3s_last_error());
}

TEST_F(Config, ByteOrderAndKeyErrors) {
  struct Case {
    const char* key;
    const char* value;
    int rc;
    const char* msg;  // null: nothing new recorded
  };
  const Case kCases[] = {
      {"action_byteorder", "big", 0, nullptr},
      {"action_byteorder", "little", 0, nullptr},
      {"action_byteorder", "Big", -1, "auto|big|little"},
      {"action_byteorder", "", -1, "auto|big|little"},
      {"action_byteorder", nullptr, 0, nullptr},
      {"action_byteorder", "auto", 0, nullptr},
      {"Platform", "x", -1, "unknown key"},
      {"", "x", -1, "key required"},
      {nullptr, "x", -1, "key required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.key ? c.key : "(null)") + "=" + (c.value ? c.value : "(null)"));
    dova3s_config("max_read", "1");  // a known failure to see what is recorded next
    EXPECT_EQ(c.rc, dova3s_config(c.key, c.value));
    // Holds for the successful rows too: success does not clear the record, so the code and text
    // of the failed max_read call are still there.
    EXPECT_EQ(-1, dova3s_last_code());
    EXPECT_STREQ(c.msg ? c.msg : "out of range", dova3s_last_error());
  }
  ASSERT_EQ(0, dova3s_config("action_byteorder", "little"));
  // The same numbering as proto_action_get uses, where 2 is little-endian.
  EXPECT_EQ(2, cfg_conn_settings().order);
  ASSERT_EQ(-1, dova3s_config("action_byteorder", "nope"));
  EXPECT_EQ(2, cfg_conn_settings().order);  // a failed call changes nothing
}

TEST_F(ConfigConcurrency, PlatformIsNeverReadTorn) {
  // Both names have the full 63 bytes and differ at every position, so a mix of two writes cannot
  // equal either of them.
  const std::string a(63, 'a'), b(63, 'b');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) dova3s_config("platform", (i & 1 ? a : b).c_str());
    stop = true;
  });
  int reads = 0;
  // The body runs before the flag is tested, so at least one read happens even if the writer has
  // already finished.
  do {
    char p[PLATFORM_MAX];
    cfg_platform(p);
    std::string s(p);
    // The default is allowed because the first read may come before the writer's first call.
    ASSERT_TRUE(s == a || s == b || s == "velantix-c") << s;
    char doc[HANDSHAKE_MAX];
    ASSERT_GT(handshake_doc(p, doc, sizeof doc), 0);
    ++reads;
  } while (!stop);
  writer.join();
  EXPECT_GT(reads, 0);
}

// The document is written into a fixed area without the heap; an area too
// small holds its beginning, cut like any C text.
TEST_F(Config, HandshakeDocumentIsCutToItsArea) {
  // Forty characters: the quote and the backslash in the name take two each, and the control byte
  // becomes a six-character escape.
  const std::string full = "{\"Version\":3,\"Platform\":\"a\\\"b\\\\c\\u0001\"}";
  for (size_t cap :
       {size_t(1), size_t(10), size_t(27), full.size(), full.size() + 1, size_t(HANDSHAKE_MAX)}) {
    SCOPED_TRACE(cap);
    char doc[HANDSHAKE_MAX];
    // Filled with a visible letter so that a missing terminator would show up as extra characters
    // in the comparison.
    memset(doc, 'x', sizeof doc);
    // The result is the length of the whole document whatever the capacity, as with snprintf, so a
    // caller can tell a cut text by a result not below the capacity it gave.
    EXPECT_EQ(static_cast<int>(full.size()),
              handshake_doc("a\"b\\c\x01", doc, static_cast<int>(cap)));
    EXPECT_EQ(full.substr(0, cap - 1), std::string(doc));
  }
}

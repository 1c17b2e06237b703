// Subscriptions: which callbacks are taken (CallStranger), the timeouts
// granted, and the table's limits, without any event being sent.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "web/dlna/events.h"

namespace {

// Addresses are in host order with the first octet in the highest byte: 0x0a000002 is 0a.00.00.02.
constexpr uint32_t kPeer = 0x0a000002;   // 10.0.0.2
constexpr uint32_t kOther = 0x0a000003;  // 10.0.0.3

// Stands in for a request's headers. Names are looked up exactly as written, and a missing one
// gives null. The function from fn() points back into this object, so the object has to outlive
// it, and the returned text lasts only as long as its map entry.
struct headers {
  std::map<std::string, std::string> h;
  event_hub::header_fn fn() const {
    return [this](const char* n) {
      auto it = h.find(n);
      return it == h.end() ? nullptr : it->second.c_str();
    };
  }
};

// The headers of a valid first subscription from ip: the callback names the same address the
// request is sent from, as the hub demands.
headers fresh(uint32_t ip) {
  std::string a = std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
                  std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
  return {{{"NT", "upnp:event"}, {"CALLBACK", "<http://" + a + ":4000/ev>"}}};
}

const dlna_service& cds() { return *find_service("ContentDirectory"); }

// With no properties to report, the hub can be tested for its table and its replies alone.
std::vector<std::pair<std::string, std::string>> no_props(const dlna_service&) { return {}; }

}  // namespace

TEST(DlnaEvents, CallbacksOnlyToTheRequestersOwnAddress) {
  struct Case {
    const char* value;
    bool ok;
    int port;
    const char* path;
  };
  // The first usable URL is the one kept, but every URL has to name the requester: the row with a
  // good URL followed by one on another host is refused whole. Port 80 and the path "/" are filled
  // in when left out.
  const Case cases[] = {
      {"<http://10.0.0.2:49152/upnp/event>", true, 49152, "/upnp/event"},
      {"<http://10.0.0.2/>", true, 80, "/"},
      {"<http://10.0.0.2>", true, 80, "/"},
      {" <http://10.0.0.2:1/a> <http://10.0.0.2:2/b>", true, 1, "/a"},
      {"<http://10.0.0.3:80/>", false, 0, ""},  // another host: CallStranger
      {"<http://10.0.0.2:1/a><http://10.0.0.9:2/b>", false, 0, ""},
      {"<https://10.0.0.2/>", false, 0, ""},
      {"<http://tv.lan/>", false, 0, ""},
      {"<http://10.0.0.2:0/>", false, 0, ""},
      {"<http://10.0.0.2:70000/>", false, 0, ""},
      {"<http://10.0.0.2/a b>", false, 0, ""},
      {"<http://10.0.0.2/a\r\nX: y>", false, 0, ""},
      {"http://10.0.0.2/", false, 0, ""},
      {"<http://10.0.0.2/", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    event_callback cb;
    ASSERT_EQ(c.ok, parse_callback(c.value, kPeer, &cb));
    // Refused rows carry only placeholders for port and path, so there is nothing more to compare.
    if (!c.ok) continue;
    EXPECT_EQ(kPeer, cb.ip);
    EXPECT_EQ(c.port, cb.port);
    EXPECT_EQ(c.path, cb.path);
  }
}

TEST(DlnaEvents, TimeoutsAreCapped) {
  struct Case {
    const char* value;
    int secs;
  };
  // Anything missing, malformed or infinite gets the full 1800 seconds, and so does a number above
  // it, even one too large for 32 bits. Zero is raised to 1, and the case of "Second-" does not
  // matter.
  const Case cases[] = {{nullptr, 1800},       {"Second-300", 300},   {"second-60", 60},
                        {"Second-1800", 1800}, {"Second-1801", 1800}, {"Second-99999999999", 1800},
                        {"infinite", 1800},    {"Second-0", 1},       {"Second-", 1800},
                        {"Second-12x", 1800}};
  for (const Case& c : cases) EXPECT_EQ(c.secs, granted_seconds(c.value)) << c.value;
}

TEST(DlnaEvents, SubscribeRenewAndUnsubscribe) {
  event_hub hub(no_props);
  headers h = fresh(kPeer);
  h.h["TIMEOUT"] = "Second-100";
  event_reply r = hub.request("SUBSCRIBE", cds(), h.fn(), kPeer);
  ASSERT_EQ(200, r.status);
  ASSERT_EQ(2u, r.headers.size());
  // The reply's headers are read by position: the SID first, then the granted timeout.
  const std::string sid = r.headers[0].second;
  EXPECT_EQ("Second-100", r.headers[1].second);
  EXPECT_EQ(sid, r.initial_sid);

  struct Case {
    const char* what;
    const char* method;
    std::map<std::string, std::string> h;
    uint32_t from;
    int status;
  };
  // The order of the rows matters, since they share one hub. The refused requests must leave the
  // subscription alone, or the renewal after them would fail; the first UNSUBSCRIBE ends it, so
  // the second gets 412.
  const Case cases[] = {
      {"a SID and NT together", "SUBSCRIBE", {{"SID", sid}, {"NT", "upnp:event"}}, kPeer, 400},
      {"renewal from another address", "SUBSCRIBE", {{"SID", sid}}, kOther, 412},
      {"renewal of an unknown SID", "SUBSCRIBE", {{"SID", "uuid:nope"}}, kPeer, 412},
      {"no NT", "SUBSCRIBE", {{"CALLBACK", "<http://10.0.0.2/>"}}, kPeer, 412},
      {"no CALLBACK", "SUBSCRIBE", {{"NT", "upnp:event"}}, kPeer, 412},
      {"UNSUBSCRIBE without SID", "UNSUBSCRIBE", {}, kPeer, 412},
      {"renewal", "SUBSCRIBE", {{"SID", sid}, {"TIMEOUT", "Second-5000"}}, kPeer, 200},
      {"UNSUBSCRIBE", "UNSUBSCRIBE", {{"SID", sid}}, kPeer, 200},
      {"UNSUBSCRIBE again", "UNSUBSCRIBE", {{"SID", sid}}, kPeer, 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    headers x{c.h};
    EXPECT_EQ(c.status, hub.request(c.method, cds(), x.fn(), c.from).status);
  }
  // None of the refused SUBSCRIBE requests left an entry behind.
  EXPECT_EQ(0u, hub.count());
}

TEST(DlnaEvents, AFullTableTakesAHoldersNewOneAndRefusesOthers) {
  event_hub hub(no_props);
  headers mine = fresh(kPeer), theirs = fresh(kOther);
  std::string first;
  // Fills the table with one subscription of kOther, the very first, and kSubscriptionsMax - 1 of
  // kPeer. The SID kept at i == 1 is therefore kPeer's oldest, though not the oldest of the table.
  for (size_t i = 0; i < kSubscriptionsMax; ++i) {
    event_reply r =
        hub.request("SUBSCRIBE", cds(), (i == 0 ? theirs : mine).fn(), i == 0 ? kOther : kPeer);
    ASSERT_EQ(200, r.status);
    if (i == 1) first = r.initial_sid;
  }
  EXPECT_EQ(kSubscriptionsMax, hub.count());
  // An address that holds nothing has no entry of its own to give up, so it is turned away.
  headers stranger = fresh(0x0a000009);
  EXPECT_EQ(503, hub.request("SUBSCRIBE", cds(), stranger.fn(), 0x0a000009).status);
  // kPeer's oldest gives way, kOther's single one stays.
  EXPECT_EQ(200, hub.request("SUBSCRIBE", cds(), mine.fn(), kPeer).status);
  EXPECT_EQ(kSubscriptionsMax, hub.count());
  // The SID kept above is no longer known, which shows that it was the one that gave way.
  headers renew{{{"SID", first}}};
  EXPECT_EQ(412, hub.request("SUBSCRIBE", cds(), renew.fn(), kPeer).status);
  // The table is full again, but kOther holds an entry, so its new subscription is taken at the
  // cost of its own old one.
  EXPECT_EQ(200, hub.request("SUBSCRIBE", cds(), theirs.fn(), kOther).status);
}

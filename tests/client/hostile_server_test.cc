// The client core against a server scripted to mislead it: each case must end
// in the right result or a fault that says so, never a wrong success.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "fake_server.h"

namespace {

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

file_record rec(const std::string& id) {
  file_record r;
  r.name = id.substr(id.rfind('/') + 1);
  r.full_name = id;
  r.json = "{\"Name\":\"" + r.name + "\",\"FullName\":\"" + id + "\"}";
  return r;
}

struct Case {
  const char* name;
  std::function<void(FakeScript*)> script;
  // Runs on a connected client; returns the fault of the step that matters.
  std::function<client_err(client_conn&)> run;
  client_fault want;
  const char* says;  // part of the message, when it fails
};

client_err listing_after_idle(client_conn& c) {
  uint64_t size = 0;
  client_err e = c.open_file(rec("X/rec.ts"), &size);
  if (!e.ok()) return e;
  // Past idle_ms: the next request renews the connection, where the
  // recording has grown.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::vector<file_record> files;
  return c.open_folder("X", &files);
}

client_err open_other_after_idle(client_conn& c) {
  uint64_t size = 0;
  client_err e = c.open_file(rec("X/rec.ts"), &size);
  if (!e.ok()) return e;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  e = c.open_file(rec("X/other.ts"), &size);
  if (e.ok() && c.open_size() != size) return client_error(client_fault::protocol, "size lost");
  return e;
}

client_err read_after_idle_listing(client_conn& c) {
  client_err e = listing_after_idle(c);
  if (!e.ok()) return e;
  char b[4];
  return c.seek_read(0, b, sizeof b);  // the grown file is not read on as the old one
}

client_err handshake(client_conn& c) {
  handshake_info hi;
  return c.handshake(&hi);
}

client_err big_block(client_conn& c) {
  uint64_t size = 0;
  client_err e = c.open_file(rec("X/big"), &size);
  if (!e.ok()) return e;
  std::string b(size, '\0');
  e = c.seek_read(0, b.data(), static_cast<uint32_t>(size));
  if (e.ok() && b != std::string(size, 'z')) return client_error(client_fault::protocol, "bytes");
  return e;
}

client_err open_only(client_conn& c) {
  uint64_t size = 0;
  client_err e = c.open_file(rec("X/f"), &size);
  if (e.ok() && size != c.open_size()) return client_error(client_fault::protocol, "size");
  return e;
}

}  // namespace

TEST(HostileServer, EachScriptEndsInTheTrueResultOrAFaultThatSaysSo) {
  const Case kCases[] = {
      {"a renewed connection does not fail a listing for the file open before",
       [](FakeScript* s) {
         s->content = "0123456789";
         s->grow_per_conn = 100;
         s->open_folder["X"] = "[]";
       },
       listing_after_idle, client_fault::none, ""},
      {"... nor the open of another file",
       [](FakeScript* s) {
         s->content = "0123456789";
         s->grow_per_conn = 100;
       },
       open_other_after_idle, client_fault::none, ""},
      {"... but a read of the grown file says it changed",
       [](FakeScript* s) {
         s->content = "0123456789";
         s->grow_per_conn = 100;
       },
       read_after_idle_listing, client_fault::changed, "10 bytes, now 110"},
      {"a handshake trickled a byte at a time ends at its deadline",
       [](FakeScript* s) {
         s->trickle_ms = 40;  // 31 bytes: over a second, each byte in time
       },
       handshake, client_fault::timed_out, "too slowly"},
      {"a listing trickled two bytes at a time ends at its deadline",
       [](FakeScript* s) {
         s->open_folder["X"] = "[{\"Name\":\"a\",\"FullName\":\"X/a\"}]";
         s->trickle_ms = 40;
         s->trickle_bytes = 2;
       },
       [](client_conn& c) {
         std::vector<file_record> f;
         return c.open_folder("X", &f);
       },
       client_fault::timed_out, "too slowly"},
      {"a long block above the floor rate arrives, though it takes longer than read_ms",
       [](FakeScript* s) {
         s->content = std::string(256 << 10, 'z');
         s->trickle_ms = 40;  // 16 KiB each: 400 KiB/s, over half a second in all
         s->trickle_bytes = 16 << 10;
       },
       big_block, client_fault::none, ""},
      {"a size of 2^63 is refused", [](FakeScript* s) { s->size = 1ull << 63; }, open_only,
       client_fault::protocol, "9223372036854775808 bytes"},
      {"... and 2^63 - 1 is a size", [](FakeScript* s) { s->size = (1ull << 63) - 1; }, open_only,
       client_fault::none, ""},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    FakeScript s;
    k.script(&s);
    FakeServer f(s);
    client_options o;
    o.connect_ms = 2000;
    o.read_ms = 250;
    o.idle_ms = 100;
    client_conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", f.port(), o).ok());
    client_err e = k.run(c);
    EXPECT_EQ(k.want, e.fault) << e.message;
    if (!e.ok()) {
      EXPECT_TRUE(has(e.message, k.says)) << e.message;
    }
  }
}

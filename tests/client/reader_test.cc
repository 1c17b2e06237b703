// The shared reader against the library on loopback: the bytes at any
// offset, many readers over few connections, opens by every kind of name,
// and the faults a caller is told of.
#include "reader.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dova3s/dova3s.h"
#include "fake_server.h"
#include "fixture.h"
#include "fresh_state.h"
#include "live_server.h"
#include "loopback.h"
#include "pattern.h"

namespace {

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(ClientReaderWindow, CoversTwiceTheBandwidthDelayProduct) {
  constexpr uint32_t KiB = 1u << 10, MiB = 1u << 20;
  struct Case {
    const char* wire;
    double mib_s;  // 0: not measured yet
    int64_t rtt_us;
    size_t read_n;
    uint32_t block;
    size_t cap;
    double want;  // within 1 KiB
  } cases[] = {
      {"nothing measured: two blocks", 0, 0, 4 * KiB, 256 * KiB, 8 * MiB, 512 * KiB},
      {"nothing measured, large reads: two of them", 0, 0, 3 * MiB, 256 * KiB, 8 * MiB, 6 * MiB},
      {"loopback: two blocks", 1000, 50, 4 * KiB, 256 * KiB, 8 * MiB, 512 * KiB},
      {"4.4 ms, 110 MiB/s", 110, 4400, 32 * KiB, 256 * KiB, 64 * MiB, 0.968 * MiB},
      {"20 ms, 110 MiB/s", 110, 20000, MiB, MiB, 64 * MiB, 4.4 * MiB},
      {"40 ms, 110 MiB/s: the file's cap", 110, 40000, 32 * KiB, 256 * KiB, 8 * MiB, 8 * MiB},
      {"a long fat wire: a download's cap", 1000, 200000, MiB, MiB, 64 * MiB, 64 * MiB},
      {"a cap below two blocks", 0, 0, 4 * KiB, MiB, 512 * KiB, 512 * KiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const double rate = c.mib_s * MiB / 1e6;  // bytes per microsecond
    const size_t got = window_target(2 * c.block, rate, c.rtt_us, c.read_n, c.block, c.cap);
    EXPECT_NEAR(c.want, static_cast<double>(got), 1024);
  }
}

// A connection cut in the middle of a block, with read-ahead asked
// behind it: the reads go on over a new connection with the right bytes,
// or, for a caller that keeps its part, the read fails at once.
TEST(ClientReaderCut, ACutConnectionIsReadOnOverANewOne) {
  for (bool reconnect : {true, false}) {
    SCOPED_TRACE(reconnect ? "reconnect" : "no reconnect");
    FakeScript s;
    s.content = pattern(3 << 20, 5);
    s.cut_after = 300000;
    FakeServer srv(s);
    pool_options o;
    o.host = "127.0.0.1";
    o.port = srv.port();
    o.conns = 1;
    o.opt.read_ms = 5000;
    o.reconnect = reconnect;
    conn_pool pool(o);
    std::unique_ptr<remote_file> f;
    ASSERT_TRUE(remote_file::open_id(&pool, "X/f.bin", &f).ok());
    std::string got(s.content.size(), '\0');
    client_err e;
    size_t pos = 0;
    while (pos < got.size()) {
      size_t n = 0;
      e = f->read(got.data() + pos, std::min<size_t>(65536, got.size() - pos), pos, &n);
      if (!e.ok()) break;
      pos += n;
    }
    if (reconnect) {
      EXPECT_TRUE(e.ok()) << e.message;
      EXPECT_TRUE(got == s.content);
      EXPECT_EQ(2, srv.connections());
    } else {
      EXPECT_EQ(client_fault::closed, e.fault) << e.message;
      EXPECT_LE(pos, 300000u);
      EXPECT_TRUE(got.substr(0, pos) == s.content.substr(0, pos));
    }
  }
}

// A server that misleads the reader ends in a fault that says so, within
// the time-outs, and every byte handed out before it is the file's.
TEST(ClientReaderHostile, EachScriptEndsInAFaultNeverInWrongBytes) {
  const std::string content = pattern(1 << 20, 3);
  struct Case {
    const char* name;
    std::function<void(FakeScript*)> script;
    client_fault want;
    const char* says;
  };
  const Case kCases[] = {
      {"the file has grown when a cut connection is renewed",
       [](FakeScript* s) {
         s->cut_after = 300000;
         s->grow_per_conn = 100;
       },
       client_fault::changed, "1048576 bytes, now 1048676"},
      {"the server falls silent inside a block", [](FakeScript* s) { s->stall_after = 300000; },
       client_fault::timed_out, "sent nothing"},
      {"the server takes requests and never answers", [](FakeScript* s) { s->silent = true; },
       client_fault::timed_out, "sent nothing"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    FakeScript s;
    s.content = content;
    k.script(&s);
    FakeServer srv(s);
    pool_options o;
    o.host = "127.0.0.1";
    o.port = srv.port();
    o.conns = 2;
    o.wait_ms = 2000;
    o.opt.read_ms = 300;
    conn_pool pool(o);
    std::unique_ptr<remote_file> f;
    client_err e = remote_file::open_id(&pool, "X/f.bin", &f);
    std::string got(content.size(), '\0');
    size_t pos = 0;
    while (e.ok() && pos < got.size()) {
      size_t n = 0;
      e = f->read(got.data() + pos, std::min<size_t>(65536, got.size() - pos), pos, &n);
      if (e.ok()) pos += n;
    }
    EXPECT_EQ(k.want, e.fault) << e.message;
    EXPECT_TRUE(has(e.message, k.says)) << e.message;
    EXPECT_TRUE(got.substr(0, pos) == content.substr(0, pos));
  }
}

class ClientReader : public FreshTest {
 protected:
  void SetUp() override {
    big_ = pattern((3 << 20) + 4097, 1);
    t_.file("M/big.mkv", big_);
    t_.file("M/small.mp3", pattern(70000, 2));
    t_.file("M/empty.mp4", "");
    srv_ = std::make_unique<LiveServer>(std::vector<std::string>{t_ / "M"});
    ASSERT_TRUE(srv_->ok()) << srv_->error();
  }

  pool_options opts(int conns = 4) {
    pool_options o;
    o.host = "127.0.0.1";
    o.port = srv_->port();
    o.conns = conns;
    o.wait_ms = 5000;
    o.opt.connect_ms = 2000;
    o.opt.read_ms = 5000;
    o.opt.max_read = 1 << 20;
    return o;
  }

  std::unique_ptr<remote_file> open_id(conn_pool* p, const std::string& id) {
    std::unique_ptr<remote_file> f;
    client_err e = remote_file::open_id(p, id, &f);
    EXPECT_TRUE(e.ok()) << e.message;
    return f;
  }

  // n bytes at off, or "<error: message>".
  static std::string read_at(remote_file* f, size_t n, uint64_t off) {
    std::string s(n, '\0');
    size_t got = 0;
    client_err e = f->read(s.data(), n, off, &got);
    if (!e.ok()) return "<error: " + e.message + ">";
    s.resize(got);
    return s;
  }

  // The whole file in reads of `chunk`, from `start` on and wrapping round.
  static bool walk(remote_file* f, const std::string& want, size_t chunk, uint64_t start) {
    for (uint64_t done = 0; done < want.size(); done += chunk) {
      const uint64_t off = (start + done) % want.size();
      if (read_at(f, chunk, off) != want.substr(off, chunk)) return false;
    }
    return true;
  }

  TempDir t_;
  std::unique_ptr<LiveServer> srv_;
  std::string big_;
};

TEST_F(ClientReader, ReadsAtAnyOffsetMatch) {
  conn_pool pool(opts());
  auto f = open_id(&pool, "M/big.mkv");
  ASSERT_NE(nullptr, f);
  const uint64_t size = big_.size();
  ASSERT_EQ(size, f->size());
  struct Case {
    uint64_t off;
    size_t n;
  };
  std::vector<Case> cases = {
      {0, 2 << 20},  // straight into the caller's buffer; then back into that range
      {4096, 100},      {0, 1},           {(1 << 20) - 1, 2}, {(1 << 20) - 100, (1 << 20) + 200},
      {size - 1, 1},    {size - 10, 100}, {size, 10},         {size + 5000, 10},
      {12345, 3 << 20}, {0, 0},  // spans several blocks; nothing
  };
  std::mt19937_64 rng(7);
  for (int i = 0; i < 40; ++i) cases.push_back({rng() % size, 1 + rng() % (300 << 10)});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.off << " length " << c.n);
    const std::string want = c.off >= size ? "" : big_.substr(c.off, c.n);
    EXPECT_TRUE(read_at(f.get(), c.n, c.off) == want);
  }
  // In order and in small reads, so that most come from the window.
  EXPECT_TRUE(walk(f.get(), big_, 4096, 0));
}

TEST_F(ClientReader, OpensByRecordJsonAndIdentifierReadTheSameFile) {
  conn_pool pool(opts());
  std::vector<file_record> recs;
  ASSERT_TRUE(pool.run([&](client_conn& c) { return c.open_folder("M", &recs); }).ok());
  const file_record* rec = nullptr;
  for (const file_record& r : recs)
    if (r.name == "small.mp3") rec = &r;
  ASSERT_NE(nullptr, rec);
  const std::string want = read_all(t_ / "M/small.mp3");

  std::unique_ptr<remote_file> a, b, c;
  ASSERT_TRUE(remote_file::open(&pool, *rec, &a).ok());
  ASSERT_TRUE(remote_file::open_json(&pool, "{\"FullName\":\"M/small.mp3\"}", &b).ok());
  c = open_id(&pool, "M/small.mp3");
  for (remote_file* f : {a.get(), b.get(), c.get()}) {
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(want.size(), f->size());
    EXPECT_TRUE(read_at(f, want.size() + 100, 0) == want);
  }
  // The server opens nothing for a name it cannot resolve: size 0, no bytes.
  auto none = open_id(&pool, "M/no such file.mkv");
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(0u, none->size());
  EXPECT_EQ("", read_at(none.get(), 10, 0));
  auto empty = open_id(&pool, "M/empty.mp4");
  EXPECT_EQ("", read_at(empty.get(), 10, 0));
}

// Readers in parallel, more files than connections and little read-ahead
// memory: each thread's bytes are its own file's, whoever had the
// connection before.
TEST_F(ClientReader, ManyReadersOverFewConnections) {
  const std::string small = read_all(t_ / "M/small.mp3");
  for (int conns : {1, 2}) {
    SCOPED_TRACE(testing::Message() << conns << " connections");
    pool_options o = opts(conns);
    o.file_window = 512u << 10;
    o.pool_window = 1 << 20;
    conn_pool pool(o);
    struct Job {
      const char* id;
      const std::string* want;
      size_t chunk;
      uint64_t start;
    };
    const Job jobs[] = {{"M/big.mkv", &big_, 65536, 0},
                        {"M/big.mkv", &big_, 100000, big_.size() / 2},
                        {"M/small.mp3", &small, 4096, 0},
                        {"M/big.mkv", &big_, 1 << 20, 77}};
    std::vector<std::future<bool>> done;
    for (const Job& j : jobs)
      done.push_back(std::async(std::launch::async, [&, j] {
        std::unique_ptr<remote_file> f;
        if (!remote_file::open_id(&pool, j.id, &f).ok()) return false;
        return walk(f.get(), *j.want, j.chunk, j.start);
      }));
    for (auto& d : done) EXPECT_TRUE(d.get());
  }
}

// One remote_file shared by threads: their reads take turns and each gets
// its own range.
TEST_F(ClientReader, ThreadsSharingOneOpenFile) {
  conn_pool pool(opts(2));
  auto f = open_id(&pool, "M/big.mkv");
  ASSERT_NE(nullptr, f);
  std::vector<std::future<bool>> done;
  for (int i = 0; i < 4; ++i)
    done.push_back(std::async(std::launch::async, [&, i] {
      return walk(f.get(), big_, 32768 + 4096 * i, big_.size() / 4 * i);
    }));
  for (auto& d : done) EXPECT_TRUE(d.get());
}

// A file replaced by one of another size while open: once its reads move
// to a connection that opens it again, they fail, and keep failing.
TEST_F(ClientReader, AReplacedFileOfAnotherSizeIsNeverMixedIn) {
  conn_pool pool(opts(1));
  auto f = open_id(&pool, "M/big.mkv");
  ASSERT_NE(nullptr, f);
  ASSERT_TRUE(read_at(f.get(), 65536, 0) == big_.substr(0, 65536));
  t_.file("M/big.mkv.new", pattern(big_.size() + 1, 9));
  ASSERT_EQ(0, rename((t_ / "M/big.mkv.new").c_str(), (t_ / "M/big.mkv").c_str()));
  // Another file takes the only connection, so the next read must switch back.
  auto other = open_id(&pool, "M/small.mp3");
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(70000u, read_at(other.get(), 70000, 0).size());
  for (uint64_t off : {2u << 20, 1u << 20}) {
    std::string buf(65536, '\0');
    size_t got = 0;
    client_err e = f->read(buf.data(), buf.size(), off, &got);
    EXPECT_EQ(client_fault::changed, e.fault) << e.message;
    EXPECT_TRUE(has(e.message, "changed")) << e.message;
  }
}

// A file replaced by one of the same size, which its size cannot tell
// apart: while no other file waits for its connection, the open goes on
// reading the version it opened, also when other files are read meanwhile.
TEST_F(ClientReader, AnOpenKeepsItsVersionWhileItKeepsItsConnection) {
  conn_pool pool(opts(2));
  auto f = open_id(&pool, "M/big.mkv");
  ASSERT_NE(nullptr, f);
  // Its end: nothing is left in flight to keep the connection busy.
  const size_t tail = big_.size() - 65536;
  ASSERT_TRUE(read_at(f.get(), 65536, tail) == big_.substr(tail));
  t_.file("M/big.mkv.new", pattern(big_.size(), 9));
  ASSERT_EQ(0, rename((t_ / "M/big.mkv.new").c_str(), (t_ / "M/big.mkv").c_str()));
  auto other = open_id(&pool, "M/small.mp3");
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(70000u, read_at(other.get(), 70000, 0).size());
  other.reset();
  EXPECT_TRUE(read_at(f.get(), big_.size(), 0) == big_);
}

// The server drops every connection the pool keeps (its idle time-out),
// and turns away connections above its per-peer cap: reads from several
// threads go on with the right bytes, and the smaller size is told once.
TEST_F(ClientReader, ReadsGoOnOverDroppedAndRefusedConnections) {
  ASSERT_EQ(0, dova3s_config("idle_timeout_ms", "1000"));
  ASSERT_EQ(0, dova3s_config("max_per_peer", "2"));
  pool_options o = opts(6);
  std::mutex mu;
  std::vector<std::string> told;
  o.fault = [](void* ctx, const client_err& e) {
    auto* t = static_cast<std::pair<std::mutex*, std::vector<std::string>*>*>(ctx);
    std::lock_guard<std::mutex> g(*t->first);
    t->second->push_back(e.message);
  };
  std::pair<std::mutex*, std::vector<std::string>*> ctx{&mu, &told};
  o.fault_ctx = &ctx;
  conn_pool pool(o);
  std::vector<std::unique_ptr<remote_file>> files;
  for (int i = 0; i < 4; ++i) files.push_back(open_id(&pool, "M/big.mkv"));
  auto each_reads = [&](uint64_t off) {
    std::vector<std::future<bool>> done;
    for (auto& f : files)
      done.push_back(std::async(std::launch::async, [&f, off, this] {
        return f != nullptr && read_at(f.get(), 65536, off) == big_.substr(off, 65536);
      }));
    bool all = true;
    for (auto& d : done) all = d.get() && all;
    return all;
  };
  EXPECT_TRUE(each_reads(big_.size() - 65536));
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(1u, told.size());
    EXPECT_TRUE(has(told[0], "no more connections from here; using 2")) << told[0];
  }
  for (int i = 0; i < 500 && dova3s_connection_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(0, dova3s_connection_count());
  EXPECT_TRUE(each_reads(0));
  EXPECT_TRUE(each_reads(1 << 20));
}

// Spare connections: opened beside the one in use before any file asks,
// made again as they are taken, and never past the cap.
TEST_F(ClientReader, SpareConnectionsWaitReadyWithinTheCap) {
  auto count_becomes = [](int n) {
    for (int i = 0; i < 500 && dova3s_connection_count() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return dova3s_connection_count() == n;
  };
  pool_options o = opts(4);
  o.spare = 2;
  conn_pool pool(o);
  auto a = open_id(&pool, "M/big.mkv");
  ASSERT_NE(nullptr, a);
  EXPECT_TRUE(count_becomes(3));
  auto b = open_id(&pool, "M/small.mp3");
  EXPECT_TRUE(count_becomes(4));
  auto c = open_id(&pool, "M/big.mkv");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(4, dova3s_connection_count());
  for (remote_file* f : {a.get(), b.get(), c.get()}) ASSERT_NE(nullptr, f);
  EXPECT_TRUE(read_at(b.get(), 70000, 0) == read_all(t_ / "M/small.mp3"));
  EXPECT_TRUE(walk(a.get(), big_, 1 << 20, 0));
  EXPECT_TRUE(walk(c.get(), big_, 65536, 12345));
}

TEST_F(ClientReader, AServerNotThereIsAnErrorWithAMessage) {
  RefusingPort dead;
  ASSERT_NE(0, dead.port());
  pool_options o = opts();
  o.port = dead.port();
  o.spare = 2;  // refused too, without holding anything up
  conn_pool pool(o);
  std::unique_ptr<remote_file> f;
  client_err e = remote_file::open_id(&pool, "M/big.mkv", &f);
  EXPECT_EQ(client_fault::refused, e.fault);
  EXPECT_TRUE(has(e.message, "127.0.0.1:" + std::to_string(dead.port()))) << e.message;
  EXPECT_EQ(nullptr, f);
  handshake_info hi;
  e = pool.run([&](client_conn& c) { return c.handshake(&hi); });
  EXPECT_EQ(client_fault::refused, e.fault) << e.message;
}

}  // namespace

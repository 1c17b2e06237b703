// Every request against the library itself, over loopback.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "dova3s/dova3s.h"
#include "fixture.h"
#include "fresh_state.h"
#include "live_server.h"

namespace {

// The multiplier spreads neighbouring indexes over the byte values, so bytes from a wrong offset
// are unlikely to match: index 0 gives 00, index 1 gives 2654435761 >> 13 = 324027, whose low byte
// is bb.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// Runs each test twice, once per byte order, with one live server and one connected client per
// test.
class Requests : public ::testing::TestWithParam<bool> {
 protected:
  // The tree is written before the server is given its root, and the client connects last, once
  // the server is known to be up.
  void SetUp() override {
    t_.file("Movies/Film.mkv", video_);
    t_.file("Movies/Film.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    t_.file("Movies/Song.mp3", "song");
    t_.file("Movies/2019/Clip.mp4", "clip");
    t_.file("Movies/Empty.mkv", "");
    server_ = std::make_unique<LiveServer>(std::vector<std::string>{t_ / "Movies"});
    ASSERT_TRUE(server_->ok()) << server_->error();
    client_options o;
    o.little = GetParam();
    o.read_ms = 5000;
    client_err e = c_.connect("127.0.0.1", server_->port(), o);
    ASSERT_TRUE(e.ok()) << e.message;
  }

  // Fetches a record as the server lists it, so that its own json goes along into the open. A name
  // not listed marks the test failed but returns an empty record, and the caller runs on.
  file_record named(const std::string& folder, const std::string& name) {
    std::vector<file_record> recs;
    client_err e = c_.open_folder(folder, &recs);
    EXPECT_TRUE(e.ok()) << e.message;
    for (const file_record& r : recs)
      if (r.name == name) return r;
    ADD_FAILURE() << name << " not listed";
    return {};
  }

  // Members are destroyed in reverse order: the connection goes first, then the server, then the
  // tree it serves.
  FreshState fresh_;
  TempDir t_;
  // The 123 bytes above 3 MiB make the last block of a 1 MiB walk a short one.
  const std::string video_ = pattern(3 * 1024 * 1024 + 123);
  std::unique_ptr<LiveServer> server_;
  client_conn c_;
};

}  // namespace

// The parameter is client_options.little, and the suffix in the test name tells which order
// failed.
INSTANTIATE_TEST_SUITE_P(ByteOrder, Requests, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "little" : "big"; });

TEST_P(Requests, ListingsGiveTheServersDocumentsAndTheirRecords) {
  handshake_info hi;
  client_err e = c_.handshake(&hi);
  ASSERT_TRUE(e.ok()) << e.message;
  // Client and server share this process, so the text received can be compared with the library's
  // own string.
  EXPECT_EQ(std::string(dova3s_handshake_json()), hi.json);
  EXPECT_EQ(3, hi.version);

  std::vector<folder_record> roots;
  std::string doc;
  ASSERT_TRUE(c_.folders(&roots, &doc).ok());
  ASSERT_EQ(1u, roots.size());
  EXPECT_EQ("Movies", roots[0].full_name);
  EXPECT_TRUE(roots[0].has_sub);
  EXPECT_EQ(R"([{"Name":"Movies","FullName":"Movies","HasSubFolder":true}])", doc);

  std::vector<file_record> files;
  ASSERT_TRUE(c_.open_folder("Movies", &files, &doc).ok());
  // The comma goes in front of a record once joined is longer than its opening bracket, so the
  // first record gets none.
  std::string joined = "[";
  for (const file_record& f : files) joined += (joined.size() > 1 ? "," : "") + f.json;
  EXPECT_EQ(doc, joined + "]");  // the records, cut from the document, are the document
  EXPECT_EQ(4u, files.size());

  std::vector<folder_record> subs;
  ASSERT_TRUE(c_.sub_folders("Movies", &subs).ok());
  ASSERT_EQ(1u, subs.size());
  EXPECT_EQ("Movies/2019", subs[0].full_name);

  ASSERT_TRUE(c_.files(&files).ok());
  EXPECT_EQ(4u, files.size());

  // Names that resolve to nothing answer an empty listing, not a fault.
  ASSERT_TRUE(c_.open_folder("Nowhere", &files).ok());
  EXPECT_TRUE(files.empty());
  ASSERT_TRUE(c_.open_folder("", &files, &doc).ok());
  EXPECT_TRUE(files.empty());
  // An empty name is answered with a document that has folder keys in it, yet no file records come
  // out of it.
  EXPECT_NE(std::string::npos, doc.find("\"HasSubFolder\""));
}

TEST_P(Requests, OpenSizeAndReadsGiveTheFilesBytes) {
  file_record film = named("Movies", "Film.mkv");
  uint64_t size = 0;
  client_err e = c_.open_file(film, &size);
  ASSERT_TRUE(e.ok()) << e.message;
  EXPECT_EQ(video_.size(), size);
  EXPECT_EQ(size, c_.open_size());

  std::string got(video_.size(), '\0');
  const uint32_t block = 1 << 20;
  // The steps start at 0, 1, 2 and 3 MiB; the last asks for the remaining 123 bytes.
  for (uint64_t pos = 0; pos < size; pos += block) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, size - pos));
    ASSERT_TRUE(c_.seek_read(pos, &got[pos], n).ok());
  }
  EXPECT_TRUE(got == video_);

  // Read continues where the last SeekRead stopped; past the end come zeros.
  char tail[8];
  // Reading the last four bytes leaves the position at the end of the file, so the eight bytes of
  // the next read all lie past it.
  ASSERT_TRUE(c_.seek_read(size - 4, tail, 4).ok());
  ASSERT_TRUE(c_.read(tail, 8).ok());
  EXPECT_EQ(std::string(8, '\0'), std::string(tail, 8));

  // FullName alone opens the file too.
  file_record bare;
  bare.full_name = "Movies/Song.mp3";
  // Opening another file on the same connection replaces the first, and its read starts at byte 0
  // without a seek.
  ASSERT_TRUE(c_.open_file(bare, &size).ok());
  EXPECT_EQ(4u, size);
  ASSERT_TRUE(c_.read(tail, 4).ok());
  EXPECT_EQ("song", std::string(tail, 4));
}

TEST_P(Requests, PipelinedSeekReadsArriveInTheOrderAsked) {
  uint64_t size = 0;
  ASSERT_TRUE(c_.open_file(named("Movies", "Film.mkv"), &size).ok());
  // The offsets go back and forth on purpose: replies sorted by place in the file would fail the
  // comparison below.
  const uint64_t at[] = {2 << 20, 17, 1 << 20};
  for (uint64_t pos : at) ASSERT_TRUE(c_.send_seek_read(pos, 4096).ok());
  EXPECT_EQ(3, c_.pending_blocks());
  // Nothing else may go out while blocks are pending; the connection stays.
  uint64_t n = 0;
  // These calls are refused without harm to the three blocks under way, which are still received
  // intact afterwards.
  EXPECT_FALSE(c_.size(&n).ok());
  char b[4096];
  EXPECT_FALSE(c_.read(b, sizeof b).ok());
  for (uint64_t pos : at) {
    ASSERT_TRUE(c_.recv_block(b, sizeof b).ok());
    EXPECT_EQ(video_.substr(pos, sizeof b), std::string(b, sizeof b)) << pos;
  }
  EXPECT_EQ(0, c_.pending_blocks());
  // With nothing pending, recv_block must return an error and leave the connection usable, as the
  // size request after it proves.
  EXPECT_FALSE(c_.recv_block(b, sizeof b).ok());
  ASSERT_TRUE(c_.size(&n).ok());
  EXPECT_EQ(video_.size(), n);
}

TEST_P(Requests, AFileTheServerCannotOpenShowsAsSizeZero) {
  file_record gone;
  gone.full_name = "Movies/Missing.mkv";
  // Starts at a value no answer here gives, so the zero below must have been written by open_file.
  uint64_t size = 99;
  ASSERT_TRUE(c_.open_file(gone, &size).ok());
  EXPECT_EQ(0u, size);
  // The connection goes on.
  ASSERT_TRUE(c_.open_file(named("Movies", "Empty.mkv"), &size).ok());
  EXPECT_EQ(0u, size);
}

TEST_P(Requests, ACountAboveMaxReadIsRefusedBeforeItCostsTheConnection) {
  uint64_t size = 0;
  ASSERT_TRUE(c_.open_file(named("Movies", "Film.mkv"), &size).ok());
  // One byte above 4 MiB, which is the limit here since SetUp leaves max_read alone; exactly 4 MiB
  // is accepted further down.
  std::vector<char> buf((4u << 20) + 1);
  client_err e = c_.seek_read(0, buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_EQ(client_fault::too_large, e.fault);
  EXPECT_NE(std::string::npos, e.message.find("max_read")) << e.message;
  ASSERT_TRUE(c_.connected());
  EXPECT_TRUE(c_.seek_read(0, buf.data(), 4u << 20).ok());
  EXPECT_EQ(0, memcmp(buf.data(), video_.data(), video_.size()));
  // The file fills 3145851 of the 4194304 bytes asked for and the other 1048453 must be zeros. The
  // -1 leaves out the extra byte of buf, which the accepted read does not cover.
  EXPECT_EQ(std::string(buf.size() - 1 - video_.size(), '\0'),
            std::string(buf.data() + video_.size(), buf.size() - 1 - video_.size()));
}

TEST_P(Requests, SubtitlesComeDecoded) {
  std::vector<subtitle_file> subs;
  client_err e = c_.subtitles(named("Movies", "Film.mkv"), &subs);
  ASSERT_TRUE(e.ok()) << e.message;
  ASSERT_EQ(1u, subs.size());
  EXPECT_EQ("Film.en.srt", subs[0].name);
  // The data must equal the file on disk, so the Base64 of the wire is gone by the time the caller
  // sees it.
  EXPECT_EQ(read_all(t_ / "Movies/Film.en.srt"), subs[0].data);
}

using ClientConcurrency = FreshTest;

// One connection per thread, as a mount holds one per open file: the core
// keeps no state between connections, so they never meet.
TEST_F(ClientConcurrency, ConnectionsOnSeveralThreadsEachReadTheirOwnBytes) {
  TempDir t;
  std::vector<std::string> data;
  // The contents start with the same pattern, so length and last digit tell them apart: f0 has
  // 300001 bytes ending in 0, f5 has 339596 ending in 5.
  for (int i = 0; i < 6; ++i) data.push_back(pattern(300000 + 7919 * i) + std::to_string(i));
  for (int i = 0; i < 6; ++i) t.file("M/f" + std::to_string(i), data[i]);
  LiveServer srv({t / "M"});
  ASSERT_TRUE(srv.ok()) << srv.error();
  // Sized before the threads start: each thread writes just its own element and nothing is
  // reallocated, so no lock is needed.
  std::vector<std::string> got(data.size());
  std::vector<std::string> errors(data.size());
  std::vector<std::thread> th;
  for (size_t i = 0; i < data.size(); ++i) {
    // i is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    th.emplace_back([&, i] {
      client_conn c;
      client_err e = c.connect("127.0.0.1", srv.port());
      file_record r;
      r.full_name = "M/f" + std::to_string(i);
      uint64_t size = 0;
      if (e.ok()) e = c.open_file(r, &size);
      // After a failed connect size is still 0, so the buffer is empty, the loop does not run and
      // the error text is what gets reported.
      std::string buf(size, '\0');
      for (uint64_t pos = 0; e.ok() && pos < size; pos += 65536) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(65536, size - pos));
        e = c.seek_read(pos, &buf[pos], n);
      }
      errors[i] = e.message;
      got[i] = std::move(buf);
    });
  }
  // The results may be read only after the joins, which also order the threads' writes before the
  // checks.
  for (std::thread& x : th) x.join();
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ("", errors[i]) << i;
    EXPECT_TRUE(got[i] == data[i]) << i;
  }
}

// A player's whole conversation with a running server over loopback TCP.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <string>

#include "dova3s/dova3s.h"
#include "fixture.h"
#include "fresh_state.h"
#include "json_check.h"
#include "sbuf.h"
#include "wire_client.h"

namespace {

// The text is copied into the returned string before b goes out of scope, so the result does not
// depend on the buffer.
std::string b64(const std::string& s) {
  sbuf_owner b;
  base64_put(b.get(), reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return sb_text(b.get());
}

// The record named `name` in a listing, as compact JSON text.
std::string record_named(const std::string& listing, const char* name) {
  // Stays empty when no record matches, so a missing file shows up as a failed comparison in the
  // caller. If a name occurred twice, the last match would win, since the loop does not stop at
  // the first.
  std::string out;
  yyjson_doc* doc = yyjson_read(listing.data(), listing.size(), 0);
  yyjson_val* arr = yyjson_doc_get_root(doc);
  size_t i, n;
  yyjson_val* rec;
  yyjson_arr_foreach(arr, i, n, rec) {
    const char* nm = yyjson_get_str(yyjson_obj_get(rec, "Name"));
    if (nm == nullptr || std::string(nm) != name) continue;
    size_t len;
    char* text = yyjson_val_write(rec, 0, &len);
    out.assign(text, len);
    // yyjson allocates the written text separately from the document, so it is released here and
    // the document after the loop, once no rec points into it.
    free(text);
  }
  yyjson_doc_free(doc);
  return out;
}

// Sends the action, then arg if there is one, then waits for a length-prefixed reply. Any step
// that fails gives "(none)", which equals no expected JSON, so the caller's comparison reports the
// failure.
std::string ask(WireClient& c, int32_t action, const std::string* arg = nullptr) {
  std::string reply;
  if (!c.action(action) || (arg && !c.str(*arg)) || !c.read_str(&reply)) return "(none)";
  EXPECT_TRUE(parses_as_json(reply)) << reply.substr(0, 200);
  return reply;
}

class Conversation : public FreshTest {};

}  // namespace

// One server run serves two connections in turn, one per byte order, and both must give the same
// JSON and file bytes.
TEST_F(Conversation, BrowseOpenReadToTheEndAndFetchSubtitlesInBothByteOrders) {
  TempDir t;
  std::string video;
  for (int i = 0; i < 150000; ++i) video.push_back(static_cast<char>((i * 7919) >> 3));
  t.file("Movies/Film.mkv", video);
  t.file("Movies/Film.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  t.file("Movies/Film.srt", "");
  t.file("Movies/Other.srt", "other");
  t.file("Movies/Song.mp3", "song");
  t.dir("Movies/2019");
  std::string movies = t / "Movies";
  const char* roots[] = {movies.c_str()};
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, roots, 1)) << dova3s_last_error();
  int port = dova3s_port();
  ASSERT_GT(port, 0);

  // The expected subtitle reply, built from the files on disk in the order dir_entries gives.
  // Other.srt is left out because it does not belong to Film.mkv, while the empty Film.srt still
  // gets an entry.
  std::string subs = "[";
  for (const std::string& n : dir_entries(movies)) {
    if (n != "Film.en.srt" && n != "Film.srt") continue;
    if (subs.size() > 1) subs += ",";
    subs += "{\"Name\":\"" + n + "\",\"Base64\":\"" + b64(read_all(movies + "/" + n)) + "\"}";
  }
  subs += "]";
  const std::string handshake = dova3s_handshake_json();

  for (bool little : {false, true}) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    WireClient c = WireClient::connect_tcp(port, little);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(handshake, c.handshake());
    EXPECT_EQ(R"([{"Name":"Movies","FullName":"Movies","HasSubFolder":true}])", ask(c, 5));

    const std::string id = "Movies";
    std::string listing = ask(c, 6, &id);
    std::string record = record_named(listing, "Film.mkv");
    ASSERT_EQ(R"({"Name":"Film.mkv","ContentType":"video","FileType":".mkv","Folder":"Movies",)"
              R"("FullName":"Movies/Film.mkv"})",
              record);

    // Size and Read carry no file name: they act on the file this connection opened last, so
    // OpenFile has to come first.
    ASSERT_TRUE(c.action(ACT_OPENFILE));  // OpenFile: no reply
    ASSERT_TRUE(c.str(record));
    ASSERT_TRUE(c.action(ACT_SIZE));
    uint64_t size = 0;
    ASSERT_TRUE(c.read_u64(&size));
    ASSERT_EQ(video.size(), size);

    // Reads of a fixed count to the end: the last one is padded with zeros.
    const uint32_t count = 65536;
    std::string got;
    // With 150000 bytes the loop runs three times: two reads give 131072, and the third holds the
    // remaining 18928 bytes and 46608 zeros. The size assertion on each block guarantees progress.
    while (got.size() < size) {
      ASSERT_TRUE(c.action(ACT_READ));
      ASSERT_TRUE(c.u32(count));
      std::string block = c.read_bytes(count);
      ASSERT_EQ(count, block.size());
      got += block;
    }
    EXPECT_EQ(video, got.substr(0, size));
    EXPECT_EQ(std::string(got.size() - size, '\0'), got.substr(size));

    EXPECT_EQ(subs, ask(c, 8, &record));
    ASSERT_TRUE(c.action(ACT_END));  // End: the server closes its side
    EXPECT_TRUE(c.closed_by_peer());
  }
  dova3s_stop();
  EXPECT_EQ(0, dova3s_is_running());
}

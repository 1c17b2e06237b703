// What the prober found, in the MediaServer's DIDL-Lite: a video's and a
// song's length, picture size, rates and channels, their poster, and the
// DLNA profile where it is a plain one; and the profiles as a table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client.h"
#include "fixture.h"
#include "fresh_state.h"
#include "live_server.h"
#include "web/backend.h"
#include "web/dlna/content_directory.h"
#include "web/dlna/media_profile.h"
#include "web/probe/prober.h"

namespace {

// Plain, case-sensitive substring search. An empty part is found in any string, so a check with an
// empty text proves nothing.
bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Each row gives probe JSON as the prober would report it and the profile expected from it. An
// empty profile means that none is claimed: the last rows differ from the accepted MP4 rows in
// container, picture size or codec, and text that is no JSON must give none either.
TEST(DlnaDetails, ProfilesAndDurationsAsTvsReadThem) {
  struct {
    const char* probe;
    const char* profile;
  } cases[] = {
      {R"({"container":"mp3","audio":{"codec":"mp3","channels":2,"sample_rate":44100}})", "MP3"},
      {R"({"container":"image2","video":{"codec":"mjpeg","width":640,"height":480}})", "JPEG_SM"},
      {R"({"container":"image2","video":{"codec":"mjpeg","width":4000,"height":3000}})",
       "JPEG_LRG"},
      {R"({"container":"mov,mp4,m4a,3gp,3g2,mj2","bit_rate":700000,"video":{"codec":"h264",)"
       R"("profile":"Constrained Baseline","level":12,"width":320,"height":180,"fps":25},)"
       R"("audio":{"codec":"aac"}})",
       "AVC_MP4_BL_CIF30_AAC_940"},
      {R"({"container":"mov,mp4,m4a,3gp,3g2,mj2","video":{"codec":"h264","profile":"High",)"
       R"("level":41,"width":1920,"height":1080},"audio":{"codec":"aac"}})",
       "AVC_MP4_HP_HD_AAC"},
      {R"({"container":"mov,mp4,m4a,3gp,3g2,mj2","video":{"codec":"h264","profile":"Main",)"
       R"("width":720,"height":576},"audio":{"codec":"aac"}})",
       "AVC_MP4_MP_SD_AAC_MULT5"},
      // Not plain: H.264 in Matroska, 4K, AC-3 audio, HEVC.
      {R"({"container":"matroska,webm","video":{"codec":"h264","profile":"High","width":1920,)"
       R"("height":1080},"audio":{"codec":"aac"}})",
       ""},
      {R"({"container":"mov,mp4,m4a,3gp,3g2,mj2","video":{"codec":"h264","profile":"High",)"
       R"("level":51,"width":3840,"height":2160},"audio":{"codec":"aac"}})",
       ""},
      {R"({"container":"mov,mp4,m4a,3gp,3g2,mj2","video":{"codec":"h264","profile":"High",)"
       R"("width":1280,"height":720},"audio":{"codec":"ac3"}})",
       ""},
      {R"({"container":"mov,mp4,m4a,3gp,3g2,mj2","video":{"codec":"hevc","width":1280,)"
       R"("height":720},"audio":{"codec":"aac"}})",
       ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    // The row's JSON is printed with a failure, since the profile alone would not tell which row
    // it was.
    SCOPED_TRACE(c.probe);
    EXPECT_EQ(c.profile, details_from_probe(c.probe).profile);
  }
  // Seconds are rounded to three decimals, not cut: 8.0457 gives 08.046, where cutting would give
  // 08.045. 3723.5 is 3600 + 120 + 3.5, hence 1:02:03.500. A negative length stands for an unknown
  // one and gives an empty text.
  EXPECT_EQ("0:00:08.046", dlna_duration(8.0457));
  EXPECT_EQ("1:02:03.500", dlna_duration(3723.5));
  EXPECT_EQ("", dlna_duration(-1));
  // A picture's one frame is no length.
  EXPECT_GT(0, details_from_probe(R"({"duration":0.04,"container":"image2",)"
                                  R"("video":{"codec":"mjpeg","width":9,"height":9}})")
                   .duration);
}

#ifdef DOVA3S_WEB_PROBE

// Undoes one level of XML escaping. "&amp;" has to come last: "&amp;lt;" then ends as "&lt;",
// while undoing it first would make "<" of it.
std::string unescaped(std::string s) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"&lt;", "<"},
                                 {"&gt;", ">"},
                                 {"&quot;", "\""},
                                 {"&amp;", "&"}}) {
    // The search goes on behind the replacement, so the "&" made from "&amp;amp;" is not read
    // again together with the "amp;" that follows it.
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
      s.replace(at, from.size(), to);
  }
  return s;
}

TEST(DlnaDetails, TheDidlLiteCarriesWhatTheProberFound) {
  if (system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  FreshState fresh;
  TempDir t, cache;
  std::string lib = t.dir("lib");
  // The clip is made to fit one profile of the table above: baseline H.264 at 320x180 and 25
  // frames a second with AAC. The sine source has one channel, so -ac 2 is what makes the two
  // channels expected below.
  ASSERT_EQ(0, system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                       "testsrc2=size=320x180:rate=25:duration=8 -f lavfi -i "
                       "sine=frequency=440:sample_rate=48000:duration=8 -c:v libx264 -preset "
                       "ultrafast -profile:v baseline -threads 2 -pix_fmt yuv420p -c:a aac -ac 2 "
                       "-b:a 64k -shortest -movflags +faststart '" +
                       lib + "/clip.mp4'")
                          .c_str()));
  ASSERT_EQ(0, system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                       "sine=frequency=330:duration=5 -c:a libmp3lame -b:a 128k '" +
                       lib + "/song.mp3'")
                          .c_str()));
  LiveServer server({lib});
  ASSERT_TRUE(server.ok()) << server.error();
  backend back("127.0.0.1", server.port(), client_options{});
  // The cache lies in a fresh folder, so no result of an earlier run can stand in for a probe that
  // this test counts.
  probe_setup s;
  s.child = DOVA3S_WEB_PROBE;
  s.cache_dir = cache.path();
  s.server = "test";
  prober p("127.0.0.1", server.port(), client_options{}, s);
  content_directory cd(back);
  // The callback keeps a reference to p. As p is declared before cd, it is destroyed after it and
  // outlives the callback.
  cd.set_details([&](const std::vector<item_ask>& items, std::vector<item_details>* out, bool) {
    probed_details(&p, items, out, 0);
  });
  const std::string type = "urn:schemas-upnp-org:service:ContentDirectory:1";
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Body><u:Browse xmlns:u=\"" +
      type +
      "\"><ObjectID>lib</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
      "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount></u:Browse></s:Body>"
      "</s:Envelope>";
  dlna_env env{"http://192.0.2.7:8767", ""};
  // The DIDL-Lite travels as escaped text inside the SOAP reply, so one level of escaping is taken
  // off before attributes and tags are searched for.
  auto browse = [&] {
    return unescaped(cd.handle(env, "ContentDirectory", "\"" + type + "#Browse\"", body).body);
  };
  // The first Browse asks the probes and does not wait for them; the
  // details are all there once they have run.
  browse();
  std::string didl;
  // Waits up to about ten seconds, 100 rounds of 100 ms, until both lengths are there. If they
  // never come the loop just ends, and the checks below fail with the last DIDL printed.
  for (int i = 0; i < 100; ++i) {
    didl = browse();
    if (has(didl, "duration=\"0:00:05") && has(didl, "duration=\"0:00:08")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Lengths are compared only to the tenth of a second, because encoders may pad the sound a
  // little. The bitrate attribute counts bytes: 128 kbit/s are 16000 bytes a second, hence a value
  // starting with 16.
  for (const char* want :
       {"duration=\"0:00:08.0", "resolution=\"320x180\"", "nrAudioChannels=\"2\"",
        "sampleFrequency=\"48000\"", "DLNA.ORG_PN=AVC_MP4_BL_CIF30_AAC_940;DLNA.ORG_OP=01",
        "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">http://192.0.2.7:8767/thumb/lib/"
        "clip.mp4?w=160</upnp:albumArtURI>",
        "duration=\"0:00:05.0", "DLNA.ORG_PN=MP3;", "bitrate=\"16"})
    EXPECT_TRUE(has(didl, want)) << want << "\n" << didl;
  // One probe for each of the two files, however many times the loop above browsed.
  EXPECT_EQ(2u, p.started());
}

#endif  // DOVA3S_WEB_PROBE

}  // namespace

// The MediaServer's control side against the library serving a fixture tree
// on 127.0.0.1, through the gateway's own backend: what a TV's browsing and
// searching gets back, page by page, and the faults it is told.
#include <expat.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "fresh_state.h"
#include "live_server.h"
#include "web/backend.h"
#include "web/dlna/content_directory.h"
#include "web/dlna/xml.h"
#include "web/subtitle_rank.h"
#include "web/url_id.h"

namespace {

// ---- a small tree of what came back ----

struct element {
  std::string name;  // local name
  std::map<std::string, std::string> attrs;
  std::string text;
  std::vector<element> kids;

  const element* child(const std::string& n) const {
    for (const element& k : kids)
      if (k.name == n) return &k;
    return nullptr;
  }
  std::string child_text(const std::string& n) const {
    const element* k = child(n);
    return k != nullptr ? k->text : "<none>";
  }
  std::vector<const element*> all(const std::string& n) const {
    std::vector<const element*> out;
    for (const element& k : kids)
      if (k.name == n) out.push_back(&k);
    return out;
  }
};

// Expat joins a namespace URI and a name with the separator given to XML_ParserCreateNS, here a
// bar: "urn:x|res" becomes "res". A name in no namespace has no bar and is returned whole.
std::string local(const char* n) {
  std::string s(n);
  size_t bar = s.rfind('|');
  return bar == std::string::npos ? s : s.substr(bar + 1);
}

// The document, or an element named "<error>".
element parse_xml(const std::string& doc) {
  // open is the path from root to the element being read: a start tag pushes, an end tag pops, and
  // text goes to the last entry. The pointers reach into kids vectors, yet stay good, because a
  // vector grows only while its owner is the last entry, when none of its own elements is open.
  struct state {
    element root;
    std::vector<element*> open;
  } st;
  st.root.name = "#doc";
  st.open.push_back(&st.root);
  XML_Parser p = XML_ParserCreateNS("UTF-8", '|');
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* n, const XML_Char** at) {
        state* s = static_cast<state*>(u);
        element e;
        e.name = local(n);
        for (int i = 0; at[i] != nullptr; i += 2) e.attrs[local(at[i])] = at[i + 1];
        s->open.back()->kids.push_back(std::move(e));
        s->open.push_back(&s->open.back()->kids.back());
      },
      [](void* u, const XML_Char*) { static_cast<state*>(u)->open.pop_back(); });
  // Expat may hand over one run of text in several pieces, so each is appended.
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* c, int n) {
    static_cast<state*>(u)->open.back()->text.append(c, static_cast<size_t>(n));
  });
  bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  if (!ok || st.root.kids.size() != 1) return element{"<error>", {}, doc, {}};
  return std::move(st.root.kids[0]);
}

// ---- the answers ----

struct answer {
  int status = 0;
  int upnp_error = 0;                      // a fault's errorCode
  std::map<std::string, std::string> out;  // the response's arguments
  std::vector<element> objects;            // Result's containers and items
};

// A fault fills upnp_error and errorDescription and leaves objects empty; a success copies each
// response argument into out by its local name. upnp_error stays 0 when the fault has no UPnPError
// detail, so a malformed fault shows as a wrong code in the tests.
answer read_answer(const control_reply& r) {
  answer a;
  a.status = r.status;
  element env = parse_xml(r.body);
  EXPECT_EQ("Envelope", env.name) << r.body;
  const element* body = env.child("Body");
  if (body == nullptr || body->kids.size() != 1) {
    ADD_FAILURE() << "no body: " << r.body;
    return a;
  }
  const element& resp = body->kids[0];
  if (resp.name == "Fault") {
    const element* d = resp.child("detail");
    const element* e = d != nullptr ? d->child("UPnPError") : nullptr;
    if (e != nullptr) a.upnp_error = atoi(e->child_text("errorCode").c_str());
    if (e != nullptr) a.out["errorDescription"] = e->child_text("errorDescription");
    return a;
  }
  for (const element& k : resp.kids) a.out[k.name] = k.text;
  // Result is itself an XML document, escaped as text within the reply: the first parse undoes
  // that layer and this one reads the objects. The prefix is checked because the registrar's
  // IsAuthorized also answers with a Result, which is a plain 1.
  if (a.out.count("Result") != 0 && a.out["Result"].compare(0, 5, "<DIDL") == 0) {
    element didl = parse_xml(a.out["Result"]);
    EXPECT_EQ("DIDL-Lite", didl.name) << a.out["Result"].substr(0, 300);
    a.objects = didl.kids;
  }
  return a;
}

std::string call_body(const std::string& type, const std::string& action,
                      const std::vector<std::pair<std::string, std::string>>& args) {
  std::string s =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"" + type + "\">";
  for (const auto& a : args) s += "<" + a.first + ">" + xml_escape(a.second) + "</" + a.first + ">";
  return s + "</u:" + action + "></s:Body></s:Envelope>";
}

const std::string kCds = "urn:schemas-upnp-org:service:ContentDirectory:1";
const char kBase[] = "http://192.0.2.7:8767";

std::vector<std::string> ids_of(const answer& a) {
  std::vector<std::string> out;
  for (const element& o : a.objects) out.push_back(o.attrs.at("id"));
  return out;
}

// The pointer leads into a.objects, so the answer must be a variable that outlives it. Of several
// equal titles the first is found.
const element* find_title(const answer& a, const std::string& title) {
  for (const element& o : a.objects)
    if (o.child_text("title") == title) return &o;
  return nullptr;
}

// The identifier a media URL names, "" when it is no media URL of the base.
std::string media_id(const std::string& url) {
  std::string head = std::string(kBase) + "/media/";
  if (url.compare(0, head.size(), head) != 0) return "";
  std::string id, why;
  return id_from_path(url.substr(head.size()), &id, &why) ? id : "";
}

constexpr int kBig = 2000;
const std::string kAmp = "a&b <c> \"d\" 'e' \xc3\xa9t\xc3\xa9 \xe6\x98\xa0.mp4";
// 251 letters and 4 bytes of ending make 255, the longest file name that common Linux file systems
// take.
const std::string kLong = std::string(251, 'x') + ".mkv";
std::string long_utf8() {
  std::string s;
  for (int i = 0; i < 125; ++i) s += "\xc3\xa9";
  return s + "x.mp3";  // 255 bytes
}

class Dlna : public ::testing::Test {
 protected:
  // Builds two roots, the folder lib and the single file song.mp3. The tests count on this exact
  // set: lib lists 10 objects and the audio files number kBig + 3, so a media file added here
  // changes what several tests expect.
  void SetUp() override {
    t_.file("lib/Film.mkv", "film-bytes");
    t_.file("lib/Film.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
    t_.file("lib/Film.en.srt", "en");
    t_.file("lib/Alone.mp4", "alone");
    t_.file("lib/Alone.fr.srt", "fr");
    t_.file("lib/Film 2.avi", "two");  // holds Film's stem, but only that
    t_.file("lib/COVER.JPG", "jpeg");
    t_.file("lib/notes.txt", "not media");
    t_.file("lib/" + kAmp, "amp");
    t_.file("lib/" + kLong, "long");
    t_.file("lib/" + long_utf8(), "utf8");
    t_.file("lib/Music/Song.flac", "flac!");
    t_.file("lib/Music/Deep/Film Clip.webm", "clip");
    t_.dir("lib/Empty");
    for (int i = 0; i < kBig; ++i) {
      char n[32];
      // 7919 shares no factor with 2000, so i reaches each name exactly once: 0, 1 and 2 give
      // t0000, t1919 and t1838. Sizes run from 0 to 12 bytes with i % 13, so empty files occur and
      // a size paired with the wrong name tends to show.
      snprintf(n, sizeof n, "Big/t%04d.mp3", (i * 7919) % kBig);  // not in name order on disk
      t_.file("lib/" + std::string(n), std::string(static_cast<size_t>(i % 13), 'z'));
    }
    single_ = t_.file("one/song.mp3", "just one song");
    // A listing of 2,000 names is longer than the default reply.
    ASSERT_EQ(0, dova3s_config("max_string", "1048576"));
    server_ = std::make_unique<LiveServer>(std::vector<std::string>{t_ / "lib", single_});
    ASSERT_TRUE(server_->ok()) << server_->error();
    back_ = std::make_unique<backend>("127.0.0.1", server_->port(), client_options{});
    cd_ = std::make_unique<content_directory>(*back_);
  }

  // Hands one SOAP call straight to content_directory, with no HTTP between. The action header is
  // put in quotes, as SOAP clients send it; some tests below pass it bare, and both forms have to
  // work.
  answer call(const std::string& action,
              const std::vector<std::pair<std::string, std::string>>& args,
              const std::string& service = "ContentDirectory", const std::string& type = kCds) {
    std::string body = call_body(type, action, args);
    return read_answer(cd_->handle(env_, service, "\"" + type + "#" + action + "\"", body));
  }
  // A count of 0 asks for everything from start on, as UPnP has it.
  answer browse(const std::string& id, const std::string& flag = "BrowseDirectChildren",
                uint32_t start = 0, uint32_t count = 0, const std::string& sort = "") {
    return call("Browse", {{"ObjectID", id},
                           {"BrowseFlag", flag},
                           {"Filter", "*"},
                           {"StartingIndex", std::to_string(start)},
                           {"RequestedCount", std::to_string(count)},
                           {"SortCriteria", sort}});
  }
  // Pages as browse does. The sort criteria sent here do not reorder the matches, as
  // SearchTheSubtree shows.
  answer search(const std::string& id, const std::string& crit, uint32_t start = 0,
                uint32_t count = 0) {
    return call("Search", {{"ContainerID", id},
                           {"SearchCriteria", crit},
                           {"Filter", "*"},
                           {"StartingIndex", std::to_string(start)},
                           {"RequestedCount", std::to_string(count)},
                           {"SortCriteria", "+dc:title"}});
  }

  FreshState fresh_;
  // Members are destroyed from last to first: cd_ goes before the backend it was built on, that
  // before the server, and the folder tree outlives all three.
  TempDir t_;
  std::string single_;
  std::unique_ptr<LiveServer> server_;
  std::unique_ptr<backend> back_;
  std::unique_ptr<content_directory> cd_;
  dlna_env env_{kBase, ""};
};

TEST_F(Dlna, RootAndItsChildren) {
  answer m = browse("0", "BrowseMetadata");
  ASSERT_EQ(200, m.status);
  ASSERT_EQ(1u, m.objects.size());
  const element& root = m.objects[0];
  EXPECT_EQ("container", root.name);
  EXPECT_EQ("0", root.attrs.at("id"));
  EXPECT_EQ("-1", root.attrs.at("parentID"));
  EXPECT_EQ("2", root.attrs.at("childCount"));
  EXPECT_EQ("1", m.out["NumberReturned"]);
  EXPECT_EQ("1", m.out["TotalMatches"]);

  answer c = browse("0");
  ASSERT_EQ(200, c.status);
  ASSERT_EQ(2u, c.objects.size());
  // The folder root a container, the single-file root an item, both under 0.
  EXPECT_EQ("container", c.objects[0].name);
  EXPECT_EQ("lib", c.objects[0].attrs.at("id"));
  EXPECT_EQ("object.container.storageFolder", c.objects[0].child_text("class"));
  const element& song = c.objects[1];
  EXPECT_EQ("item", song.name);
  // A single-file root is named by its file alone, so neither its id nor its URL has a folder
  // part.
  EXPECT_EQ("song.mp3", song.attrs.at("id"));
  EXPECT_EQ("0", song.attrs.at("parentID"));
  EXPECT_EQ("1", song.attrs.at("restricted"));
  EXPECT_EQ("object.item.audioItem.musicTrack", song.child_text("class"));
  const element* res = song.child("res");
  ASSERT_NE(nullptr, res);
  EXPECT_EQ(
      "http-get:*:audio/mpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
      "DLNA.ORG_FLAGS=01700000000000000000000000000000",
      res->attrs.at("protocolInfo"));
  EXPECT_EQ("13", res->attrs.at("size"));
  EXPECT_EQ(std::string(kBase) + "/media/song.mp3", res->text);
  // For the root container, UpdateID is the system-wide counter, so the two calls must agree while
  // nothing changes.
  EXPECT_EQ(c.out["UpdateID"], call("GetSystemUpdateID", {}).out["Id"]);
}

TEST_F(Dlna, PagesOfABigFolderAddUpToTheWholeInTitleOrder) {
  answer whole = browse("lib/Big");
  ASSERT_EQ(200, whole.status) << whole.out["errorDescription"];
  std::vector<std::string> all = ids_of(whole);
  ASSERT_EQ(static_cast<size_t>(kBig), all.size());
  EXPECT_EQ(std::to_string(kBig), whole.out["TotalMatches"]);
  // The names are zero-padded to four digits under one prefix, so the byte order of the ids is
  // also title order.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(static_cast<size_t>(kBig), std::set<std::string>(all.begin(), all.end()).size());

  // Clients send criteria of their own; the order stays the same.
  const char* sorts[] = {"", "-dc:title", "+upnp:class,-dc:date"};
  std::vector<std::string> paged;
  // 20 pages of 100, with the criteria changing from page to page; joined, they must equal the
  // listing fetched in one go.
  for (int p = 0; p * 100 < kBig; ++p) {
    answer a = browse("lib/Big", "BrowseDirectChildren", static_cast<uint32_t>(p * 100), 100,
                      sorts[p % 3]);
    ASSERT_EQ(200, a.status);
    EXPECT_EQ("100", a.out["NumberReturned"]);
    EXPECT_EQ(std::to_string(kBig), a.out["TotalMatches"]);
    for (const element& o : a.objects) {
      // Each item's size is its file's, whether asked now or remembered.
      const element* res = o.child("res");
      ASSERT_NE(nullptr, res);
      struct stat st;
      // The id doubles as a path below the temporary folder because the root lib lies directly in
      // it.
      ASSERT_EQ(0, stat((t_ / o.attrs.at("id")).c_str(), &st));
      EXPECT_EQ(std::to_string(st.st_size), res->attrs.at("size"));
      EXPECT_EQ("lib/Big", o.attrs.at("parentID"));
    }
    std::vector<std::string> ids = ids_of(a);
    paged.insert(paged.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(all, paged);

  // Past the end: nothing, and still the whole count.
  for (uint32_t start : {2000u, 2001u, 4000000000u}) {
    answer a = browse("lib/Big", "BrowseDirectChildren", start, 100);
    EXPECT_EQ("0", a.out["NumberReturned"]) << start;
    EXPECT_EQ(std::to_string(kBig), a.out["TotalMatches"]) << start;
    EXPECT_TRUE(a.objects.empty());
  }
  answer tail = browse("lib/Big", "BrowseDirectChildren", 1950, 100);
  EXPECT_EQ("50", tail.out["NumberReturned"]);
}

TEST_F(Dlna, TvsBrowsingAtOnceEachGetTheWholeFolder) {
  // Several request threads page the same folder and search it together:
  // the kept listing and the remembered sizes are shared between them.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> tvs;
  for (size_t t = 0; t < got.size(); ++t)
    tvs.emplace_back([&, t] {
      for (uint32_t s = 0; s < kBig; s += 250) {
        // Even threads browse and odd ones search. Big has no subfolders, so a search for * must
        // give the same ids in the same order as browsing.
        answer a = t % 2 == 0 ? browse("lib/Big", "BrowseDirectChildren", s, 250)
                              : search("lib/Big", "*", s, 250);
        for (const std::string& id : ids_of(a)) got[t].push_back(id);
      }
    });
  for (std::thread& t : tvs) t.join();
  std::vector<std::string> whole = ids_of(browse("lib/Big"));
  ASSERT_EQ(static_cast<size_t>(kBig), whole.size());
  for (const auto& g : got) EXPECT_EQ(whole, g);
}

TEST_F(Dlna, FoldersItemsSubtitlesAndCover) {
  answer a = browse("lib");
  ASSERT_EQ(200, a.status);
  std::vector<std::string> titles;
  for (const element& o : a.objects) titles.push_back(o.child_text("title"));
  // Folders first, then items by title without case; subtitles and other
  // files are no items.
  std::vector<std::string> want = {"Big",       "Empty",      "Music",    kAmp,  "Alone.mp4",
                                   "COVER.JPG", "Film 2.avi", "Film.mkv", kLong, long_utf8()};
  // The order turns on single characters: & sorts before l, so kAmp precedes Alone.mp4; a space
  // sorts before a dot, so Film 2.avi precedes Film.mkv; and the first byte of long_utf8(), 0xc3,
  // sorts after x.
  EXPECT_EQ(want, titles);
  EXPECT_EQ(std::to_string(want.size()), a.out["TotalMatches"]);

  // The image is found in spite of its upper-case name, and is the cover of each item checked
  // below, itself included.
  const std::string art = std::string(kBase) + "/media/lib/COVER.JPG";
  // Film.srt wins over Film.en.srt because its stem is exactly the film's; Alone.mp4 takes
  // Alone.fr.srt, having no other. Film 2.avi begins with Film too, but no subtitle has its whole
  // stem, so it gets none.
  const struct {
    const char* title;
    const char* cls;
    const char* sub;  // the SRT beside it, null when none
  } kItems[] = {
      {"Film.mkv", "object.item.videoItem", "Film.srt"},
      {"Alone.mp4", "object.item.videoItem", "Alone.fr.srt"},
      {"Film 2.avi", "object.item.videoItem", nullptr},
      {"COVER.JPG", "object.item.imageItem.photo", nullptr},
  };
  for (const auto& c : kItems) {
    const element* o = find_title(a, c.title);
    ASSERT_NE(nullptr, o) << c.title;
    EXPECT_EQ(c.cls, o->child_text("class")) << c.title;
    const element* cover = o->child("albumArtURI");
    ASSERT_NE(nullptr, cover) << c.title;
    EXPECT_EQ(art, cover->text);
    EXPECT_EQ("JPEG_TN", cover->attrs.at("profileID"));
    std::vector<const element*> res = o->all("res");
    // The first res is the media itself and the second, when there is one, the subtitle. The
    // subtitle's URL must be the same in this res, in CaptionInfoEx and from caption_url, as a
    // player may read any one of them.
    ASSERT_EQ(c.sub != nullptr ? 2u : 1u, res.size()) << c.title;
    if (c.sub == nullptr) {
      EXPECT_EQ(nullptr, o->child("CaptionInfoEx")) << c.title;
      EXPECT_EQ("", cd_->caption_url(env_, std::string("lib/") + c.title));
      continue;
    }
    std::string id = std::string("lib/") + c.title;
    const std::string url = std::string(kBase) + subtitle_path(id, c.sub);
    EXPECT_EQ("http-get:*:text/srt:*", res[1]->attrs.at("protocolInfo"));
    EXPECT_EQ(url, res[1]->text);
    const element* cap = o->child("CaptionInfoEx");
    ASSERT_NE(nullptr, cap) << c.title;
    EXPECT_EQ("srt", cap->attrs.at("type"));
    EXPECT_EQ(url, cap->text);
    EXPECT_EQ(url, cd_->caption_url(env_, id));
  }

  // The folder itself carries its cover and its count.
  answer m = browse("lib", "BrowseMetadata");
  ASSERT_EQ(1u, m.objects.size());
  EXPECT_EQ("0", m.objects[0].attrs.at("parentID"));
  // childCount counts the objects a Browse lists, 10 here, not the 14 entries on disk.
  EXPECT_EQ(std::to_string(want.size()), m.objects[0].attrs.at("childCount"));
  EXPECT_EQ(art, m.objects[0].child_text("albumArtURI"));
  answer e = browse("lib/Empty");
  EXPECT_EQ(200, e.status);
  EXPECT_EQ("0", e.out["TotalMatches"]);
  EXPECT_EQ("0", browse("lib/Film.mkv").out["TotalMatches"]);  // an item has no children
}

TEST_F(Dlna, HostileAndLongNamesRoundTrip) {
  answer a = browse("lib");
  // Between them these names hold XML's special characters, spaces, bytes outside ASCII and the
  // full 255-byte length. The id must come back raw and the URL must decode to that same id, so
  // one layer of escaping too many or too few breaks a comparison.
  for (const std::string& name : {kAmp, kLong, long_utf8()}) {
    const element* o = find_title(a, name);
    ASSERT_NE(nullptr, o) << name;
    const std::string id = "lib/" + name;
    EXPECT_EQ(id, o->attrs.at("id"));
    EXPECT_EQ(id, media_id(o->child_text("res")));
    // The identifier sent back as a client got it finds the same object.
    answer m = browse(o->attrs.at("id"), "BrowseMetadata");
    ASSERT_EQ(200, m.status) << name;
    ASSERT_EQ(1u, m.objects.size());
    EXPECT_EQ(name, m.objects[0].child_text("title"));
    EXPECT_EQ("lib", m.objects[0].attrs.at("parentID"));
    EXPECT_NE("<none>", m.objects[0].child("res")->attrs.at("size"));
  }
}

TEST_F(Dlna, SearchTheSubtree) {
  // Matches come level by level, not by title over the whole subtree: a folder's own entries
  // precede what its subfolders hold. So Film Clip.webm, in Music/Deep, follows Film.mkv although
  // its title sorts earlier. The container searched is no match itself: Music gives Deep, not
  // Music. The third case shows that "and" binds tighter than "or": Alone.mp4 is a video and
  // matches only through the last term. FILM finds Film because contains ignores case.
  const struct {
    const char* container;
    const char* crit;
    std::vector<std::string> titles;  // in the order given
  } kCases[] = {
      {"lib/Music", "upnp:class derivedfrom \"object.item\"", {"Song.flac", "Film Clip.webm"}},
      {"lib",
       "(upnp:class derivedfrom \"object.item.videoItem\") and dc:title contains \"FILM\"",
       {"Film 2.avi", "Film.mkv", "Film Clip.webm"}},
      {"lib",
       "upnp:class = \"object.item.audioItem.musicTrack\" and dc:title contains \"song\" or "
       "dc:title contains \"alone\"",
       {"Alone.mp4", "Song.flac"}},
      {"lib/Music",
       "upnp:class derivedfrom \"object.container\" and @refID exists false",
       {"Deep"}},
      {"0", "dc:title = \"song.mp3\"", {"song.mp3"}},
      {"lib/Music", "*", {"Deep", "Song.flac", "Film Clip.webm"}},
      {"lib/Empty", "*", {}},
  };
  for (const auto& c : kCases) {
    answer a = search(c.container, c.crit);
    ASSERT_EQ(200, a.status) << c.crit << ": " << a.out["errorDescription"];
    std::vector<std::string> titles;
    for (const element& o : a.objects) titles.push_back(o.child_text("title"));
    EXPECT_EQ(c.titles, titles) << c.crit;
    EXPECT_EQ(std::to_string(c.titles.size()), a.out["TotalMatches"]) << c.crit;
  }
  // Paged like Browse.
  answer all = search("0", "upnp:class derivedfrom \"object.item.audioItem\"");
  // The 3 beyond Big are Song.flac, the long_utf8() file and the root song.mp3.
  ASSERT_EQ(static_cast<size_t>(kBig + 3), all.objects.size());
  std::vector<std::string> paged;
  for (uint32_t s = 0; s < kBig + 3; s += 300) {
    answer p = search("0", "upnp:class derivedfrom \"object.item.audioItem\"", s, 300);
    EXPECT_EQ(std::to_string(kBig + 3), p.out["TotalMatches"]);
    for (const std::string& id : ids_of(p)) paged.push_back(id);
  }
  EXPECT_EQ(ids_of(all), paged);
}

TEST_F(Dlna, FaultsAsUpnpNamesThem) {
  const std::string bad_xml = "<s:Envelope";
  // The codes are UPnP's: 401 an unknown action, 402 bad arguments, 701 no such object, 708 and
  // 709 search and sort criteria not accepted, 710 no such container. The status is 500 in each
  // row because SOAP 1.1 sends its faults with it. 4294967296 is 2^32, one more than a 32-bit
  // argument holds. In "a path out", the folder one does exist beside lib on disk, so the 701 is
  // not owed to a missing path.
  const struct {
    const char* what;
    std::string action;
    std::vector<std::pair<std::string, std::string>> args;
    int status, code;
  } kCases[] = {
      {"no such action", "Destroy", {{"ObjectID", "0"}}, 500, 401},
      {"no ObjectID", "Browse", {{"BrowseFlag", "BrowseMetadata"}}, 500, 402},
      {"a flag of no kind", "Browse", {{"ObjectID", "0"}, {"BrowseFlag", "All"}}, 500, 402},
      {"a count that is no number",
       "Browse",
       {{"ObjectID", "0"}, {"BrowseFlag", "BrowseDirectChildren"}, {"RequestedCount", "-1"}},
       500,
       402},
      {"a start past 32 bits",
       "Browse",
       {{"ObjectID", "0"}, {"BrowseFlag", "BrowseDirectChildren"}, {"StartingIndex", "4294967296"}},
       500,
       402},
      {"no such object",
       "Browse",
       {{"ObjectID", "lib/nope"}, {"BrowseFlag", "BrowseMetadata"}},
       500,
       701},
      {"no such root",
       "Browse",
       {{"ObjectID", "nope"}, {"BrowseFlag", "BrowseDirectChildren"}},
       500,
       701},
      {"a subtitle is no object",
       "Browse",
       {{"ObjectID", "lib/Film.srt"}, {"BrowseFlag", "BrowseMetadata"}},
       500,
       701},
      {"a path out",
       "Browse",
       {{"ObjectID", "lib/../one"}, {"BrowseFlag", "BrowseMetadata"}},
       500,
       701},
      {"an empty id", "Browse", {{"ObjectID", ""}, {"BrowseFlag", "BrowseMetadata"}}, 500, 701},
      {"sort criteria of no form",
       "Browse",
       {{"ObjectID", "0"}, {"BrowseFlag", "BrowseDirectChildren"}, {"SortCriteria", "by name!"}},
       500,
       709},
      {"search criteria of no form",
       "Search",
       {{"ContainerID", "0"}, {"SearchCriteria", "dc:title contains"}},
       500,
       708},
      {"a property not searched",
       "Search",
       {{"ContainerID", "0"}, {"SearchCriteria", "upnp:artist = \"x\""}},
       500,
       708},
      {"no such container",
       "Search",
       {{"ContainerID", "lib/nope"}, {"SearchCriteria", "*"}},
       500,
       710},
  };
  for (const auto& c : kCases) {
    answer a = call(c.action, c.args);
    EXPECT_EQ(c.status, a.status) << c.what;
    EXPECT_EQ(c.code, a.upnp_error) << c.what;
  }
  // What is no call of this action at all.
  std::string browse_body = call_body(kCds, "Browse", {{"ObjectID", "0"}});
  answer x = read_answer(cd_->handle(env_, "ContentDirectory", kCds + "#Search", browse_body));
  EXPECT_EQ(401, x.upnp_error);
  x = read_answer(cd_->handle(env_, "ContentDirectory", kCds + "#Browse", bad_xml));
  EXPECT_EQ(400, x.status);
  x = read_answer(cd_->handle(env_, "ConnectionManager", kCds + "#Browse", browse_body));
  EXPECT_EQ(401, x.upnp_error);

  // The server away: the request cannot be done, and says so.
  const int port = server_->port();
  server_.reset();
  backend away("127.0.0.1", port, client_options{});
  content_directory cd(away);
  answer gone = read_answer(cd.handle(
      env_, "ContentDirectory", kCds + "#Browse",
      call_body(kCds, "Browse", {{"ObjectID", "lib"}, {"BrowseFlag", "BrowseDirectChildren"}})));
  EXPECT_EQ(500, gone.status);
  EXPECT_EQ(720, gone.upnp_error);
}

TEST_F(Dlna, ConnectionManagerAndRegistrar) {
  const std::string cms = "urn:schemas-upnp-org:service:ConnectionManager:1";
  answer p = call("GetProtocolInfo", {}, "ConnectionManager", cms);
  ASSERT_EQ(200, p.status);
  EXPECT_EQ(cd_->protocol_info(), p.out["Source"]);
  for (const char* t : {"http-get:*:video/x-matroska:DLNA.ORG_OP=01;", "http-get:*:audio/flac:",
                        "http-get:*:image/jpeg:", "http-get:*:text/srt:*"})
    EXPECT_NE(std::string::npos, p.out["Source"].find(t)) << t;
  EXPECT_EQ(std::string::npos, p.out["Source"].find("subrip"));
  // Sink lists what a device can receive; a media server only sends, so it is empty.
  EXPECT_EQ("", p.out["Sink"]);
  EXPECT_EQ("0",
            call("GetCurrentConnectionIDs", {}, "ConnectionManager", cms).out["ConnectionIDs"]);
  answer i = call("GetCurrentConnectionInfo", {{"ConnectionID", "0"}}, "ConnectionManager", cms);
  EXPECT_EQ("Output", i.out["Direction"]);
  EXPECT_EQ("OK", i.out["Status"]);
  // 0 is the one connection id listed above, so 3 must fail, with UPnP's code for an invalid
  // connection reference.
  EXPECT_EQ(706, call("GetCurrentConnectionInfo", {{"ConnectionID", "3"}}, "ConnectionManager", cms)
                     .upnp_error);

  const std::string msr = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";
  for (const char* a : {"IsAuthorized", "IsValidated"})
    EXPECT_EQ("1", call(a, {{"DeviceID", ""}}, "X_MS_MediaReceiverRegistrar", msr).out["Result"]);
  EXPECT_EQ(200, call("RegisterDevice", {{"RegistrationReqMsg", "AAAA"}},
                      "X_MS_MediaReceiverRegistrar", msr)
                     .status);

  EXPECT_EQ("dc:title", call("GetSortCapabilities", {}).out["SortCaps"]);
  EXPECT_EQ("upnp:class,dc:title", call("GetSearchCapabilities", {}).out["SearchCaps"]);
  // The feature list is XML escaped inside the reply, so it takes a second parse; broken XML would
  // show as a wrong element name.
  element f = parse_xml(call("X_GetFeatureList", {}).out["FeatureList"]);
  EXPECT_EQ("Features", f.name);
}

TEST_F(Dlna, AChangedFolderMovesTheUpdateIdAndIsAskedAfresh) {
  // The pages of one walk come from one listing, even while it changes.
  answer kept = browse("lib/Music", "BrowseDirectChildren", 0, 1);
  ASSERT_EQ("2", kept.out["TotalMatches"]);
  content_directory fresh(*back_, 0);
  auto fresh_browse = [&] {
    return read_answer(fresh.handle(
        env_, "ContentDirectory", kCds + "#Browse",
        call_body(kCds, "Browse",
                  {{"ObjectID", "lib/Music"}, {"BrowseFlag", "BrowseDirectChildren"}})));
  };
  answer a = fresh_browse();
  ASSERT_EQ(200, a.status);
  uint32_t before = fresh.system_update_id();
  EXPECT_EQ("5", find_title(a, "Song.flac")->child("res")->attrs.at("size"));
  // The file grows and a new one comes: the listing differs.
  t_.file("lib/Music/Song.flac", "flac and more");
  t_.file("lib/Music/New.mp3", "new");
  // A page from 1 still belongs to the old listing and counts 2; one from 0 starts a new walk and
  // counts 3. The order matters: asking from 0 first would take a new listing before the old walk
  // was continued.
  EXPECT_EQ("2", browse("lib/Music", "BrowseDirectChildren", 1, 1).out["TotalMatches"]);
  EXPECT_EQ("3", browse("lib/Music", "BrowseDirectChildren", 0, 1).out["TotalMatches"]);
  answer b = fresh_browse();
  EXPECT_EQ("3", b.out["TotalMatches"]);
  EXPECT_GT(fresh.system_update_id(), before);
  EXPECT_EQ(std::to_string(fresh.system_update_id()), b.out["UpdateID"]);
  // The size goes from 5 for "flac!" to 13 for "flac and more", so a remembered size must not
  // outlive a change to the file.
  EXPECT_EQ("13", find_title(b, "Song.flac")->child("res")->attrs.at("size"));
  // The same listing again moves nothing.
  uint32_t now = fresh.system_update_id();
  fresh_browse();
  // An id that moved with each Browse would make clients drop listings that are still good.
  EXPECT_EQ(now, fresh.system_update_id());
}

}  // namespace

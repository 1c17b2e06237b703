#include "web/dlna/content_directory.h"

#include <ctype.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/listing.h"
#include "web/backend.h"
#include "web/dlna/search.h"
#include "web/dlna/xml.h"
#include "web/subtitle_rank.h"
#include "web/types.h"
#include "web/url_id.h"

namespace {

const std::string kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
const std::string kCmsType = "urn:schemas-upnp-org:service:ConnectionManager:1";
const std::string kMsrType = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";

// Sizes asked in one send: the requests of a page stay well within the
// socket buffers on both sides.
constexpr size_t kSizeBatch = 128;
// Connections one page's sizes are asked on together, and the fewest
// sizes worth a connection of their own.
constexpr size_t kSizeConns = 4;
constexpr size_t kSizeBatchMin = 16;
// Remembered sizes and listing fingerprints; past this the memory starts
// afresh rather than growing with every folder a TV ever opened.
constexpr size_t kSizeCacheMax = 50000;
constexpr size_t kListingsMax = 4096;
// Folders whose listing is kept for the pages that follow.
constexpr size_t kRecentMax = 4;

// One object of the tree as a control point sees it.
struct object {
  bool container = false;
  std::string id, parent, title;
  std::string fold;            // the title without case, which the order compares
  const char* type = nullptr;  // items: the media type
  const char* cls = "object.container.storageFolder";
  std::string json;   // items: the record OpenFile takes
  std::string art;    // the folder's cover, an identifier; empty when none
  std::string sub;    // videos: the name of the SRT served beside it
  int children = -1;  // containers: known only where the folder was listed
  int64_t size = -1;  // items: -1 while unknown
  item_details det;   // items: what the prober found, when it did in time
};

using objects = std::shared_ptr<const std::vector<object>>;

const char* item_class(const char* type) {
  if (strncmp(type, "video/", 6) == 0) return "object.item.videoItem";
  if (strncmp(type, "audio/", 6) == 0) return "object.item.audioItem.musicTrack";
  if (strncmp(type, "image/", 6) == 0) return "object.item.imageItem.photo";
  return nullptr;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool ext_is(const std::string& name, const char* ext) {
  size_t n = strlen(ext);
  return name.size() > n && lower(name.substr(name.size() - n)) == ext;
}

std::string parent_of(const std::string& id) {
  size_t slash = id.rfind('/');
  return slash == std::string::npos ? "0" : id.substr(0, slash);
}

// Title order, folders first: case folded so that "apple" and "Banana"
// sort as people expect, then bytes and identifier so the order is total
// and every page of a folder agrees with every other.
bool title_order(const object& a, const object& b) {
  if (a.container != b.container) return a.container;
  if (a.fold != b.fold) return a.fold < b.fold;
  if (a.title != b.title) return a.title < b.title;
  return a.id < b.id;
}

// The SRT among names that a TV shows with video, "" when none: the
// ranking's best, and never one that only holds the stem somewhere.
std::string caption_name(const std::string& video, const std::vector<std::string>& names) {
  // Both groups a TV may get begin with the video's stem: the rest of a
  // big folder's subtitles need no ranking.
  const std::string stem = lower(video.substr(0, video.rfind('.')));
  std::vector<std::string> srts;
  for (const std::string& n : names)
    if (ext_is(n, ".srt") && lower(n.substr(0, stem.size())) == stem) srts.push_back(n);
  if (srts.empty()) return "";
  std::vector<ranked_sub> r = rank_subtitles(video, srts);
  return r.front().match == sub_match::other ? "" : r.front().name;
}

// The objects of one listing: folders as containers, media files as items;
// subtitles go with their video and other files are left out (no TV plays
// them).
std::vector<object> objects_of(const listing& l, const std::string& parent) {
  std::vector<object> out;
  std::string art;
  std::vector<std::string> srts;
  for (const file_record& f : l.files) {
    std::string n = lower(f.name);
    if (n == "cover.jpg" || (n == "folder.jpg" && art.empty())) art = f.full_name;
    if (ext_is(f.name, ".srt")) srts.push_back(f.name);
  }
  for (const folder_record& d : l.dirs) {
    object o;
    o.container = true;
    o.id = d.full_name;
    o.parent = parent;
    o.title = d.name;
    o.fold = lower(d.name);
    out.push_back(std::move(o));
  }
  for (const file_record& f : l.files) {
    const char* type = media_type(f.name);
    const char* cls = item_class(type);
    if (cls == nullptr) continue;
    object o;
    o.id = f.full_name;
    o.parent = parent;
    o.title = f.name;
    o.fold = lower(f.name);
    o.type = type;
    o.cls = cls;
    o.json = f.json;
    o.art = art;
    if (strncmp(type, "video/", 6) == 0) o.sub = caption_name(f.name, srts);
    out.push_back(std::move(o));
  }
  std::sort(out.begin(), out.end(), title_order);
  return out;
}

std::string media_url(const dlna_env& env, const std::string& id) {
  return env.base_url + "/media/" + id_to_path(id);
}

void didl_object(const object& o, const dlna_env& env, std::string* out) {
  std::string& s = *out;
  s += o.container ? "<container" : "<item";
  s +=
      " id=\"" + xml_escape(o.id) + "\" parentID=\"" + xml_escape(o.parent) + "\" restricted=\"1\"";
  if (o.container) {
    s += " searchable=\"1\"";
    if (o.children >= 0) s += " childCount=\"" + std::to_string(o.children) + "\"";
  }
  s += "><dc:title>" + xml_escape(o.title, false) + "</dc:title><upnp:class>" + o.cls +
       "</upnp:class>";
  // An item's own poster first, else the folder's cover.
  if (o.det.poster)
    s += "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">" +
         xml_escape(env.base_url + "/thumb/" + id_to_path(o.id) + "?w=160", false) +
         "</upnp:albumArtURI>";
  else if (!o.art.empty())
    s += "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">" +
         xml_escape(media_url(env, o.art), false) + "</upnp:albumArtURI>";
  if (o.container) {
    s += "</container>";
    return;
  }
  std::string sub_url;
  if (!o.sub.empty()) {
    sub_url = xml_escape(env.base_url + subtitle_path(o.id, o.sub), false);
    s += "<sec:CaptionInfoEx sec:type=\"srt\">" + sub_url + "</sec:CaptionInfoEx>";
  }
  const item_details& d = o.det;
  s += "<res protocolInfo=\"http-get:*:" + std::string(o.type) + ":" +
       (d.profile.empty() ? "" : "DLNA.ORG_PN=" + d.profile + ";") + kDlnaFlags + "\"";
  if (o.size >= 0) s += " size=\"" + std::to_string(o.size) + "\"";
  if (d.duration >= 0) s += " duration=\"" + dlna_duration(d.duration) + "\"";
  if (d.width > 0 && d.height > 0)
    s += " resolution=\"" + std::to_string(d.width) + "x" + std::to_string(d.height) + "\"";
  // Bytes per second, as UPnP counts it.
  if (d.bit_rate > 0) s += " bitrate=\"" + std::to_string(d.bit_rate / 8) + "\"";
  if (d.channels > 0) s += " nrAudioChannels=\"" + std::to_string(d.channels) + "\"";
  if (d.sample_rate > 0) s += " sampleFrequency=\"" + std::to_string(d.sample_rate) + "\"";
  s += ">" + xml_escape(media_url(env, o.id), false) + "</res>";
  if (!sub_url.empty()) s += "<res protocolInfo=\"http-get:*:text/srt:*\">" + sub_url + "</res>";
  s += "</item>";
}

std::string didl(const std::vector<const object*>& objs, const dlna_env& env) {
  std::string s =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" xmlns:sec=\"http://www.sec.co.kr/\">";
  for (const object* o : objs) didl_object(*o, env, &s);
  return s + "</DIDL-Lite>";
}

// A ui4 argument; an absent one is def.
bool ui4_arg(const soap_call& call, const char* name, uint32_t def, uint32_t* out) {
  const std::string* v = call.arg(name);
  if (v == nullptr || v->empty()) {
    *out = def;
    return true;
  }
  if (v->size() > 10 || v->find_first_not_of("0123456789") != std::string::npos) return false;
  uint64_t n = std::stoull(*v);
  if (n > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

// SortCriteria is a comma-separated list of properties, each with an
// optional + or -: anything else is refused, though the order is always
// by title (clients send fixed criteria and show what comes).
bool sort_criteria_ok(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t comma = s.find(',', i);
    std::string p = s.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
    while (!p.empty() && p.front() == ' ') p.erase(0, 1);
    while (!p.empty() && p.back() == ' ') p.pop_back();
    if (!p.empty() && (p[0] == '+' || p[0] == '-')) p.erase(0, 1);
    if (p.empty()) return false;
    for (char c : p)
      if (!(isalnum(static_cast<unsigned char>(c)) || strchr(":@._-", c) != nullptr)) return false;
    if (comma == std::string::npos) break;
    i = comma + 1;
  }
  return true;
}

// An ObjectID that could name something: "0", or an identifier whose
// form a listing can give.
bool id_form_ok(const std::string& id) {
  if (id == "0") return true;
  std::string back, why;
  return id_from_path(id_to_path(id), &back, &why) && back == id;
}

control_reply fault(int code, const std::string& what) { return {500, soap_fault(code, what)}; }

uint32_t fingerprint(const listing& l) {
  uint32_t h = 2166136261u;
  auto mix = [&](const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    h = (h ^ 0xFF) * 16777619u;
  };
  mix(l.ddoc);
  mix(l.fdoc);
  return h;
}

}  // namespace

struct content_directory::impl {
  impl(backend& b, int keep)
      : back(b), update_id(static_cast<uint32_t>(time(nullptr))), keep_ms(keep) {
    std::string src;
    for (const char* t : media_types()) {
      if (item_class(t) == nullptr) continue;
      src += (src.empty() ? "" : ",") + std::string("http-get:*:") + t + ":" + kDlnaFlags;
    }
    protocols = src + ",http-get:*:text/srt:*";
  }

  backend& back;
  details_fn details;
  // Starts at the start time, so that a restart never gives a TV an ID it
  // saw before with other contents.
  std::atomic<uint32_t> update_id;
  std::string protocols;

  int keep_ms;

  std::mutex mu;
  std::unordered_map<std::string, uint64_t> sizes;     // by identifier
  std::unordered_map<std::string, uint32_t> listings;  // fingerprint by folder
  struct kept {
    std::chrono::steady_clock::time_point at;
    objects objs;
  };
  std::unordered_map<std::string, kept> recent;  // folders listed within keep_ms

  // What folder id holds (the roots for "0"), in title order. *none when
  // there is no such folder; a file's identifier lists nothing. Unless
  // fresh, a listing of the last keep_ms serves: a walk's first page lists
  // afresh and the pages after it see what that one saw.
  client_err list(const std::string& id, objects* out, bool* none, bool fresh = false) {
    *none = false;
    const auto now = std::chrono::steady_clock::now();
    const auto keep = std::chrono::milliseconds(keep_ms);
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = recent.find(id);
      if (!fresh && it != recent.end() && now - it->second.at < keep) {
        *out = it->second.objs;
        return {};
      }
    }
    listing l;
    std::string missing;
    client_err e = back.with_conn([&](client_conn& c) {
      return id == "0" ? list_roots(c, &l) : list_folder(c, id, &l, &missing);
    });
    *out = std::make_shared<const std::vector<object>>();
    if (!e.ok()) return e;
    if (!missing.empty()) {
      *none = true;
      return {};
    }
    if (l.dirs.empty() && l.files.size() == 1 && l.files[0].full_name == id) {
      *none = true;
      return {};
    }
    noted(id, l);
    *out = std::make_shared<const std::vector<object>>(objects_of(l, id));
    std::lock_guard<std::mutex> g(mu);
    for (auto it = recent.begin(); it != recent.end();)
      it = now - it->second.at >= keep ? recent.erase(it) : std::next(it);
    if (recent.size() < kRecentMax || recent.count(id) != 0) recent[id] = {now, *out};
    return {};
  }

  // A folder that lists otherwise than last time has changed: the
  // system's update ID moves on and its files' sizes are asked afresh.
  void noted(const std::string& id, const listing& l) {
    uint32_t fp = fingerprint(l);
    std::lock_guard<std::mutex> g(mu);
    if (listings.size() >= kListingsMax) listings.clear();
    auto [it, fresh] = listings.emplace(id, fp);
    if (fresh || it->second == fp) return;
    it->second = fp;
    ++update_id;
    for (const file_record& f : l.files) sizes.erase(f.full_name);
  }

  // Sizes of the items among objs: remembered ones from memory, the rest
  // with one OpenFile and Size each, sent together.
  client_err fill_sizes(const std::vector<object*>& objs) {
    std::vector<object*> ask;
    {
      std::lock_guard<std::mutex> g(mu);
      for (object* o : objs) {
        if (o->container || o->json.empty()) continue;
        auto it = sizes.find(o->id);
        if (it != sizes.end())
          o->size = static_cast<int64_t>(it->second);
        else
          ask.push_back(o);
      }
    }
    // The server opens files on one thread per connection: a page's
    // batches go out on a few connections at once.
    const size_t n = ask.size();
    const size_t batch =
        std::min(kSizeBatch, std::max(kSizeBatchMin, (n + kSizeConns - 1) / kSizeConns));
    std::vector<client_err> errs((n + batch - 1) / batch);
    auto run = [&](size_t k) {
      const size_t at = k * batch, m = std::min(batch, n - at);
      std::vector<std::string> jsons;
      for (size_t i = 0; i < m; ++i) jsons.push_back(ask[at + i]->json);
      std::vector<uint64_t> got;
      errs[k] = back.with_conn([&](client_conn& c) { return c.open_sizes(jsons, &got); });
      if (!errs[k].ok()) return;
      std::lock_guard<std::mutex> g(mu);
      if (sizes.size() + m > kSizeCacheMax) sizes.clear();
      for (size_t i = 0; i < m && i < got.size(); ++i) {
        ask[at + i]->size = static_cast<int64_t>(got[i]);
        sizes[ask[at + i]->id] = got[i];
      }
    };
    for (size_t wave = 0; wave < errs.size(); wave += kSizeConns) {
      const size_t last = std::min(errs.size(), wave + kSizeConns);
      std::vector<std::thread> helpers;
      for (size_t k = wave + 1; k < last; ++k) {
        try {
          helpers.emplace_back(run, k);
        } catch (const std::system_error&) {
          run(k);  // no thread to be had: this one asks in turn
        }
      }
      run(wave);
      for (std::thread& t : helpers) t.join();
    }
    for (const client_err& e : errs)
      if (!e.ok()) return e;
    return {};
  }

  // The object id names, with what its own listing tells (children, cover).
  client_err metadata(const std::string& id, object* out, bool* none) {
    *none = false;
    objects kids;
    if (id == "0") {
      client_err e = list("0", &kids, none);
      if (!e.ok()) return e;
      out->container = true;
      out->id = "0";
      out->parent = "-1";
      out->title = "dova3s";
      out->children = static_cast<int>(kids->size());
      return {};
    }
    objects siblings;
    client_err e = list(parent_of(id), &siblings, none);
    if (!e.ok() || *none) return e;
    auto it = std::find_if(siblings->begin(), siblings->end(),
                           [&](const object& o) { return o.id == id; });
    if (it == siblings->end()) {
      *none = true;
      return {};
    }
    *out = *it;
    if (!out->container) {
      if (!(e = fill_sizes({out})).ok()) return e;
      add_details({out});
      return {};
    }
    bool gone = false;
    if (!(e = list(id, &kids, &gone)).ok()) return e;
    out->children = static_cast<int>(kids->size());
    // Every item of a folder carries the folder's cover.
    for (const object& k : *kids) {
      if (k.container) continue;
      out->art = k.art;
      break;
    }
    return {};
  }

  // What the prober knows of the page's items, asked in the page's order.
  void add_details(const std::vector<object*>& objs) {
    if (!details) return;
    std::vector<item_ask> ask;
    std::vector<object*> whose;
    for (object* o : objs) {
      if (o->container || o->size <= 0) continue;
      ask.push_back({o->id, o->json, static_cast<uint64_t>(o->size)});
      whose.push_back(o);
    }
    if (ask.empty()) return;
    std::vector<item_details> got(ask.size());
    details(ask, &got, objs.size() == 1);
    for (size_t i = 0; i < whose.size() && i < got.size(); ++i) whose[i]->det = std::move(got[i]);
  }

  control_reply page(const dlna_env& env, const std::string& action, const std::vector<object>& all,
                     uint32_t start, uint32_t count) {
    const size_t first = std::min<size_t>(start, all.size());
    const size_t end = count == 0 ? all.size() : std::min<size_t>(first + count, all.size());
    std::vector<object> objs(all.begin() + static_cast<ptrdiff_t>(first),
                             all.begin() + static_cast<ptrdiff_t>(end));
    std::vector<object*> pg;
    for (object& o : objs) pg.push_back(&o);
    client_err e = fill_sizes(pg);
    if (!e.ok()) return fault(720, "the dova3s server cannot be used: " + e.message);
    add_details(pg);
    std::vector<const object*> shown(pg.begin(), pg.end());
    return {200, soap_response(kCdsType, action,
                               {{"Result", didl(shown, env)},
                                {"NumberReturned", std::to_string(pg.size())},
                                {"TotalMatches", std::to_string(all.size())},
                                {"UpdateID", std::to_string(update_id.load())}})};
  }

  control_reply browse(const dlna_env& env, const soap_call& call) {
    const std::string* id = call.arg("ObjectID");
    const std::string* flag = call.arg("BrowseFlag");
    uint32_t start = 0, count = 0;
    if (id == nullptr || flag == nullptr) return fault(402, "Browse needs ObjectID and BrowseFlag");
    if (!ui4_arg(call, "StartingIndex", 0, &start) || !ui4_arg(call, "RequestedCount", 0, &count))
      return fault(402, "StartingIndex and RequestedCount are unsigned numbers");
    const std::string* sort = call.arg("SortCriteria");
    if (sort != nullptr && !sort_criteria_ok(*sort))
      return fault(709, "SortCriteria is no list of properties");
    if (!id_form_ok(*id)) return fault(701, "no such object");
    bool none = false;
    if (*flag == "BrowseMetadata") {
      object o;
      client_err e = metadata(*id, &o, &none);
      if (!e.ok()) return fault(720, "the dova3s server cannot be used: " + e.message);
      if (none) return fault(701, "no such object");
      return {200, soap_response(kCdsType, "Browse",
                                 {{"Result", didl({&o}, env)},
                                  {"NumberReturned", "1"},
                                  {"TotalMatches", "1"},
                                  {"UpdateID", std::to_string(update_id.load())}})};
    }
    if (*flag != "BrowseDirectChildren")
      return fault(402, "BrowseFlag is BrowseMetadata or BrowseDirectChildren");
    objects kids;
    client_err e = list(*id, &kids, &none, start == 0);
    if (!e.ok()) return fault(720, "the dova3s server cannot be used: " + e.message);
    if (none) {
      // An item has no children, but it is an object.
      object o;
      if (!(e = metadata(*id, &o, &none)).ok())
        return fault(720, "the dova3s server cannot be used: " + e.message);
      if (none) return fault(701, "no such object");
    }
    return page(env, "Browse", *kids, start, count);
  }

  control_reply search(const dlna_env& env, const soap_call& call) {
    const std::string* id = call.arg("ContainerID");
    const std::string* crit = call.arg("SearchCriteria");
    uint32_t start = 0, count = 0;
    if (id == nullptr || crit == nullptr)
      return fault(402, "Search needs ContainerID and SearchCriteria");
    if (!ui4_arg(call, "StartingIndex", 0, &start) || !ui4_arg(call, "RequestedCount", 0, &count))
      return fault(402, "StartingIndex and RequestedCount are unsigned numbers");
    const std::string* sort = call.arg("SortCriteria");
    if (sort != nullptr && !sort_criteria_ok(*sort))
      return fault(709, "SortCriteria is no list of properties");
    search_criteria sc;
    std::string why;
    if (!sc.parse(*crit, &why)) return fault(708, "unsupported or invalid search criteria: " + why);
    if (!id_form_ok(*id)) return fault(710, "no such container");
    // Breadth first from the container, each folder in title order.
    std::vector<object> found;
    std::deque<std::string> todo{*id};
    size_t folders = 0, seen = 0;
    while (!todo.empty() && folders < kSearchFolders && seen < kSearchObjects) {
      std::string f = std::move(todo.front());
      todo.pop_front();
      objects kids;
      bool none = false;
      client_err e = list(f, &kids, &none, start == 0);
      if (!e.ok()) return fault(720, "the dova3s server cannot be used: " + e.message);
      if (none) {
        if (folders == 0) return fault(710, "no such container");
        continue;
      }
      ++folders;
      for (const object& k : *kids) {
        if (++seen > kSearchObjects) break;
        if (k.container) todo.push_back(k.id);
        if (sc.matches(k.cls, k.title)) found.push_back(k);
      }
    }
    return page(env, "Search", found, start, count);
  }

  control_reply content(const dlna_env& env, const soap_call& call) {
    const std::string& a = call.action;
    if (a == "Browse") return browse(env, call);
    if (a == "Search") return search(env, call);
    if (a == "GetSystemUpdateID")
      return {200, soap_response(kCdsType, a, {{"Id", std::to_string(update_id.load())}})};
    if (a == "GetSortCapabilities")
      return {200, soap_response(kCdsType, a, {{"SortCaps", "dc:title"}})};
    if (a == "GetSearchCapabilities")
      return {200, soap_response(kCdsType, a, {{"SearchCaps", "upnp:class,dc:title"}})};
    if (a == "X_GetFeatureList") {
      std::string f =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Features "
          "xmlns=\"urn:schemas-upnp-org:av:avs\"><Feature name=\"samsung.com_BASICVIEW\" "
          "version=\"1\"><container id=\"0\" type=\"object.item.audioItem\"/><container "
          "id=\"0\" type=\"object.item.videoItem\"/><container id=\"0\" "
          "type=\"object.item.imageItem\"/></Feature></Features>";
      return {200, soap_response(kCdsType, a, {{"FeatureList", f}})};
    }
    return fault(401, "no action " + a + " in the ContentDirectory");
  }

  control_reply connections(const soap_call& call) {
    const std::string& a = call.action;
    if (a == "GetProtocolInfo")
      return {200, soap_response(kCmsType, a, {{"Source", protocols}, {"Sink", ""}})};
    if (a == "GetCurrentConnectionIDs")
      return {200, soap_response(kCmsType, a, {{"ConnectionIDs", "0"}})};
    if (a == "GetCurrentConnectionInfo") {
      const std::string* cid = call.arg("ConnectionID");
      if (cid == nullptr) return fault(402, "GetCurrentConnectionInfo needs ConnectionID");
      if (*cid != "0") return fault(706, "no connection " + *cid + "; there is only 0");
      return {200, soap_response(kCmsType, a,
                                 {{"RcsID", "-1"},
                                  {"AVTransportID", "-1"},
                                  {"ProtocolInfo", ""},
                                  {"PeerConnectionManager", ""},
                                  {"PeerConnectionID", "-1"},
                                  {"Direction", "Output"},
                                  {"Status", "OK"}})};
    }
    return fault(401, "no action " + a + " in the ConnectionManager");
  }

  // Windows asks before it lists a server; everyone is let in, and nothing
  // is remembered.
  control_reply registrar(const soap_call& call) {
    const std::string& a = call.action;
    if (a == "IsAuthorized" || a == "IsValidated")
      return {200, soap_response(kMsrType, a, {{"Result", "1"}})};
    if (a == "RegisterDevice")
      return {200, soap_response(kMsrType, a, {{"RegistrationRespMsg", ""}})};
    return fault(401, "no action " + a + " in the registrar");
  }
};

content_directory::content_directory(backend& back, int keep_ms)
    : impl_(std::make_unique<impl>(back, keep_ms)) {}
content_directory::~content_directory() = default;

uint32_t content_directory::system_update_id() const { return impl_->update_id.load(); }
std::string content_directory::protocol_info() const { return impl_->protocols; }
void content_directory::set_details(details_fn f) { impl_->details = std::move(f); }

std::string content_directory::caption_url(const dlna_env& env, const std::string& video_id) {
  if (video_id == "0" || !id_form_ok(video_id)) return "";
  objects siblings;
  bool none = false;
  if (!impl_->list(parent_of(video_id), &siblings, &none).ok() || none) return "";
  for (const object& o : *siblings)
    if (o.id == video_id && !o.sub.empty()) return env.base_url + subtitle_path(o.id, o.sub);
  return "";
}

control_reply content_directory::handle(const dlna_env& env, const std::string& service,
                                        const std::string& soap_action, std::string_view body) {
  const std::string* type = service == "ContentDirectory"              ? &kCdsType
                            : service == "ConnectionManager"           ? &kCmsType
                            : service == "X_MS_MediaReceiverRegistrar" ? &kMsrType
                                                                       : nullptr;
  if (type == nullptr) return {404, soap_fault(401, "no service " + service)};
  if (body.size() > kSoapBodyMax)
    return {413,
            soap_fault(402, "the body is longer than " + std::to_string(kSoapBodyMax) + " bytes")};
  soap_call call;
  std::string why;
  if (!soap_read(body, &call, &why)) return {400, soap_fault(401, why)};
  std::string h_service, h_action;
  if (!soap_action_parse(soap_action, &h_service, &h_action))
    return fault(401, "SOAPACTION names no service and action");
  // The version after the last ":" may differ: a later client asks a first
  // version's actions by its own type.
  auto base = [](const std::string& t) { return t.substr(0, t.rfind(':')); };
  if (base(h_service) != base(*type) || base(call.service) != base(*type))
    return fault(401, "the action is addressed to another service");
  if (h_action != call.action) return fault(401, "SOAPACTION and the body name other actions");
  if (service == "ContentDirectory") return impl_->content(env, call);
  if (service == "ConnectionManager") return impl_->connections(call);
  return impl_->registrar(call);
}

/*
 * Turns the prober's JSON about a media file into item_details, and fills a whole page of them
 * within one bounded wait. probed_details drives it: a first pass parses what the prober has
 * cached, the rest goes out as a single batch, and a second pass picks up what arrived in time.
 * details_from_probe does the parsing and hands the video and audio objects to profile_of, which
 * picks the DLNA name. Fields that nothing fills keep their defaults, so a partly known page is
 * still usable.
 */
#include "web/dlna/media_profile.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <yyjson.h>

#include <chrono>
#include <utility>

#include "web/probe/prober.h"

namespace {

// yyjson's getters take null and give null back, so a null object, a missing key and a value that
// is no string all end as "". profile_of relies on this when there is no video or audio.
std::string text(yyjson_val* o, const char* key) {
  const char* s = yyjson_get_str(yyjson_obj_get(o, key));
  return s != nullptr ? s : "";
}

// 0 stands for unknown here, and it passes a plain upper limit such as level <= 42.
double num(yyjson_val* o, const char* key) {
  yyjson_val* v = yyjson_obj_get(o, key);
  return yyjson_is_num(v) ? yyjson_get_num(v) : 0;
}

// The profiles TVs take without second thoughts, and only where the file
// fits one plainly: H.264 with AAC in MP4 at its usual sizes, MP3, JPEG.
// Anything else goes out with no name and the TV decides by the type.
std::string profile_of(const std::string& container, yyjson_val* v, yyjson_val* a,
                       double bit_rate) {
  const std::string vc = text(v, "codec"), ac = text(a, "codec"), vp = text(v, "profile");
  const double w = num(v, "width"), h = num(v, "height"), fps = num(v, "fps");
  const double level = num(v, "level");
  if (v == nullptr && ac == "mp3" && container == "mp3") return "MP3";
  if (vc == "mjpeg" && a == nullptr && (container == "image2" || container == "jpeg_pipe")) {
    // Smallest class first, and both sides must fit: 800x600 is JPEG_MED, while 1024x800 is
    // already JPEG_LRG.
    if (w <= 640 && h <= 480) return "JPEG_SM";
    if (w <= 1024 && h <= 768) return "JPEG_MED";
    if (w <= 4096 && h <= 4096) return "JPEG_LRG";
    return "";
  }
  // rfind from position 0 can only match at the start, so this tests a prefix of the container's
  // list of names. Unknown sizes are turned away here because 0 would fit every limit below.
  if (container.rfind("mov,mp4", 0) != 0 || vc != "h264" || ac != "aac" || w <= 0 || h <= 0)
    return "";
  // Tightest profile first: 320x240 at 15 fps and 500000 bits/s is CIF15, the same picture at 25
  // fps and 800000 is CIF30, and at 2000000 it falls to the L31 name if its level allows.
  if (vp == "Baseline" || vp == "Constrained Baseline") {
    if (w <= 352 && h <= 288 && fps <= 15 && bit_rate <= 520000) return "AVC_MP4_BL_CIF15_AAC_520";
    if (w <= 352 && h <= 288 && fps <= 30 && bit_rate <= 940000) return "AVC_MP4_BL_CIF30_AAC_940";
    if (w <= 1280 && h <= 720 && level <= 31) return "AVC_MP4_BL_L31_HD_AAC";
    return "";
  }
  if (vp == "Main") {
    if (w <= 720 && h <= 576) return "AVC_MP4_MP_SD_AAC_MULT5";
    if (w <= 1280 && h <= 720) return "AVC_MP4_MP_HD_720p_AAC";
    if (w <= 1920 && h <= 1080) return "AVC_MP4_MP_HD_1080i_AAC";
    return "";
  }
  if (vp == "High" && w <= 1920 && h <= 1080 && level <= 42) return "AVC_MP4_HP_HD_AAC";
  return "";
}

}  // namespace

item_details details_from_probe(std::string_view json) {
  item_details d;
  yyjson_doc* doc = yyjson_read(json.data(), json.size(), 0);
  yyjson_val* root = doc != nullptr ? yyjson_doc_get_root(doc) : nullptr;
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    return d;
  }
  yyjson_val* v = yyjson_obj_get(root, "video");
  yyjson_val* a = yyjson_obj_get(root, "audio");
  // From here on a null v or a means "no such stream", whatever else the key held.
  if (!yyjson_is_obj(v)) v = nullptr;
  if (!yyjson_is_obj(a)) a = nullptr;
  yyjson_val* dur = yyjson_obj_get(root, "duration");
  const std::string container = text(root, "container");
  // A picture's "duration" is one frame's: no length to show.
  const bool picture = v != nullptr && a == nullptr && text(v, "codec") == "mjpeg";
  if (yyjson_is_num(dur) && !picture) d.duration = yyjson_get_num(dur);
  d.bit_rate = static_cast<int64_t>(num(root, "bit_rate"));
  if (v != nullptr) {
    d.width = static_cast<int>(num(v, "width"));
    d.height = static_cast<int>(num(v, "height"));
  }
  if (a != nullptr) {
    d.channels = static_cast<int>(num(a, "channels"));
    d.sample_rate = static_cast<int>(num(a, "sample_rate"));
  }
  // v and a point into doc, so the profile must be chosen before the document is freed.
  d.profile = profile_of(container, v, a, static_cast<double>(d.bit_rate));
  yyjson_doc_free(doc);
  return d;
}

std::string dlna_duration(double seconds) {
  // Written as a negation so that NaN fails too; the default of -1 gives "" as well.
  if (!(seconds >= 0) || !isfinite(seconds)) return "";
  // Rounded once, before the split, so that a carry reaches every field: 59.9996 s is 60000 ms and
  // prints 0:01:00.000, and 3661.5 s prints 1:01:01.500.
  long long ms = llround(seconds * 1000);
  char out[48];
  snprintf(out, sizeof out, "%lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60,
           ms / 1000 % 60, ms % 1000);
  return out;
}

void probed_details(prober* p, const std::vector<item_ask>& items, std::vector<item_details>* out,
                    int wait_ms) {
  if (p == nullptr || !p->enabled()) return;
  std::vector<size_t> missing;
  std::vector<std::pair<file_record, std::string>> ask;
  auto fill = [&](size_t i) {
    probe_entry e;
    // A cached entry with empty JSON counts as missing and is asked for again.
    if (!p->cached(items[i].id, items[i].size, &e) || e.json.empty()) return false;
    (*out)[i] = details_from_probe(e.json);
    (*out)[i].poster = !e.poster160.empty();
    return true;
  };
  for (size_t i = 0; i < items.size(); ++i) {
    if (fill(i)) continue;
    file_record rec;
    rec.full_name = items[i].id;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0: the whole id is the name.
    rec.name = items[i].id.substr(items[i].id.rfind('/') + 1);
    rec.json = items[i].json;
    ask.push_back({rec, items[i].id});
    missing.push_back(i);
  }
  // Behind probes asked before (a TV walking a folder page by page), this
  // page's would not come in time: it goes out at once.
  if (!p->prefetch(ask) || wait_ms <= 0) return;
  std::vector<std::string> ids;
  for (const auto& a : ask) ids.push_back(a.second);
  // One deadline for the whole batch, not one for each item.
  p->settle(ids, std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms));
  for (size_t i : missing) fill(i);
}

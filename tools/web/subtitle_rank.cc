#include "web/subtitle_rank.h"

#include <algorithm>

#include "web/url_id.h"

namespace {

std::string stem(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::vector<ranked_sub> rank_subtitles(const std::string& video,
                                       const std::vector<std::string>& names) {
  const std::string vs = stem(video);
  std::vector<ranked_sub> out;
  for (const std::string& n : names) {
    ranked_sub r{n, sub_match::other, "", ""};
    std::string s = stem(n);
    if (s == vs) {
      r.match = sub_match::exact;
    } else if (s.size() > vs.size() + 1 && s.compare(0, vs.size(), vs) == 0 &&
               s[vs.size()] == '.') {
      r.match = sub_match::labelled;
      r.label = s.substr(vs.size() + 1);
      if (r.label.size() == 2 || r.label.size() == 3) r.lang = r.label;
    }
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const ranked_sub& a, const ranked_sub& b) {
    return static_cast<int>(a.match) < static_cast<int>(b.match);
  });
  return out;
}

std::string subtitle_path(const std::string& video_id, const std::string& sub_name) {
  return "/subs/" + id_to_path(video_id) + "?name=" + pct_encode(sub_name);
}

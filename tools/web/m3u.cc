#include "m3u.h"

std::string m3u_playlist(const std::vector<m3u_entry>& entries) {
  std::string out = "#EXTM3U\n";
  for (const m3u_entry& e : entries) {
    std::string t = e.title;
    // A title is one line: a break in it would start an entry of its own.
    for (char& c : t)
      if (c == '\n' || c == '\r' || c == '\0') c = ' ';
    out += "#EXTINF:-1," + t + "\n";
    if (!e.subtitle.empty())
      out += "#EXTVLCOPT:input-slave=" + e.subtitle + "\n#EXTVLCOPT:sub-track=0\n";
    out += e.url + "\n";
  }
  return out;
}

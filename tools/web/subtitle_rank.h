// Which subtitle files belong to a video, best first, and where the
// gateway serves them.
#pragma once

#include <string>
#include <vector>

enum class sub_match { exact, labelled, other };

struct ranked_sub {
  std::string name;
  sub_match match;
  std::string label;  // labelled: the part between the stem and the extension
  std::string lang;   // the label when it is a language code
};

// names (subtitle files beside video) in rank order: the video's stem with
// the subtitle's extension, then the stem with a label part ("Film.en.srt"),
// then the rest.
std::vector<ranked_sub> rank_subtitles(const std::string& video,
                                       const std::vector<std::string>& names);
// The gateway's path of subtitle sub_name of video video_id.
std::string subtitle_path(const std::string& video_id, const std::string& sub_name);

// Which of a video's subtitles players should offer first, and where the
// gateway serves each one. The server gives every subtitle file whose name
// holds the video's stem, which includes other films' ("Cp1252 Film.srt"
// beside "Film.mkv"); only the first two groups are ever shown by default.
#pragma once

#include <string>
#include <vector>

enum class sub_match { exact, labelled, other };

struct ranked_sub {
  std::string name;  // the subtitle file's name
  sub_match match;
  std::string label;  // "en", "forced", ... for labelled; empty otherwise
  std::string lang;   // a language code when the label is one (srclang), else empty
};

// The subtitle names found beside the video file `video` (a file name), in
// the order players should offer them: exact stem ("Film.srt", also
// "Film.mkv.srt"), then stem plus a label ("Film.en.srt", "Film.forced.srt",
// "Film.English.sdh.srt": each part between dots a language code or name,
// or a word such as forced, sdh, cc), then the rest; by name inside each.
std::vector<ranked_sub> rank_subtitles(const std::string& video,
                                       const std::vector<std::string>& names);

// The one a player should load with the video: the first exact, else the
// first labelled subtitle in a text format players read (SubRip or WebVTT
// before SSA/ASS); -1 when there is none. An "other" one is never chosen.
int default_subtitle(const std::vector<ranked_sub>& ranked);

// "exact", "labelled" or "other".
const char* sub_match_name(sub_match m);

// A BCP 47 language tag for one label part ("en", "ENG", "pt_br" give "en",
// "en", "pt-BR"), or empty when the part is no known language code.
std::string language_tag(const std::string& part);

// URL paths (percent-encoded, no host) of a subtitle of the video with
// identifier video_id. The file as it is, ending in its own name:
//   /subtitle/<video id>/<name>
std::string subtitle_path(const std::string& video_id, const std::string& sub_name);
// Its WebVTT form: for SubRip "/webvtt/<video id>/<stem>.vtt" (a real .vtt
// of that name stays at its own /subtitle/ path, so neither hides the
// other); a .vtt is already WebVTT, so its subtitle_path; empty for other
// formats.
std::string subtitle_vtt_path(const std::string& video_id, const std::string& sub_name);
// The name a SubRip file's WebVTT form is served under ("Film.srt" gives
// "Film.vtt"), which the /webvtt/ route looks its source up by.
std::string vtt_name(const std::string& srt_name);

// The subtitle formats with a WebVTT form, by extension (any case).
bool is_srt(const std::string& name);
bool is_vtt(const std::string& name);

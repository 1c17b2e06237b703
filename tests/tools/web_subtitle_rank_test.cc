// The order a video's subtitles are offered in, and the URLs they are served
// at: the wrong film's subtitles must never come before the video's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/subtitle_rank.h"

namespace {

// Flattens a ranking into one string, so a single comparison covers order, match class, label and
// language. An entry without a label has no brackets, and one without a language has no slash:
// "labelled(forced)" against "labelled(en/en)". Each entry ends in a space, so the wanted strings
// do too, and an empty ranking gives "".
std::string shown(const std::vector<ranked_sub>& r) {
  std::string out;
  for (const ranked_sub& s : r) {
    out += s.name + "=" + sub_match_name(s.match);
    if (!s.label.empty()) out += "(" + s.label + (s.lang.empty() ? "" : "/" + s.lang) + ")";
    out += " ";
  }
  return out;
}

TEST(SubtitleRank, OrderAndLabels) {
  struct Case {
    const char* video;
    // The server's order does not survive the ranking: within one match class the wanted strings
    // follow the names, so Film.mkv.srt comes before Film.vtt although it was given last.
    std::vector<std::string> names;  // in the server's order
    const char* want;
  };
  const Case kCases[] = {
      {"Film.mkv", {"Cp1252 Film.srt", "Film.srt"}, "Film.srt=exact Cp1252 Film.srt=other "},
      {"Film.mkv",
       {"Film.forced.srt", "Film.en.srt", "Film (2019).srt", "Film.vtt", "Film.mkv.srt"},
       "Film.mkv.srt=exact Film.vtt=exact Film.en.srt=labelled(en/en) "
       "Film.forced.srt=labelled(forced) Film (2019).srt=other "},
      {"Film.mkv",
       {"Film.ENG.sdh.srt", "Film.pt_br.srt", "Film.English.srt", "Film.Returns.srt", "Film.xx.srt",
        "Film..srt"},
       "Film.ENG.sdh.srt=labelled(ENG.sdh/en) Film.English.srt=labelled(English/en) "
       "Film.pt_br.srt=labelled(pt_br/pt-BR) Film..srt=other Film.Returns.srt=other "
       "Film.xx.srt=other "},
      // A stem with dots of its own, and a video without an extension.
      {"The.Film.2019.mkv",
       {"The.Film.srt", "The.Film.2019.de.srt", "The.Film.2019.srt"},
       "The.Film.2019.srt=exact The.Film.2019.de.srt=labelled(de/de) The.Film.srt=other "},
      {"Film", {"Film.srt", "Film.fr.ass"}, "Film.srt=exact Film.fr.ass=labelled(fr/fr) "},
      {"Film.mkv", {}, ""},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(shown(rank_subtitles(c.video, c.names)), c.want) << c.video;
}

TEST(SubtitleRank, DefaultIsNeverAnotherFilm) {
  // Gives the name of the default entry, or "" when default_subtitle returns a negative index, so
  // "" below means that no subtitle is chosen.
  auto pick = [](std::vector<std::string> names) {
    std::vector<ranked_sub> r = rank_subtitles("Film.mkv", names);
    int i = default_subtitle(r);
    return i < 0 ? std::string() : r[static_cast<size_t>(i)].name;
  };
  EXPECT_EQ(pick({"Cp1252 Film.srt", "Film.srt"}), "Film.srt");
  EXPECT_EQ(pick({"Film.txt", "Film.idx", "Film.de.ass"}), "Film.de.ass");
  // The match class counts before the format: SubRip wins between two exact matches, but an exact
  // .ass still beats a labelled .srt on the next line.
  EXPECT_EQ(pick({"Film.ass", "Film.srt", "Film.en.srt"}), "Film.srt");
  EXPECT_EQ(pick({"Film.ass", "Film.en.srt"}), "Film.ass");
  EXPECT_EQ(pick({"Cp1252 Film.srt", "Film 2.srt"}), "");
}

TEST(SubtitleRank, LanguageTags) {
  // Regions come out in capitals and scripts with one capital, whatever the input's case or
  // separator. An unknown or malformed tag gives "", not a guess.
  const std::pair<const char*, const char*> kCases[] = {
      {"en", "en"},       {"EN", "en"},           {"eng", "en"}, {"ger", "de"},
      {"pt-br", "pt-BR"}, {"zh_hant", "zh-Hant"}, {"xx", ""},    {"forced", ""},
      {"en-", ""},        {"en-b@d", ""},         {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(language_tag(c.first), c.second) << c.first;
}

TEST(SubtitleRank, Paths) {
  EXPECT_EQ(subtitle_path("lib/Movies/Film (1).mkv", "Film (1).en.srt"),
            "/subtitle/lib/Movies/Film%20%281%29.mkv/Film%20%281%29.en.srt");
  EXPECT_EQ(subtitle_vtt_path("lib/Film.mkv", "Film.en.SRT"), "/webvtt/lib/Film.mkv/Film.en.vtt");
  // A real .vtt is its own WebVTT form, at a path the SubRip one never takes.
  EXPECT_EQ(subtitle_vtt_path("lib/Film.mkv", "Film.vtt"), "/subtitle/lib/Film.mkv/Film.vtt");
  EXPECT_EQ(subtitle_vtt_path("lib/Film.mkv", "Film.ass"), "");
  // A slash inside a name is escaped, so the name stays one path segment.
  EXPECT_EQ(subtitle_path("song.mp3", "a/b?.srt"), "/subtitle/song.mp3/a%2Fb%3F.srt");
}

}  // namespace

/*
 * Sorts the subtitle files found beside a video by how closely their names fit it, picks the one
 * to load by default and builds the URL paths they are served under. rank_subtitles compares names
 * without their last extension; what follows the video's name is a label, which read_label splits
 * at the dots and checks part by part against the language tables and the flag words.
 * default_subtitle takes the ranked list and relies on its order, since the first hit wins. The
 * functions share only constant tables, so no call depends on an earlier one.
 */
#include "subtitle_rank.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

#include "url_id.h"

namespace {

// The name without its last extension, as the server takes a stem.
std::string stem(const std::string& name) {
  // Only the last dot counts: "Film.en.srt" gives "Film.en", and ".srt" gives an empty stem.
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool has_ext(const std::string& name, const char* ext) {
  size_t dot = name.rfind('.');
  // Without a dot there is no extension, so a file named just "srt" does not count as one.
  return dot != std::string::npos && strcasecmp(name.c_str() + dot + 1, ext) == 0;
}

// ISO 639-1, which is what srclang wants where a two-letter code exists.
const char* const kTwoLetter[] = {
    "aa", "ab", "ae", "af", "ak", "am", "an", "ar", "as", "av", "ay", "az", "ba", "be", "bg", "bh",
    "bi", "bm", "bn", "bo", "br", "bs", "ca", "ce", "ch", "co", "cr", "cs", "cu", "cv", "cy", "da",
    "de", "dv", "dz", "ee", "el", "en", "eo", "es", "et", "eu", "fa", "ff", "fi", "fj", "fo", "fr",
    "fy", "ga", "gd", "gl", "gn", "gu", "gv", "ha", "he", "hi", "ho", "hr", "ht", "hu", "hy", "hz",
    "ia", "id", "ie", "ig", "ii", "ik", "io", "is", "it", "iu", "ja", "jv", "ka", "kg", "ki", "kj",
    "kk", "kl", "km", "kn", "ko", "kr", "ks", "ku", "kv", "kw", "ky", "la", "lb", "lg", "li", "ln",
    "lo", "lt", "lu", "lv", "mg", "mh", "mi", "mk", "ml", "mn", "mr", "ms", "mt", "my", "na", "nb",
    "nd", "ne", "ng", "nl", "nn", "no", "nr", "nv", "ny", "oc", "oj", "om", "or", "os", "pa", "pi",
    "pl", "ps", "pt", "qu", "rm", "rn", "ro", "ru", "rw", "sa", "sc", "sd", "se", "sg", "si", "sk",
    "sl", "sm", "sn", "so", "sq", "sr", "ss", "st", "su", "sv", "sw", "ta", "te", "tg", "th", "ti",
    "tk", "tl", "tn", "to", "tr", "ts", "tt", "tw", "ty", "ug", "uk", "ur", "uz", "ve", "vi", "vo",
    "wa", "wo", "xh", "yi", "yo", "za", "zh", "zu",
};

// The three-letter codes subtitle files are commonly named with (ISO 639-2,
// bibliographic and terminology forms), and the two-letter tag of each.
struct three_letter {
  // Must be lower case, since lookups compare it with a lowered part. kNames puts whole language
  // names here.
  const char* code;
  const char* tag;
};
const three_letter kThreeLetter[] = {
    {"alb", "sq"}, {"ara", "ar"}, {"arm", "hy"}, {"aze", "az"}, {"baq", "eu"}, {"bel", "be"},
    {"ben", "bn"}, {"bos", "bs"}, {"bul", "bg"}, {"bur", "my"}, {"cat", "ca"}, {"ces", "cs"},
    {"chi", "zh"}, {"cym", "cy"}, {"cze", "cs"}, {"dan", "da"}, {"deu", "de"}, {"dut", "nl"},
    {"ell", "el"}, {"eng", "en"}, {"epo", "eo"}, {"est", "et"}, {"eus", "eu"}, {"fas", "fa"},
    {"fin", "fi"}, {"fra", "fr"}, {"fre", "fr"}, {"geo", "ka"}, {"ger", "de"}, {"gle", "ga"},
    {"glg", "gl"}, {"gre", "el"}, {"guj", "gu"}, {"heb", "he"}, {"hin", "hi"}, {"hrv", "hr"},
    {"hun", "hu"}, {"hye", "hy"}, {"ice", "is"}, {"ind", "id"}, {"isl", "is"}, {"ita", "it"},
    {"jpn", "ja"}, {"kan", "kn"}, {"kat", "ka"}, {"kaz", "kk"}, {"khm", "km"}, {"kor", "ko"},
    {"kur", "ku"}, {"lao", "lo"}, {"lat", "la"}, {"lav", "lv"}, {"lit", "lt"}, {"mac", "mk"},
    {"mal", "ml"}, {"mar", "mr"}, {"may", "ms"}, {"mkd", "mk"}, {"mon", "mn"}, {"msa", "ms"},
    {"mya", "my"}, {"nep", "ne"}, {"nld", "nl"}, {"nob", "nb"}, {"nno", "nn"}, {"nor", "no"},
    {"pan", "pa"}, {"per", "fa"}, {"pol", "pl"}, {"por", "pt"}, {"pus", "ps"}, {"ron", "ro"},
    {"rum", "ro"}, {"rus", "ru"}, {"sin", "si"}, {"slk", "sk"}, {"slo", "sk"}, {"slv", "sl"},
    {"som", "so"}, {"spa", "es"}, {"sqi", "sq"}, {"srp", "sr"}, {"swa", "sw"}, {"swe", "sv"},
    {"tam", "ta"}, {"tel", "te"}, {"tgl", "tl"}, {"tha", "th"}, {"tur", "tr"}, {"ukr", "uk"},
    {"urd", "ur"}, {"uzb", "uz"}, {"vie", "vi"}, {"wel", "cy"}, {"yid", "yi"}, {"zho", "zh"},
    {"zul", "zu"},
};

// Changes ASCII letters only, whatever the locale. Bytes of UTF-8 letters pass through, so
// "français" does not match the "francais" of kNames.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool alnum(const std::string& s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return !s.empty();
}

// The length picks the table: "EN" is looked up among the two-letter codes and gives "en", "ger"
// and "deu" both map to "de". An unknown code or any other length gives an empty string.
std::string primary_tag(const std::string& p) {
  std::string l = lower(p);
  if (l.size() == 2) {
    for (const char* c : kTwoLetter)
      if (l == c) return l;
  } else if (l.size() == 3) {
    for (const three_letter& t : kThreeLetter)
      if (l == t.code) return t.tag;
  }
  return "";
}

// The label of a subtitle named "<stem>.<label>.<ext>", or false.
bool label_after(const std::string& sub_stem, const std::string& prefix, std::string* label) {
  // With the prefix "Film", "Film.en" passes, "Films.en" fails for want of the dot, and "Film." is
  // too short, so a label is never empty. The size test must come before the index into sub_stem.
  // An empty prefix, from a video named ".mkv", would otherwise match any name that starts with a
  // dot.
  if (prefix.empty() || sub_stem.size() <= prefix.size() + 1 ||
      sub_stem.compare(0, prefix.size(), prefix) != 0 || sub_stem[prefix.size()] != '.')
    return false;
  *label = sub_stem.substr(prefix.size() + 1);
  return true;
}

// Language names files are labelled with, English and native.
const three_letter kNames[] = {
    {"arabic", "ar"},     {"bulgarian", "bg"},  {"chinese", "zh"},    {"croatian", "hr"},
    {"czech", "cs"},      {"danish", "da"},     {"dansk", "da"},      {"deutsch", "de"},
    {"dutch", "nl"},      {"english", "en"},    {"espanol", "es"},    {"finnish", "fi"},
    {"francais", "fr"},   {"french", "fr"},     {"german", "de"},     {"greek", "el"},
    {"hebrew", "he"},     {"hindi", "hi"},      {"hungarian", "hu"},  {"indonesian", "id"},
    {"italian", "it"},    {"italiano", "it"},   {"japanese", "ja"},   {"korean", "ko"},
    {"nederlands", "nl"}, {"norsk", "no"},      {"norwegian", "no"},  {"polish", "pl"},
    {"polski", "pl"},     {"portugues", "pt"},  {"portuguese", "pt"}, {"romanian", "ro"},
    {"russian", "ru"},    {"serbian", "sr"},    {"spanish", "es"},    {"suomi", "fi"},
    {"svenska", "sv"},    {"swedish", "sv"},    {"thai", "th"},       {"turkish", "tr"},
    {"ukrainian", "uk"},  {"vietnamese", "vi"},
};

// Label words that say what kind of track a file is rather than whose.
const char* const kFlags[] = {"cc",   "commentary", "default", "dub",   "forced", "foreign",
                              "full", "sdh",        "signs",   "songs", "sub",    "subs"};

// Codes are tried before names: "pt-BR" is settled by language_tag, "English" falls through to
// kNames.
std::string part_language(const std::string& part) {
  std::string tag = language_tag(part);
  if (!tag.empty()) return tag;
  std::string l = lower(part);
  for (const three_letter& n : kNames)
    if (l == n.code) return n.tag;
  return "";
}

bool flag_word(const std::string& part) {
  std::string l = lower(part);
  for (const char* f : kFlags)
    if (l == f) return true;
  return false;
}

// A label is parts between dots ("en", "en.forced", "English.sdh"), each a
// language or a flag word: anything else ("Returns" of "Film.Returns.srt")
// more likely names another film. *lang is the first language in it.
bool read_label(const std::string& label, std::string* lang) {
  lang->clear();
  size_t start = 0;
  // Runs one step past the last character, so that the end of the label closes its last part as a
  // dot would.
  for (size_t i = 0; i <= label.size(); ++i) {
    if (i < label.size() && label[i] != '.') continue;
    std::string part = label.substr(start, i - start);
    std::string tag = part_language(part);
    // An empty part, as in "en..forced", is neither a language nor a flag word and rejects the
    // whole label. *lang may already be set by then, so callers use it only on true.
    if (tag.empty() && !flag_word(part)) return false;
    // A flag word leaves tag empty, so in "forced.en" the language is still open when "en" comes.
    if (lang->empty()) *lang = tag;
    start = i + 1;
  }
  return true;
}

}  // namespace

std::string language_tag(const std::string& part) {
  // A region after "-" or "_": "pt-BR", "pt_br", "zh-Hant".
  size_t cut = part.find_first_of("-_");
  // With no separator cut is npos, and substr takes the whole part.
  std::string tag = primary_tag(part.substr(0, cut));
  if (tag.empty() || cut == std::string::npos) return tag;
  std::string sub = part.substr(cut + 1);
  // A second separator fails alnum: "zh-Hant-TW" leaves "Hant-TW", so the part gives no tag at all
  // rather than a shortened one. "pt-" fails on its length.
  if (sub.size() < 2 || sub.size() > 8 || !alnum(sub)) return "";
  // Two letters are written as a region ("br" to "BR"), four as a script ("HANT" to "Hant"); other
  // lengths, such as the "419" of "es-419", stay as they are.
  if (sub.size() == 2) {
    for (char& c : sub)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  } else if (sub.size() == 4) {
    sub = lower(sub);
    sub[0] = static_cast<char>(sub[0] >= 'a' && sub[0] <= 'z' ? sub[0] - 32 : sub[0]);
  }
  return tag + "-" + sub;
}

const char* sub_match_name(sub_match m) {
  return m == sub_match::exact ? "exact" : m == sub_match::labelled ? "labelled" : "other";
}

// Every name given comes back exactly once, duplicates included; names that fit nothing are kept
// as other.
std::vector<ranked_sub> rank_subtitles(const std::string& video,
                                       const std::vector<std::string>& names) {
  const std::string video_stem = stem(video);
  std::vector<ranked_sub> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    ranked_sub r{n, sub_match::other, "", ""};
    const std::string s = stem(n);
    std::string label, lang;
    // For "Film.mkv" the stem may be "Film", from "Film.srt", or "Film.mkv", from "Film.mkv.srt".
    // The label tests below also try the full name first: by the stem alone "Film.mkv.en.srt"
    // would have the label "mkv.en", and read_label refuses "mkv".
    if (s == video_stem || s == video) {
      r.match = sub_match::exact;
    } else if ((label_after(s, video, &label) || label_after(s, video_stem, &label)) &&
               read_label(label, &lang)) {
      r.match = sub_match::labelled;
      // The label keeps its spelling ("English.sdh") while lang holds the tag ("en"), which stays
      // empty for a label of flag words only.
      r.label = label;
      r.lang = lang;
    }
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const ranked_sub& a, const ranked_sub& b) {
    // Compares the enumerators by their order of declaration, so reordering sub_match would change
    // the ranking.
    if (a.match != b.match) return a.match < b.match;
    return a.name < b.name;
  });
  return out;
}

// Returns an index into ranked, which is valid only as long as the list keeps its order. The match
// is the outermost loop, so an exact "Film.ass" wins over a labelled "Film.en.srt".
int default_subtitle(const std::vector<ranked_sub>& ranked) {
  // The better match first; inside one, the formats every player and the
  // browser take before SSA/ASS.
  for (sub_match m : {sub_match::exact, sub_match::labelled})
    for (int pass = 0; pass < 2; ++pass)
      for (size_t i = 0; i < ranked.size(); ++i) {
        const std::string& n = ranked[i].name;
        // Pass 0 looks for SubRip and WebVTT, pass 1 for SSA/ASS; a file with another extension is
        // never picked, even as an exact match.
        bool text = pass == 0 ? is_srt(n) || is_vtt(n) : has_ext(n, "ass") || has_ext(n, "ssa");
        if (ranked[i].match == m && text) return static_cast<int>(i);
      }
  return -1;
}

bool is_srt(const std::string& name) { return has_ext(name, "srt"); }
bool is_vtt(const std::string& name) { return has_ext(name, "vtt"); }

// Only the last extension is replaced, so "Film.en.srt" gives "Film.en.vtt" and the label
// survives.
std::string vtt_name(const std::string& srt_name) { return stem(srt_name) + ".vtt"; }

// The identifier keeps its slashes, while pct_encode also encodes any in the name, so the name is
// always the last single segment.
std::string subtitle_path(const std::string& video_id, const std::string& sub_name) {
  return "/subtitle/" + id_to_path(video_id) + "/" + pct_encode(sub_name);
}

std::string subtitle_vtt_path(const std::string& video_id, const std::string& sub_name) {
  if (is_vtt(sub_name)) return subtitle_path(video_id, sub_name);
  if (!is_srt(sub_name)) return "";
  // The route must turn this name back into its source, so it has to be built with vtt_name.
  return "/webvtt/" + id_to_path(video_id) + "/" + pct_encode(vtt_name(sub_name));
}

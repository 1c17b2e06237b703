// The byte transcripts of docs/protocol.md, replayed against the library on
// 127.0.0.1: the tree the page declares is built, each transcript's requests
// are sent as the page spells them and every reply is compared byte for
// byte, a close included. A change of behaviour fails here until the page
// changes with it.
//
// Page syntax: a ```fixture block (dir, file, fifo, link and root lines) and
// ```transcript name=NAME [key=value ...] blocks, whose key=value pairs are
// settings for that run. In a transcript "> " lines are requests and "< "
// lines replies: hex bytes, `text` for its bytes and (a group), each of
// which may be followed by *N to repeat it; "< end" is the server ending
// the connection (a reset counts) with nothing more sent. Consecutive
// request lines go out in one send, so a transcript can send requests ahead
// of their replies. "#" starts a comment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dova3s/dova3s.h"
#include "fixture.h"
#include "fresh_state.h"
#include "live_server.h"
#include "wire_client.h"

namespace {

// One line of a transcript, decoded; an end line carries no bytes.
struct Line {
  int no = 0;    // line number in the page
  char dir = 0;  // '>' request, '<' reply
  bool end = false;
  std::string bytes;
};

struct Transcript {
  std::string name;
  int no = 0;
  // Handed to dova3s_config in page order before the server starts.
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<Line> lines;
};

// arg is the content of a file or the target of a link, and stays empty for the other kinds.
struct FixtureLine {
  int no = 0;
  std::string kind, path, arg;
};

struct Page {
  std::vector<FixtureLine> fixture;
  std::vector<Transcript> transcripts;
  std::vector<std::string> failure_refs;  // names in the failure table's last column
  int failure_rows = 0;
  std::string error;  // the first thing that could not be read
};

// Gives -1 for anything that is not a hex digit, which callers test before they combine two
// digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// \n, \t, \\, \` and \xHH: how a fixture spells bytes a page cannot show.
bool unescape(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out->push_back(in[i]);
      continue;
    }
    // Steps onto the character behind the backslash; a backslash at the very end has none and is
    // an error.
    if (++i == in.size()) return false;
    switch (in[i]) {
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case '\\':
      case '`':
        out->push_back(in[i]);
        break;
      case 'x': {
        // i stands on the x here, so both i + 1 and i + 2 must lie inside the text.
        if (i + 2 >= in.size()) return false;
        int h = hex_digit(in[i + 1]), l = hex_digit(in[i + 2]);
        if (h < 0 || l < 0) return false;
        out->push_back(static_cast<char>(h * 16 + l));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Byte tokens up to a '#' outside `...`; false with *why on a bad token.
bool parse_bytes(const std::string& s, bool escapes, std::string* out, std::string* why) {
  // Bytes are appended to *out, which is not cleared first. As an example, 0a 00*3 `hi` gives 0a
  // 00 00 00 68 69.
  size_t i = 0;
  while (i < s.size()) {
    if (isspace(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    if (s[i] == '#') break;
    std::string piece;
    if (s[i] == '(') {
      // A group ends at the first closing bracket, so groups do not nest. Its inside is parsed by
      // this same function and then repeated as a whole: (01 02)*2 gives 01 02 01 02.
      size_t close = s.find(')', i);
      // The comma operator stores the reason and then yields false; the other error returns here
      // work the same way.
      if (close == std::string::npos) return *why = "unclosed (", false;
      if (!parse_bytes(s.substr(i + 1, close - i - 1), escapes, &piece, why)) return false;
      i = close + 1;
    } else if (s[i] == '`') {
      // With escapes on, a backtick behind a backslash belongs to the text; in transcripts a
      // backslash is an ordinary character.
      size_t close = i + 1;
      while (close < s.size() && (s[close] != '`' || (escapes && s[close - 1] == '\\'))) ++close;
      if (close >= s.size()) return *why = "unclosed `", false;
      std::string text = s.substr(i + 1, close - i - 1);
      if (!escapes)
        piece = text;
      else if (!unescape(text, &piece))
        return *why = "bad escape in " + text, false;
      i = close + 1;
    } else {
      if (i + 1 >= s.size() || hex_digit(s[i]) < 0 || hex_digit(s[i + 1]) < 0)
        return *why = "not a hex byte at \"" + s.substr(i, 8) + "\"", false;
      piece.push_back(static_cast<char>(hex_digit(s[i]) * 16 + hex_digit(s[i + 1])));
      i += 2;
    }
    size_t times = 1;
    if (i < s.size() && s[i] == '*') {
      // j marks the first digit, so i == j afterwards means that none followed the star. A count
      // of 0 is accepted and adds nothing.
      size_t j = ++i;
      while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
      if (i == j) return *why = "no count after *", false;
      times = std::stoul(s.substr(j, i - j));
    }
    // Tokens must be set apart by blanks: 0102 is refused after its first byte, 01 02 is two
    // bytes.
    if (i < s.size() && !isspace(static_cast<unsigned char>(s[i])))
      return *why = "no blank after a token at \"" + s.substr(i, 8) + "\"", false;
    for (size_t k = 0; k < times; ++k) *out += piece;
  }
  return true;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// The failure table: the one headed "| condition" under "## Failures".
void read_failure_row(Page* p, const std::string& line) {
  // The row's closing bar is its last character, so the search starts one before it and finds the
  // bar that opens the last cell. The caller has checked for a leading "| ", so the line has the
  // two characters this needs.
  size_t last = line.rfind('|', line.size() - 2);
  if (last == std::string::npos) return;
  std::string cell = line.substr(last + 1);
  ++p->failure_rows;
  // Takes the names between pairs of backticks. Setting a to the closing mark makes the next
  // search begin behind it, so the text between two names is not taken for one.
  for (size_t a = cell.find('`'); a != std::string::npos; a = cell.find('`', a + 1)) {
    size_t b = cell.find('`', a + 1);
    if (b == std::string::npos) break;
    p->failure_refs.push_back(cell.substr(a + 1, b - a - 1));
    a = b;
  }
}

// Reads the page line by line, with block telling which syntax applies. Errors do not stop the
// reading; the tests check p.error before they use the rest.
Page load_page() {
  Page p;
  std::ifstream in(DOVA3S_PROTOCOL_PAGE);
  if (!in) return p.error = "cannot read " DOVA3S_PROTOCOL_PAGE, p;
  std::string line;
  int no = 0;
  enum { none, fixture, transcript } block = none;
  bool in_failures = false, other_fence = false;
  // Keeps the first error, since later ones may merely follow from it. no is captured by
  // reference, so the message has the line being read.
  auto fail = [&](const std::string& why) {
    if (p.error.empty()) p.error = "line " + std::to_string(no) + ": " + why;
  };
  while (std::getline(in, line)) {
    ++no;
    if (block == none && line.rfind("```", 0) == 0) {
      std::vector<std::string> w = words(line.substr(3));
      if (!w.empty() && w[0] == "fixture") {
        block = fixture;
      } else if (!w.empty() && w[0] == "transcript") {
        block = transcript;
        Transcript t;
        t.no = no;
        for (size_t i = 1; i < w.size(); ++i) {
          // Split at the first equals sign, so a value may contain more of them. The name is set
          // apart and each other pair becomes a setting.
          size_t eq = w[i].find('=');
          if (eq == std::string::npos) {
            fail("transcript attribute without '='");
            continue;
          }
          std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
          if (k == "name")
            t.name = v;
          else
            t.settings.emplace_back(k, v);
        }
        if (t.name.empty()) fail("transcript without a name");
        // Added at the opening fence, even after an error, so that the lines that follow have a
        // transcript to go to.
        p.transcripts.push_back(t);
      } else {
        // Any other fence flips this, opening a block and then closing it; text in between is
        // skipped, so a heading or table shown as an example there does not count.
        other_fence = !other_fence;
      }
      continue;
    }
    if (block != none && line.rfind("```", 0) == 0) {
      block = none;
      continue;
    }
    if (block == none) {
      if (other_fence) continue;
      // A "### " heading does not match, so subsections stay within the failures section; the next
      // "## " heading ends it.
      if (line.rfind("## ", 0) == 0) in_failures = line.rfind("## Failures", 0) == 0;
      if (in_failures && line.rfind("| ", 0) == 0 && line.find("---") == std::string::npos &&
          line.rfind("| condition", 0) != 0)
        read_failure_row(&p, line);
      continue;
    }
    // In a fixture line a '#' starts a comment only behind a blank, so a#b stays one word.
    std::string body = line.substr(0, line.find(" #"));
    if (block == fixture) {
      std::vector<std::string> w = words(body);
      if (w.empty()) continue;
      FixtureLine f;
      f.no = no;
      f.kind = w[0];
      // Words are split at blanks before they are unescaped, so a path with a blank in it is
      // spelled a\x20b.
      if (w.size() < 2 || !unescape(w[1], &f.path)) {
        fail("fixture line needs a path");
        continue;
      }
      if (f.kind == "file") {
        std::string why;
        // The content is parsed from the raw line and not from the words, because `text` may hold
        // blanks that splitting would lose.
        size_t at = body.find(w[1]) + w[1].size();
        if (!parse_bytes(body.substr(at), true, &f.arg, &why)) fail(why);
      } else if (f.kind == "link") {
        if (w.size() < 3)
          fail("link needs a target");
        else
          f.arg = w[2];
      } else if (f.kind != "dir" && f.kind != "fifo" && f.kind != "root") {
        fail("unknown fixture kind " + f.kind);
      }
      p.fixture.push_back(f);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    // The mark may stand alone, which gives a line of no bytes; otherwise a blank must follow it.
    if ((line[0] != '>' && line[0] != '<') || (line.size() > 1 && line[1] != ' ')) {
      fail("a transcript line begins with \"> \" or \"< \"");
      continue;
    }
    Line l;
    l.no = no;
    l.dir = line[0];
    std::string rest = line.substr(1);
    // This cut at '#' serves only to recognise "end". The bytes are parsed from the uncut rest,
    // where a '#' inside `text` is data.
    std::vector<std::string> w = words(rest.substr(0, rest.find('#')));
    if (l.dir == '<' && w.size() == 1 && w[0] == "end") {
      l.end = true;
    } else {
      std::string why;
      if (!parse_bytes(rest, false, &l.bytes, &why)) fail(why);
    }
    p.transcripts.back().lines.push_back(l);
  }
  if (block != none) fail("a block is not closed");
  return p;
}

// Parsed once, at first use; the list of test names and the tests themselves share the result.
const Page& page() {
  static const Page p = load_page();
  return p;
}

// A page that cannot be read gives no names and so no replays; the plain ProtocolPage test is then
// the one that reports the error.
std::vector<std::string> transcript_names() {
  std::vector<std::string> names;
  for (const Transcript& t : page().transcripts) names.push_back(t.name);
  return names;
}

// Bytes for a message: hex, then the printable rendering.
std::string show(const std::string& b, size_t from, size_t n = 24) {
  std::ostringstream o;
  std::string text;
  for (size_t i = from; i < b.size() && i < from + n; ++i) {
    char hex[4];
    snprintf(hex, sizeof hex, "%02x ", static_cast<unsigned char>(b[i]));
    o << hex;
    text += isprint(static_cast<unsigned char>(b[i])) ? b[i] : '.';
  }
  return o.str() + " |" + text + "|";
}

class PageTranscript : public ::testing::TestWithParam<std::string> {
 protected:
  FreshState fresh_;
};

TEST(ProtocolPage, DeclaresItsTreeAndEveryFailureHasItsTranscript) {
  const Page& p = page();
  ASSERT_EQ("", p.error);
  EXPECT_FALSE(p.fixture.empty());
  std::map<std::string, int> seen;
  for (const Transcript& t : p.transcripts) {
    // The count is 0 the first time a name is met. Names must be unique because the replay looks
    // its transcript up by name and would run just the last of two.
    EXPECT_EQ(0, seen[t.name]++) << "two transcripts named " << t.name;
    EXPECT_FALSE(t.lines.empty()) << t.name;
  }
  // A lower bound, so that a table whose heading or form is no longer recognised fails here and
  // does not pass for want of rows.
  EXPECT_GE(p.failure_rows, 10);
  for (const std::string& ref : p.failure_refs)
    EXPECT_EQ(1u, seen.count(ref)) << "the failure table names " << ref << ", not on the page";
}

TEST_P(PageTranscript, RepliesAsThePageSays) {
  const Page& p = page();
  ASSERT_EQ("", p.error);
  const Transcript* t = nullptr;
  for (const Transcript& x : p.transcripts)
    if (x.name == GetParam()) t = &x;
  ASSERT_NE(nullptr, t);
  SCOPED_TRACE("transcript " + t->name + " at line " + std::to_string(t->no));

  TempDir tree;
  std::vector<std::string> roots;
  // The tree is built anew for each transcript, in page order; root lines create nothing and name
  // the directories the server is given.
  for (const FixtureLine& f : p.fixture) {
    if (f.kind == "dir") {
      tree.dir(f.path);
    } else if (f.kind == "file") {
      tree.file(f.path, f.arg);
    } else if (f.kind == "link") {
      tree.link(f.path, f.arg);
    } else if (f.kind == "fifo") {
      ASSERT_EQ(0, mkfifo((tree / f.path).c_str(), 0644)) << f.path;
    } else if (f.kind == "root") {
      roots.push_back(tree / f.path);
    }
  }
  for (const auto& [k, v] : t->settings)
    ASSERT_EQ(0, dova3s_config(k.c_str(), v.c_str()))
        << k << "=" << v << ": " << dova3s_last_error();
  LiveServer server(roots);
  ASSERT_TRUE(server.ok()) << server.error();
  WireClient c = WireClient::connect_tcp(server.port());
  ASSERT_TRUE(c.ok());

  // Request lines gather here until a reply line or the end of the transcript sends them in one
  // go.
  std::string pending;
  bool ended = false, send_failed = false;
  for (const Line& l : t->lines) {
    ASSERT_FALSE(ended) << "line " << l.no << ": bytes after the end of the connection";
    if (l.dir == '>') {
      pending += l.bytes;
      continue;
    }
    // A server that ends the connection may do so before taking every
    // request sent ahead: only an end may follow a send that failed.
    if (!pending.empty() && !c.raw(pending.data(), pending.size())) send_failed = true;
    pending.clear();
    if (l.end) {
      bool closed = false;
      // One byte is asked for although none should come: a byte means the server said more, and
      // nothing without closed set means it left the connection open.
      std::string more = c.read_until_closed(1, &closed, 10000);
      EXPECT_TRUE(more.empty() && closed)
          << "line " << l.no << ": the connection should end here, with nothing more; got "
          << (more.empty() ? "silence" : show(more, 0));
      ended = true;
      continue;
    }
    ASSERT_FALSE(send_failed) << "line " << l.no << ": a request could not be sent";
    bool closed = false;
    // Asks for just the length the page gives. Anything beyond it is left for the next reply line
    // or for the silence check at the end.
    std::string got = c.read_until_closed(l.bytes.size(), &closed, 5000);
    if (got == l.bytes) continue;
    size_t at = 0;
    while (at < got.size() && got[at] == l.bytes[at]) ++at;
    // Both dumps begin up to eight bytes before the difference, to show some context: a mismatch
    // at byte 20 is shown from 12, one at byte 5 from 0.
    size_t from = at > 8 ? at - 8 : 0;
    FAIL() << "line " << l.no << ": the reply differs at byte " << at << " of " << l.bytes.size()
           << (got.size() < l.bytes.size()
                   ? (closed ? " (the connection ended)" : " (it fell silent)")
                   : "")
           << "\n  page:   " << show(l.bytes, from) << "\n  server: " << show(got, from);
  }
  // Requests with no reply line after them are still unsent here; they go out now, and the page
  // then claims that the server stays silent.
  if (!pending.empty()) {
    ASSERT_TRUE(c.raw(pending.data(), pending.size()));
  }
  // Without this check a server that sends extra bytes after the last reply would pass. After an
  // end line the connection is gone and there is nothing to listen to.
  if (!ended) {
    EXPECT_TRUE(c.silent_for(200)) << "the server sent more than the page shows";
  }
}

// GoogleTest takes letters, digits and underscores in these names, so a-b becomes a_b. Two
// transcripts whose names differ only in punctuation would collide.
std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(, PageTranscript, ::testing::ValuesIn(transcript_names()), test_name);
// An unreadable page yields no parameters, which GoogleTest would otherwise report as a failure of
// its own.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PageTranscript);

}  // namespace

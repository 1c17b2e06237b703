/*
 * Parses the criteria of a Search into a tree and tests objects against it by class and title.
 * tokenize cuts the text into tokens closed by an end token, a recursive descent parser builds
 * nodes from them, and matches() evaluates the tree for each object. The parser lower-cases
 * properties, operators and values once, so evaluation lower-cases only the object's side. It also
 * refuses combinations that eval has no answer for, and eval depends on that.
 */
#include "web/dlna/search.h"

#include <string.h>

#include <vector>

namespace {

// Nested parentheses past this are refused: the parser recurses.
constexpr int kDepthMax = 16;

// ASCII letters only; the bytes of UTF-8 letters pass unchanged, so "É" and "é" stay different.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

struct token {
  enum kind_t { word, quoted, open, close, end } kind;
  std::string text;
};

bool tokenize(const std::string& s, std::vector<token>* out, std::string* why) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // strchr also finds the string's own terminator, so a NUL byte counts as white space here and
    // ends a word below.
    if (strchr(" \t\r\n", c) != nullptr) {
      ++i;
    } else if (c == '(' || c == ')') {
      out->push_back({c == '(' ? token::open : token::close, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      std::string v;
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        // A backslash makes the next character literal, so "a\"b" in quotes reads as a"b and the
        // inner quote does not end the value.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        v += s[i];
      }
      if (i >= s.size()) {
        *why = "a quoted value does not end";
        return false;
      }
      ++i;
      out->push_back({token::quoted, v});
    } else if (strchr("=!<>", c) != nullptr) {
      // ">=" and "!=" stay one token. "<", ">" and a lone "!" are read as words too, and it is the
      // parser that refuses them as operators.
      size_t n = i + 1 < s.size() && s[i + 1] == '=' ? 2 : 1;
      out->push_back({token::word, s.substr(i, n)});
      i += n;
    } else {
      size_t j = i;
      while (j < s.size() && strchr(" \t\r\n()\"=!<>", s[j]) == nullptr) ++j;
      // Operator characters end a word, so dc:title="x" needs no spaces and gives three tokens. A
      // word has at least one character, since all the delimiters were handled above, so the loop
      // moves on.
      out->push_back({token::word, s.substr(i, j - i)});
      i = j;
    }
  }
  out->push_back({token::end, ""});
  return true;
}

}  // namespace

// a and b are set only for any_of and each_of, and both are then non-null. A fresh node is of kind
// all, which is what "*" becomes.
struct search_criteria::node {
  enum kind_t { all, any_of, each_of, rel } kind = all;
  std::unique_ptr<node> a, b;
  std::string prop, op, value;  // rel: lower-cased property and operator

  bool eval(const std::string& cls, const std::string& title) const {
    switch (kind) {
      case all:
        return true;
      case any_of:
        return a->eval(cls, title) || b->eval(cls, title);
      case each_of:
        return a->eval(cls, title) && b->eval(cls, title);
      case rel:
        break;
    }
    if (op == "exists") {
      bool has = prop == "dc:title" || prop == "upnp:class" || prop == "@id" ||
                 prop == "@parentid" || prop == "@restricted" || prop == "res";
      // Presence is compared with what was asked: a property not in this list makes "exists false"
      // true.
      return has == (value == "true");
    }
    // String comparisons are without case.
    const std::string have = lower(prop == "upnp:class" ? cls : title);
    if (op == "=") return have == value;
    if (op == "!=") return have != value;
    // The class itself or one below it. The dot matters: object.item.videoItem takes
    // object.item.videoItem.movie, but not object.item.videoItemX.
    if (op == "derivedfrom")
      return have == value || (have.compare(0, value.size(), value) == 0 &&
                               have.size() > value.size() && have[value.size()] == '.');
    if (op == "contains") return have.find(value) != std::string::npos;
    if (op == "doesnotcontain") return have.find(value) == std::string::npos;
    // No test is needed: the parser lets no other operator through to this line.
    return have.compare(0, value.size(), value) == 0;  // startswith
  }
};

namespace {

using node = search_criteria::node;

// Methods return null on failure, with the reason in why, and leave at just past what they used on
// success.
struct parser {
  std::vector<token> t;
  size_t at = 0;
  std::string why;

  // There is no bounds check because at moves only past tokens that were recognised, and the end
  // token is never one of them.
  const token& peek() const { return t[at]; }
  bool is_word(const char* w) const {
    return peek().kind == token::word && lower(peek().text) == w;
  }

  std::unique_ptr<node> fail(const std::string& w) {
    // The first reason stays, as it is the closest to the mistake.
    if (why.empty()) why = w;
    return nullptr;
  }

  // "or" of "and"s of primaries: "and" binds closer.
  std::unique_ptr<node> expr(int depth) {
    if (depth > kDepthMax) return fail("the criteria are nested too deeply");
    return chain(depth, "or");
  }

  // One function serves both levels: for "or" the terms are "and" chains, for "and" they are
  // primaries. So x or y and z becomes x or (y and z), and equal operators group from the left.
  std::unique_ptr<node> chain(int depth, const char* op) {
    const bool any = strcmp(op, "or") == 0;
    auto term = [&] { return any ? chain(depth, "and") : primary(depth); };
    auto left = term();
    while (left != nullptr && is_word(op)) {
      ++at;
      auto right = term();
      if (right == nullptr) return nullptr;
      auto n = std::make_unique<node>();
      n->kind = any ? node::any_of : node::each_of;
      n->a = std::move(left);
      n->b = std::move(right);
      left = std::move(n);
    }
    return left;
  }

  std::unique_ptr<node> primary(int depth) {
    if (peek().kind == token::open) {
      ++at;
      // Only parentheses raise the depth, so 16 nested pairs are taken and the 17th is refused.
      auto inner = expr(depth + 1);
      if (inner == nullptr) return nullptr;
      if (peek().kind != token::close) return fail("a parenthesis is not closed");
      ++at;
      return inner;
    }
    if (peek().kind != token::word) return fail("a property is missing");
    auto n = std::make_unique<node>();
    n->kind = node::rel;
    n->prop = lower(peek().text);
    ++at;
    if (peek().kind != token::word) return fail("an operator is missing after " + n->prop);
    n->op = lower(peek().text);
    ++at;
    // Returns before the property check below, which is why exists works on any property.
    if (n->op == "exists") {
      if (!is_word("true") && !is_word("false")) return fail("exists takes true or false");
      n->value = lower(peek().text);
      ++at;
      return n;
    }
    if (peek().kind != token::quoted) return fail("a quoted value is missing after " + n->op);
    n->value = lower(peek().text);
    ++at;
    static const char* const kClassOps[] = {"=", "!=", "derivedfrom"};
    static const char* const kTitleOps[] = {"=", "!=", "contains", "doesnotcontain", "startswith"};
    // Each property has its own operators: upnp:class contains "video" is refused although
    // contains is valid for titles.
    bool ok = false;
    if (n->prop == "upnp:class")
      for (const char* o : kClassOps) ok |= n->op == o;
    else if (n->prop == "dc:title")
      for (const char* o : kTitleOps) ok |= n->op == o;
    else
      return fail("only upnp:class and dc:title can be searched, not " + n->prop);
    if (!ok) return fail(n->prop + " cannot be compared with " + n->op);
    return n;
  }
};

}  // namespace

// Defined here because destroying the unique_ptr needs the full node, which the header only
// declares.
search_criteria::search_criteria() = default;
search_criteria::~search_criteria() = default;

bool search_criteria::parse(const std::string& text, std::string* why) {
  // Dropped before anything can fail: after a failed parse matches() is false for every object.
  root_.reset();
  parser p;
  if (!tokenize(text, &p.t, why)) return false;
  // Two tokens are the star and the end token, so "*" counts only when it stands alone.
  if (p.t.size() == 2 && p.t[0].kind == token::word && p.t[0].text == "*") {
    root_ = std::make_unique<node>();
    return true;
  }
  auto n = p.expr(0);
  // A complete expression may still leave tokens behind, such as a stray closing parenthesis.
  if (n != nullptr && p.peek().kind != token::end) n = p.fail("the criteria go on after the end");
  if (n == nullptr) {
    *why = p.why;
    return false;
  }
  root_ = std::move(n);
  return true;
}

bool search_criteria::matches(const std::string& cls, const std::string& title) const {
  return root_ != nullptr && root_->eval(cls, title);
}

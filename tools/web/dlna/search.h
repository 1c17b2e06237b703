// Search's criteria: the subset of the ContentDirectory's grammar that
// clients send (Windows Media Player, consoles, TVs): upnp:class with
// derivedfrom, = and !=; dc:title with contains, doesNotContain,
// startsWith, = and !=; exists on any property; and, or, parentheses; "*".
#pragma once

#include <memory>
#include <string>

// How far one Search walks below its container: folders listed, and
// objects looked at.
constexpr size_t kSearchFolders = 256;
constexpr size_t kSearchObjects = 20000;

class search_criteria {
 public:
  search_criteria();
  ~search_criteria();
  // false with *why for what the grammar does not allow or this server
  // cannot answer (another property than the two above).
  bool parse(const std::string& text, std::string* why);
  bool matches(const std::string& cls, const std::string& title) const;

  struct node;

 private:
  std::unique_ptr<node> root_;
};

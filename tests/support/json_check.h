// Strict JSON check for every document the tests see.
#pragma once

#include <string>

// True when text is one valid JSON value (strict: no comments, no trailing
// commas, valid UTF-8).
bool parses_as_json(const std::string& text);

#include <map>

// Expected records, written out plainly (names must need no escaping).
std::string folder_rec(const std::string& name, const std::string& full, bool has);
std::string file_rec(const std::string& name, const std::string& ct, const std::string& type,
                     const std::string& folder, const std::string& full);
// Standard Base64 of s, as subtitle entries carry it.
std::string base64_of(const std::string& s);
// One entry of a subtitle array: the JSON-escaped name and the contents.
std::string subtitle_rec(const std::string& json_name, const std::string& content);
// The records keyed by entry name, joined into an array in the folder's own
// order (the order listings use).
std::string in_dir_order(const std::string& dir, const std::map<std::string, std::string>& recs);

// Identifiers in URLs: /media/<parts> with each part percent-encoded and
// "/" between them, and ?id=<percent-encoded identifier>.
//
// What comes out only ever reaches the server as an argument written by a
// JSON writer; the refusals here keep forms that no listing gives (and that
// could only probe the server's confinement) out of it altogether.
#pragma once

#include <string>

// The longest identifier a server takes.
constexpr size_t kIdentifierMax = 1200;

// The identifier of a path tail ("Movies/Film%20(2019).mkv"). false with a
// message on an empty part, a "." or ".." part (also between backslashes),
// a bad escape, NUL, invalid UTF-8 or a text that is too long.
bool id_from_path(const std::string& raw, std::string* id, std::string* why);
// The same for a query value, where "+" also stands for a space; "/" may be
// written as is or as %2F.
bool id_from_query(const std::string& raw, std::string* id, std::string* why);

// Everything but the unreserved characters percent-encoded ("/" too).
std::string pct_encode(const std::string& s);
// An identifier as a path tail: each part encoded, "/" kept between them.
std::string id_to_path(const std::string& id);

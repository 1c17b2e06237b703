// Strict JSON check for every document the tests see.
#pragma once

#include <string>

// True when text is one valid JSON value (strict: no comments, no trailing
// commas, valid UTF-8).
bool parses_as_json(const std::string& text);

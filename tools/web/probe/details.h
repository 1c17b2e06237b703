// The details a probe found, as the gateway serves them: the child's
// answer read as untrusted text and written anew with only the members
// the gateway knows, each of its type and within its range.
#pragma once

#include <string>
#include <string_view>

// False when the child's text is no JSON object; members that do not fit
// are left out rather than failing the whole answer.
bool clean_details(std::string_view child_json, std::string* out);

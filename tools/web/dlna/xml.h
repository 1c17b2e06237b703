// XML text for DIDL-Lite, SOAP replies and the descriptions.
#pragma once

#include <string>
#include <string_view>

// s as element text or attribute value: & < > " ' escaped, and the
// characters XML 1.0 cannot carry (C0 controls but tab, LF, CR; invalid
// UTF-8) replaced by U+FFFD so a client's parser never stops on a name.
std::string xml_escape(std::string_view s);

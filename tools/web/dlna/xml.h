// XML text for DIDL-Lite, SOAP replies and the descriptions.
#pragma once

#include <string>
#include <string_view>

// s as an attribute value (& < > " ' escaped) or, with attribute false, as
// element text (& < > only: quotes stay, which keeps a DIDL-Lite result
// inside a SOAP answer a fifth shorter). The characters XML 1.0 cannot
// carry (C0 controls but tab, LF, CR; invalid UTF-8) become U+FFFD so a
// client's parser never stops on a name.
std::string xml_escape(std::string_view s, bool attribute = true);

// The MediaServer's XML: every name a server lists comes out as text any
// XML parser takes back unchanged, and control bodies are read without a
// DTD, an entity or unbounded nesting.
#include <expat.h>
#include <gtest/gtest.h>

#include <string>

#include "web/dlna/soap.h"
#include "web/dlna/xml.h"

namespace {

// What an XML parser reads back from s as the text of one element, or
// "<error>".
std::string parsed_back(const std::string& s) {
  // The same text is used in both places because each has its own traps: a quote would end the
  // attribute, and a parser turns an unescaped tab or newline there into a space.
  std::string doc = "<a x=\"" + s + "\">" + s + "</a>";
  struct ud_t {
    std::string text, attr;
  } ud;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &ud);
  // Expat passes attributes as a flat array of names and values that ends with null, so at[1] is
  // the value of x.
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char*, const XML_Char** at) {
        static_cast<ud_t*>(u)->attr = at[0] != nullptr ? at[1] : "";
      },
      nullptr);
  // Expat may hand over one run of text in several pieces, for instance around an entity or a
  // newline, so the pieces are appended.
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* c, int n) {
    static_cast<ud_t*>(u)->text.append(c, static_cast<size_t>(n));
  });
  // XML_TRUE marks this as the last piece, so an element left open counts as an error too.
  bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  if (!ok) return "<error>";
  // The attribute and the text must agree: both are written by one escaper.
  return ud.attr == ud.text ? ud.text : "<differ>";
}

// The same for text alone.
std::string parsed_text(const std::string& s) {
  // Text escaped without its quotes could not stand in an attribute, so this one checks element
  // content only.
  std::string doc = "<a>" + s + "</a>";
  std::string text;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &text);
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* c, int n) {
    static_cast<std::string*>(u)->append(c, static_cast<size_t>(n));
  });
  bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok ? text : "<error>";
}

TEST(DlnaXml, EscapedTextParsesBackAsItWas) {
  // Where back is given, each byte that cannot be kept becomes one U+FFFD, written \xef\xbf\xbd. A
  // bell is one byte and gives one; the cut sequence \xe6\x98 gives two; the noncharacter
  // \xef\xbf\xbe gives three.
  const struct {
    const char* in;
    const char* back;  // null: the same as in
  } kCases[] = {
      {"plain", nullptr},
      {"a&b", nullptr},
      {"<img src=x>", nullptr},
      {"\"double\" and 'single'", nullptr},
      {"&amp; already", nullptr},
      {"]]> ends CDATA", nullptr},
      {"tab\there\nline\rcr", nullptr},
      {"\xc3\xa9t\xc3\xa9 \xe6\x98\xa0\xe7\x94\xbb \xf0\x9f\x8e\xac", nullptr},
      {"bell\x07", "bell\xef\xbf\xbd"},                  // no XML 1.0 character
      {"bad\xff utf8", "bad\xef\xbf\xbd utf8"},          // a stray byte
      {"cut \xe6\x98", "cut \xef\xbf\xbd\xef\xbf\xbd"},  // a sequence cut short
      {"over\xc0\xae", "over\xef\xbf\xbd\xef\xbf\xbd"},  // an overlong "."
      {"sur\xed\xa0\x80", "sur\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"nonchar\xef\xbf\xbe", "nonchar\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : kCases) {
    std::string in = c.in;
    EXPECT_EQ(c.back != nullptr ? c.back : in, parsed_back(xml_escape(in))) << in;
  }
  // Kept out of the table, whose C strings would end at the NUL; the length 4 keeps it in.
  EXPECT_EQ("nul\xef\xbf\xbd", parsed_back(xml_escape(std::string("nul\0", 4))));
  EXPECT_EQ("&lt;a&gt; &amp; &quot;&apos;", xml_escape("<a> & \"'"));
  // As element text, quotes stay as they are.
  for (const auto& c : kCases) {
    std::string in = c.in;
    std::string text = xml_escape(in, false);
    EXPECT_EQ(c.back != nullptr ? c.back : in, parsed_text(text)) << in;
  }
  // A carriage return is written as a reference even in text, because an XML parser turns a bare
  // one into a newline. A tab survives there as it is.
  EXPECT_EQ("&lt;a&gt; &amp; \"'\t&#13;", xml_escape("<a> & \"'\t\r", false));
}

// Wraps inner in a SOAP envelope. The prolog goes before the root element, the only place where an
// XML declaration or a DTD may stand.
std::string envelope(const std::string& inner, const std::string& prolog = "") {
  return prolog +
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

// One argument with entities, one in CDATA and one that is empty, so the reader is tried on each
// way a value can be written.
const char kBrowse[] =
    "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
    "<ObjectID>a &amp; &lt;b&gt;</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"
    "<Filter><![CDATA[*<x>]]></Filter><StartingIndex></StartingIndex></u:Browse>";

TEST(DlnaSoap, ReadsTheActionAndItsArguments) {
  soap_call c;
  std::string why;
  ASSERT_TRUE(soap_read(envelope(kBrowse, "<?xml version=\"1.0\"?>\n"), &c, &why)) << why;
  EXPECT_EQ("urn:schemas-upnp-org:service:ContentDirectory:1", c.service);
  EXPECT_EQ("Browse", c.action);
  ASSERT_EQ(4u, c.args.size());
  EXPECT_EQ("a & <b>", *c.arg("ObjectID"));
  EXPECT_EQ("*<x>", *c.arg("Filter"));
  EXPECT_EQ("", *c.arg("StartingIndex"));
  // A missing argument gives null, while the empty StartingIndex above gives an empty string:
  // callers can tell the two apart.
  EXPECT_EQ(nullptr, c.arg("RequestedCount"));
  // A header before the body, and prefixes of the client's own choosing.
  std::string other =
      "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Header><h><i/></h>"
      "</E:Header><E:Body><m:GetSystemUpdateID "
      "xmlns:m=\"urn:schemas-upnp-org:service:ContentDirectory:1\"/></E:Body></E:Envelope>";
  // c still holds the Browse call with its four arguments. A read has to clear them, or the empty
  // list expected below would not be empty.
  ASSERT_TRUE(soap_read(other, &c, &why)) << why;
  EXPECT_EQ("GetSystemUpdateID", c.action);
  EXPECT_TRUE(c.args.empty());
}

TEST(DlnaSoap, RefusesWhatIsNoPlainActionCall) {
  std::string deep;
  // kSoapDepthMax nested elements, placed inside Envelope and Header below, go past the limit by
  // those two levels at least.
  for (int i = 0; i < kSoapDepthMax; ++i) deep = "<d>" + deep + "</d>";
  // Most bodies break one rule and are well-formed otherwise. The DTD with nothing in it is
  // refused as such, before any entity is declared, and the comment in the "too long" row reaches
  // kSoapBodyMax by itself, before the envelope is counted.
  const struct {
    const char* what;
    std::string body;
  } kCases[] = {
      {"empty", ""},
      {"not XML", "Browse please"},
      {"cut short", envelope(kBrowse).substr(0, 120)},
      {"no envelope", "<Envelope><Body>" + std::string(kBrowse) + "</Body></Envelope>"},
      {"no action", envelope("")},
      {"two actions", envelope(std::string(kBrowse) + kBrowse)},
      {"an argument with elements",
       envelope("<u:Browse xmlns:u=\"x\"><ObjectID><i>0</i></ObjectID></u:Browse>")},
      {"too deep", "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header>" +
                       deep + "</s:Header><s:Body>" + kBrowse + "</s:Body></s:Envelope>"},
      {"a DTD", envelope(kBrowse, "<!DOCTYPE s:Envelope []>")},
      {"an entity", envelope("<u:Browse xmlns:u=\"x\"><ObjectID>&e;</ObjectID></u:Browse>",
                             "<!DOCTYPE s:Envelope [<!ENTITY e \"boom\">]>")},
      {"an external entity",
       envelope("<u:Browse xmlns:u=\"x\"><ObjectID>&e;</ObjectID></u:Browse>",
                "<!DOCTYPE s:Envelope [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>")},
      {"an undeclared entity", envelope("<u:Browse xmlns:u=\"x\"><O>&e;</O></u:Browse>")},
      {"too long",
       envelope(std::string(kBrowse) + "<!--" + std::string(kSoapBodyMax, 'x') + "-->")},
  };
  for (const auto& c : kCases) {
    soap_call call;
    std::string why;
    EXPECT_FALSE(soap_read(c.body, &call, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    // Nothing half-read may stay behind. With two actions, for example, the first one is complete
    // before the second shows the body to be wrong.
    EXPECT_TRUE(call.action.empty() && call.args.empty()) << c.what;
  }
}

TEST(DlnaSoap, SoapActionHeaders) {
  const struct {
    const char* h;
    const char* service;  // null: refused
    const char* action;
  } kCases[] = {
      {"\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"",
       "urn:schemas-upnp-org:service:ContentDirectory:1", "Browse"},
      {"urn:x:1#Search", "urn:x:1", "Search"},
      {" \"urn:x:1#A\" ", "urn:x:1", "A"},
      {"\"urn:x:1\"", nullptr, nullptr},
      {"#Browse", nullptr, nullptr},
      {"urn:x:1#", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    std::string s, a;
    bool ok = soap_action_parse(c.h, &s, &a);
    EXPECT_EQ(c.service != nullptr, ok) << c.h;
    // The second condition protects the comparison: were a bad header taken by mistake, c.service
    // would be null and could not be compared with a string. The check above has then already
    // failed.
    if (ok && c.service != nullptr) {
      EXPECT_EQ(c.service, s);
      EXPECT_EQ(c.action, a);
    }
  }
}

}  // namespace

/*
 * Reads SOAP control requests and writes their responses and faults. soap_read runs expat over the
 * body, and the handlers share one reader whose depth tells what an element is: 1 the envelope, 2
 * its header or body, 3 the action, 4 an argument. A handler that meets something unacceptable
 * records why and stops the parser, and soap_read then returns an empty call. soap_action_parse
 * splits the header that names the same action, and the two writers put their content between a
 * common head and tail.
 */
#include "web/dlna/soap.h"

#include <expat.h>

#include "web/dlna/xml.h"

namespace {

constexpr std::string_view kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
// Expat puts this between namespace and local name. XML names cannot contain it, so the last one
// in the string is the border.
constexpr char kNsSep = '|';

struct reader {
  XML_Parser p = nullptr;
  soap_call* out = nullptr;
  std::string why;
  int depth = 0;
  bool in_body = false;
  bool have_action = false;
  bool in_arg = false;  // at depth 4 inside the action
  std::string text;

  void stop(const std::string& w) {
    // Expat can still make a callback after a stop, so only the first reason is kept.
    if (why.empty()) why = w;
    XML_StopParser(p, XML_FALSE);
  }
};

// "uri|local" as its two parts (a local name holds no "|", a URI may).
void split(const char* name, std::string_view* ns, std::string_view* local) {
  std::string_view n(name);
  size_t bar = n.rfind(kNsSep);
  *ns = bar == std::string_view::npos ? std::string_view() : n.substr(0, bar);
  *local = bar == std::string_view::npos ? n : n.substr(bar + 1);
}

void on_start(void* ud, const XML_Char* name, const XML_Char**) {
  reader* r = static_cast<reader*>(ud);
  // Counted before the switch, so the root element is at depth 1; on_end counts down last and sees
  // the same number.
  if (++r->depth > kSoapDepthMax) return r->stop("the body is nested too deeply");
  std::string_view ns, local;
  split(name, &ns, &local);
  switch (r->depth) {
    case 1:
      if (ns != kEnvelopeNs || local != "Envelope") return r->stop("the body is no SOAP envelope");
      break;
    case 2:
      // A Header at this level leaves in_body false, and what it contains is skipped below.
      r->in_body = ns == kEnvelopeNs && local == "Body";
      break;
    case 3:
      if (!r->in_body) break;
      if (r->have_action) return r->stop("the body holds more than one action");
      r->have_action = true;
      // The action's namespace is the service type it is meant for.
      r->out->service.assign(ns);
      r->out->action.assign(local);
      break;
    case 4:
      if (!r->in_body) break;
      r->in_arg = true;
      r->text.clear();
      // Only the local name is kept. Arguments stay in the order sent, repeated ones included.
      r->out->args.emplace_back(std::string(local), std::string());
      break;
    default:
      if (r->in_body) return r->stop("an argument holds elements");
  }
}

void on_end(void* ud, const XML_Char*) {
  reader* r = static_cast<reader*>(ud);
  if (r->depth == 4 && r->in_arg) {
    // An argument without text ends as "", which still differs from one that was not sent.
    r->out->args.back().second = std::move(r->text);
    r->text.clear();
    r->in_arg = false;
  }
  if (r->depth == 2) r->in_body = false;
  --r->depth;
}

void on_text(void* ud, const XML_Char* s, int len) {
  reader* r = static_cast<reader*>(ud);
  // Expat may deliver one text in pieces, for example around an entity as in a&amp;b, so it is
  // appended. White space between arguments is dropped because in_arg is false there.
  if (r->in_arg && r->depth == 4) r->text.append(s, static_cast<size_t>(len));
}

void on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // Without a declaration no entities can be defined, so just XML's predefined ones occur and text
  // cannot grow by expansion.
  static_cast<reader*>(ud)->stop("the body has a document type declaration");
}

}  // namespace

// Gives the first argument of that name, or null. The pointer leads into args and is good only
// while they stay unchanged.
const std::string* soap_call::arg(std::string_view name) const {
  for (const auto& a : args)
    if (a.first == name) return &a.second;
  return nullptr;
}

bool soap_read(std::string_view body, soap_call* out, std::string* why) {
  *out = soap_call{};
  // Also keeps the size within the int that XML_Parse takes.
  if (body.size() > kSoapBodyMax) {
    *why = "the body is longer than " + std::to_string(kSoapBodyMax) + " bytes";
    return false;
  }
  const XML_Char sep[] = {kNsSep, '\0'};
  XML_Parser p = XML_ParserCreateNS("UTF-8", sep[0]);
  if (p == nullptr) {
    *why = "out of memory";
    return false;
  }
  reader r;
  r.p = p;
  r.out = out;
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  XML_SetStartDoctypeDeclHandler(p, on_doctype);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks this as the last piece, so a body that breaks off is an error.
  XML_Status st = XML_Parse(p, body.data(), static_cast<int>(body.size()), XML_TRUE);
  // A handler's stop makes XML_Parse fail as well; its own reason says more than expat's and is
  // kept.
  if (st != XML_STATUS_OK && r.why.empty())
    r.why = std::string("the body is not well-formed XML: ") +
            XML_ErrorString(XML_GetErrorCode(p)) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(p));
  XML_ParserFree(p);
  // An envelope with an empty Body is well-formed XML and gets through the parser, so it is caught
  // here.
  if (r.why.empty() && !r.have_action) r.why = "the body holds no action";
  if (!r.why.empty()) {
    *why = r.why;
    *out = soap_call{};
    return false;
  }
  return true;
}

bool soap_action_parse(std::string_view h, std::string* service, std::string* action) {
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
  // Takes "urn:schemas-upnp-org:service:ContentDirectory:1#Browse" with or without its quotes and
  // gives the part before the # as service and Browse as action.
  if (h.size() >= 2 && h.front() == '"' && h.back() == '"') h = h.substr(1, h.size() - 2);
  size_t hash = h.rfind('#');
  // Both parts must be non-empty; otherwise the outputs are left as they were.
  if (hash == std::string_view::npos || hash == 0 || hash + 1 == h.size()) return false;
  service->assign(h.substr(0, hash));
  action->assign(h.substr(hash + 1));
  return true;
}

namespace {

const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
const char kTail[] = "</s:Body></s:Envelope>\n";

}  // namespace

std::string soap_response(const std::string& service, const std::string& action,
                          const soap_args& out) {
  std::string s = kHead;
  // Action and argument names go in as they are and must be valid XML names; only the service and
  // the values are escaped.
  s += "<u:" + action + "Response xmlns:u=\"" + xml_escape(service) + "\">";
  for (const auto& a : out)
    s += "<" + a.first + ">" + xml_escape(a.second, false) + "</" + a.first + ">";
  s += "</u:" + action + "Response>";
  return s + kTail;
}

// UPnP fixes the fault code and string for every error, so what went wrong stands only in
// errorCode and errorDescription: 401, for instance, is an invalid action.
std::string soap_fault(int code, const std::string& description) {
  std::string s = kHead;
  s += "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
       "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
       std::to_string(code) + "</errorCode><errorDescription>" + xml_escape(description, false) +
       "</errorDescription></UPnPError></detail></s:Fault>";
  return s + kTail;
}

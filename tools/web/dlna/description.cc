/*
 * Writes the XML a UPnP control point reads before it calls the gateway, and makes the UUID the
 * device is known by. The tables hold the actions and state variables of the services, and scpd
 * turns one pair of them into a service description. The names in kDlnaServices tie the rest
 * together: device_description builds URLs from them, and find_service and service_description
 * choose by them.
 */
#include "web/dlna/description.h"

#include <nettle/sha1.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "web/dlna/xml.h"

namespace {

// The namespace of this program's name-based UUIDs (itself a random one).
constexpr uint8_t kUuidNamespace[16] = {0x5f, 0x0c, 0x8e, 0x2a, 0x71, 0xd4, 0x4b, 0x39,
                                        0x9a, 0x66, 0x13, 0xe0, 0xbd, 0x42, 0x07, 0xc5};

// var must name a row in the same service's variable table; scpd writes it out without checking
// that it exists.
struct arg {
  const char* name;
  bool in;
  const char* var;
};
// args only points at its array, which lasts as long as the static table holding it; an action
// built inside a function must not outlive it.
struct action {
  const char* name;
  std::initializer_list<arg> args;
};
struct var {
  const char* name;
  const char* type;
  bool evented;
  std::initializer_list<const char*> allowed;
};

const action kCdActions[] = {
    {"GetSearchCapabilities", {{"SearchCaps", false, "SearchCapabilities"}}},
    {"GetSortCapabilities", {{"SortCaps", false, "SortCapabilities"}}},
    {"GetSystemUpdateID", {{"Id", false, "SystemUpdateID"}}},
    {"Browse",
     {{"ObjectID", true, "A_ARG_TYPE_ObjectID"},
      {"BrowseFlag", true, "A_ARG_TYPE_BrowseFlag"},
      {"Filter", true, "A_ARG_TYPE_Filter"},
      {"StartingIndex", true, "A_ARG_TYPE_Index"},
      {"RequestedCount", true, "A_ARG_TYPE_Count"},
      {"SortCriteria", true, "A_ARG_TYPE_SortCriteria"},
      {"Result", false, "A_ARG_TYPE_Result"},
      {"NumberReturned", false, "A_ARG_TYPE_Count"},
      {"TotalMatches", false, "A_ARG_TYPE_Count"},
      {"UpdateID", false, "A_ARG_TYPE_UpdateID"}}},
    {"Search",
     {{"ContainerID", true, "A_ARG_TYPE_ObjectID"},
      {"SearchCriteria", true, "A_ARG_TYPE_SearchCriteria"},
      {"Filter", true, "A_ARG_TYPE_Filter"},
      {"StartingIndex", true, "A_ARG_TYPE_Index"},
      {"RequestedCount", true, "A_ARG_TYPE_Count"},
      {"SortCriteria", true, "A_ARG_TYPE_SortCriteria"},
      {"Result", false, "A_ARG_TYPE_Result"},
      {"NumberReturned", false, "A_ARG_TYPE_Count"},
      {"TotalMatches", false, "A_ARG_TYPE_Count"},
      {"UpdateID", false, "A_ARG_TYPE_UpdateID"}}},
    {"X_GetFeatureList", {{"FeatureList", false, "A_ARG_TYPE_Featurelist"}}},
};
// Each variable the actions above refer to has its row here. The A_ARG_TYPE_ rows exist only to
// give arguments a type.
const var kCdVars[] = {
    {"SearchCapabilities", "string", false, {}},
    {"SortCapabilities", "string", false, {}},
    {"SystemUpdateID", "ui4", true, {}},
    {"A_ARG_TYPE_ObjectID", "string", false, {}},
    {"A_ARG_TYPE_Result", "string", false, {}},
    {"A_ARG_TYPE_SearchCriteria", "string", false, {}},
    {"A_ARG_TYPE_BrowseFlag", "string", false, {"BrowseMetadata", "BrowseDirectChildren"}},
    {"A_ARG_TYPE_Filter", "string", false, {}},
    {"A_ARG_TYPE_SortCriteria", "string", false, {}},
    {"A_ARG_TYPE_Index", "ui4", false, {}},
    {"A_ARG_TYPE_Count", "ui4", false, {}},
    {"A_ARG_TYPE_UpdateID", "ui4", false, {}},
    {"A_ARG_TYPE_Featurelist", "string", false, {}},
};

const action kCmActions[] = {
    {"GetProtocolInfo",
     {{"Source", false, "SourceProtocolInfo"}, {"Sink", false, "SinkProtocolInfo"}}},
    {"GetCurrentConnectionIDs", {{"ConnectionIDs", false, "CurrentConnectionIDs"}}},
    {"GetCurrentConnectionInfo",
     {{"ConnectionID", true, "A_ARG_TYPE_ConnectionID"},
      {"RcsID", false, "A_ARG_TYPE_RcsID"},
      {"AVTransportID", false, "A_ARG_TYPE_AVTransportID"},
      {"ProtocolInfo", false, "A_ARG_TYPE_ProtocolInfo"},
      {"PeerConnectionManager", false, "A_ARG_TYPE_ConnectionManager"},
      {"PeerConnectionID", false, "A_ARG_TYPE_ConnectionID"},
      {"Direction", false, "A_ARG_TYPE_Direction"},
      {"Status", false, "A_ARG_TYPE_ConnectionStatus"}}},
};
// The evented flag only announces events. The values come from the props function given to
// event_hub, so its names have to agree with the rows marked true.
const var kCmVars[] = {
    {"SourceProtocolInfo", "string", true, {}},
    {"SinkProtocolInfo", "string", true, {}},
    {"CurrentConnectionIDs", "string", true, {}},
    {"A_ARG_TYPE_ConnectionStatus",
     "string",
     false,
     {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel", "Unknown"}},
    {"A_ARG_TYPE_ConnectionManager", "string", false, {}},
    {"A_ARG_TYPE_Direction", "string", false, {"Input", "Output"}},
    {"A_ARG_TYPE_ProtocolInfo", "string", false, {}},
    {"A_ARG_TYPE_ConnectionID", "i4", false, {}},
    {"A_ARG_TYPE_AVTransportID", "i4", false, {}},
    {"A_ARG_TYPE_RcsID", "i4", false, {}},
};

const action kRegActions[] = {
    {"IsAuthorized",
     {{"DeviceID", true, "A_ARG_TYPE_DeviceID"}, {"Result", false, "A_ARG_TYPE_Result"}}},
    {"IsValidated",
     {{"DeviceID", true, "A_ARG_TYPE_DeviceID"}, {"Result", false, "A_ARG_TYPE_Result"}}},
    {"RegisterDevice",
     {{"RegistrationReqMsg", true, "A_ARG_TYPE_RegistrationReqMsg"},
      {"RegistrationRespMsg", false, "A_ARG_TYPE_RegistrationRespMsg"}}},
};
// The evented rows belong to no action. A_ARG_TYPE_Result is an int here but a string in
// ContentDirectory, which is why each service keeps its own table.
const var kRegVars[] = {
    {"A_ARG_TYPE_DeviceID", "string", false, {}},
    {"A_ARG_TYPE_Result", "int", false, {}},
    {"A_ARG_TYPE_RegistrationReqMsg", "bin.base64", false, {}},
    {"A_ARG_TYPE_RegistrationRespMsg", "bin.base64", false, {}},
    {"AuthorizationGrantedUpdateID", "ui4", true, {}},
    {"AuthorizationDeniedUpdateID", "ui4", true, {}},
    {"ValidationSucceededUpdateID", "ui4", true, {}},
    {"ValidationRevokedUpdateID", "ui4", true, {}},
};

// A and V are deduced from the arrays, so no count can go stale when a row is added. Names and
// types go in unescaped, so the tables must hold no XML markup characters.
template <size_t A, size_t V>
std::string scpd(const action (&actions)[A], const var (&vars)[V]) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>";
  for (const action& a : actions) {
    x += "<action><name>" + std::string(a.name) + "</name><argumentList>";
    for (const arg& g : a.args)
      x += std::string("<argument><name>") + g.name + "</name><direction>" + (g.in ? "in" : "out") +
           "</direction><relatedStateVariable>" + g.var + "</relatedStateVariable></argument>";
    x += "</argumentList></action>";
  }
  x += "</actionList><serviceStateTable>";
  for (const var& v : vars) {
    x += std::string("<stateVariable sendEvents=\"") + (v.evented ? "yes" : "no") + "\"><name>" +
         v.name + "</name><dataType>" + v.type + "</dataType>";
    // An empty list means the variable is unrestricted, and the element is left out altogether.
    if (v.allowed.size() != 0) {
      x += "<allowedValueList>";
      for (const char* a : v.allowed) x += std::string("<allowedValue>") + a + "</allowedValue>";
      x += "</allowedValueList>";
    }
    x += "</stateVariable>";
  }
  return x + "</serviceStateTable></scpd>\n";
}

}  // namespace

// The match is exact and case-sensitive, and the pointer stays valid for the whole run. The array
// is a header constant with a separate copy in each source file, and event_hub compares services
// by address, so take the pointers given to it from here.
const dlna_service* find_service(const std::string& name) {
  for (const dlna_service& s : kDlnaServices)
    if (name == s.name) return &s;
  return nullptr;
}

// Hashes the 16 namespace bytes and then the text, as a version 5 UUID is defined. Changing the
// namespace or the order would give the same text a new identity.
std::string name_uuid(const std::string& text) {
  sha1_ctx c;
  sha1_init(&c);
  sha1_update(&c, sizeof kUuidNamespace, kUuidNamespace);
  sha1_update(&c, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  uint8_t h[SHA1_DIGEST_SIZE];
  sha1_digest(&c, sizeof h, h);
  // The top four bits are replaced here and the top two in h[8]: 0xab becomes 0x5b, and there 0xff
  // becomes 0xbf. Of the 20 digest bytes only the first 16 are used.
  h[6] = static_cast<uint8_t>((h[6] & 0x0f) | 0x50);  // version 5
  h[8] = static_cast<uint8_t>((h[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  char out[37];
  snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11], h[12], h[13],
           h[14], h[15]);
  return out;
}

// The name and the version are escaped, but uuid goes in as it is and gets its "uuid:" prefix
// here, so pass the bare form that name_uuid returns.
std::string device_description(const std::string& friendly_name, const std::string& uuid,
                               const std::string& version) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
      "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
      "<deviceType>" +
      std::string(kMediaServerType) +
      "</deviceType>"
      "<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>"
      "<friendlyName>" +
      xml_escape(friendly_name) +
      "</friendlyName>"
      "<manufacturer>dova3s</manufacturer>"
      "<modelDescription>dova3s media gateway</modelDescription>"
      "<modelName>dova3s-web</modelName>"
      "<modelNumber>" +
      xml_escape(version) + "</modelNumber><UDN>uuid:" + uuid + "</UDN><iconList>";
  // 48 gives /dlna/icon-48.png, declared as 48 by 48; a size added here needs a PNG served at the
  // matching path.
  for (int px : {48, 120}) {
    std::string n = std::to_string(px);
    x += "<icon><mimetype>image/png</mimetype><width>" + n + "</width><height>" + n +
         "</height><depth>32</depth><url>/dlna/icon-" + n + ".png</url></icon>";
  }
  x += "</iconList><serviceList>";
  // The URLs hold no host, so a client resolves them against the address it fetched this
  // description from. ContentDirectory gets /dlna/ContentDirectory.xml,
  // /dlna/control/ContentDirectory and /dlna/event/ContentDirectory.
  for (const dlna_service& s : kDlnaServices) {
    std::string n = s.name;
    x += "<service><serviceType>" + std::string(s.type) + "</serviceType><serviceId>" + s.id +
         "</serviceId><SCPDURL>/dlna/" + n + ".xml</SCPDURL><controlURL>/dlna/control/" + n +
         "</controlURL><eventSubURL>/dlna/event/" + n + "</eventSubURL></service>";
  }
  return x + "</serviceList><presentationURL>/</presentationURL></device></root>\n";
}

// A name matching neither test gets the registrar's tables, so a service added to kDlnaServices
// needs its own test here.
std::string service_description(const dlna_service& s) {
  if (strcmp(s.name, "ContentDirectory") == 0) return scpd(kCdActions, kCdVars);
  if (strcmp(s.name, "ConnectionManager") == 0) return scpd(kCmActions, kCmVars);
  return scpd(kRegActions, kRegVars);
}

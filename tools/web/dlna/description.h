// What the MediaServer says about itself: its identity, the device
// description and the description of each service (SCPD).
#pragma once

#include <stdint.h>

#include <string>

constexpr const char* kMediaServerType = "urn:schemas-upnp-org:device:MediaServer:1";

struct dlna_service {
  const char* name;  // the last part of its URLs: /dlna/control/NAME, /dlna/NAME.xml
  const char* type;
  const char* id;
};
constexpr dlna_service kDlnaServices[] = {
    {"ContentDirectory", "urn:schemas-upnp-org:service:ContentDirectory:1",
     "urn:upnp-org:serviceId:ContentDirectory"},
    {"ConnectionManager", "urn:schemas-upnp-org:service:ConnectionManager:1",
     "urn:upnp-org:serviceId:ConnectionManager"},
    {"X_MS_MediaReceiverRegistrar", "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1",
     "urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar"},
};
// The service of that name, or nullptr.
const dlna_service* find_service(const std::string& name);

// A name-based (SHA-1) UUID of the text, without "uuid:": the same text
// gives the same UUID on every start, which TVs key their lists by.
std::string name_uuid(const std::string& text);

// The device description; friendly_name as given (it is escaped here).
std::string device_description(const std::string& friendly_name, const std::string& uuid,
                               const std::string& version);
// The SCPD of a service.
std::string service_description(const dlna_service& s);

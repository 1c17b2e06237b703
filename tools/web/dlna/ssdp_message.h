// SSDP datagrams: reading a search and writing the answers and
// announcements. No sockets here, so the reader can be fuzzed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The largest datagram read; a longer one is not a search of any client.
constexpr size_t kSsdpDatagramMax = 4096;
constexpr int kSsdpMaxAge = 1800;
// A search's answers wait a random time within its MX, but never longer
// than this, so a TV's list fills at once.
constexpr int kSsdpDelayCapMs = 500;

struct ssdp_search {
  std::string st;  // the search target as sent
  int mx = -1;     // seconds; -1 when the search gave none (or a bad one)
};

// An M-SEARCH for ssdp:discover, or false for anything else (a NOTIFY, an
// answer, a malformed text).
bool parse_msearch(std::string_view datagram, ssdp_search* out);

// One notification type of the device and its USN.
struct ssdp_target {
  std::string type;  // ST or NT: "upnp:rootdevice", "uuid:...", a urn
  std::string usn;
};

// Every type the device announces: root device, its uuid, the device type,
// the three services.
std::vector<ssdp_target> ssdp_targets(const std::string& uuid);
// Those a search target asks for: all for ssdp:all, else the one named
// (none for a type or version the device lacks).
std::vector<ssdp_target> ssdp_matches(const std::string& uuid, const std::string& st);

// An answer to a search: location is the description's URL; date an
// RFC 1123 time.
std::string ssdp_answer(const ssdp_target& t, const std::string& location,
                        const std::string& server, const std::string& date);
// NOTIFY ssdp:alive, or ssdp:byebye (location and server unused).
std::string ssdp_notify(const ssdp_target& t, bool alive, const std::string& location,
                        const std::string& server);

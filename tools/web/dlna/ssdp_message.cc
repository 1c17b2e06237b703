/*
 * Turns SSDP text into values and back, keeping no state between calls. parse_msearch() reduces a
 * datagram to its target and wait, ssdp_matches() picks the device's targets that fit, and
 * ssdp_answer() and ssdp_notify() write one datagram for one target. The target list comes from
 * ssdp_targets() alone, so searches and announcements agree on it.
 */
#include "web/dlna/ssdp_message.h"

#include <stdlib.h>

#include "web/dlna/description.h"

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool same_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Also drops a trailing CR, which lets the parser split at LF and accept both CRLF and bare LF
// line ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// Writes *out only on success. The blank line ending the head may be missing: the end of the
// datagram ends it too.
bool parse_msearch(std::string_view d, ssdp_search* out) {
  if (d.size() > kSsdpDatagramMax) return false;
  size_t eol = d.find('\n');
  if (eol == std::string_view::npos) return false;
  std::string_view first = trim(d.substr(0, eol));
  if (first != "M-SEARCH * HTTP/1.1" && first != "M-SEARCH * HTTP/1.0") return false;
  bool discover = false, have_st = false;
  ssdp_search s;
  size_t pos = eol + 1;
  while (pos < d.size()) {
    eol = d.find('\n', pos);
    std::string_view line =
        d.substr(pos, eol == std::string_view::npos ? d.size() - pos : eol - pos);
    pos = eol == std::string_view::npos ? d.size() : eol + 1;
    line = trim(line);
    if (line.empty()) break;  // the end of the head
    // Splits at the first colon only, since targets hold colons themselves: "ST: upnp:rootdevice"
    // gives ST and upnp:rootdevice.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (same_ci(name, "MAN")) {
      discover = value == "\"ssdp:discover\"" || value == "ssdp:discover";
    } else if (same_ci(name, "ST")) {
      // Two targets in one search make it ambiguous: not answered.
      if (have_st || value.empty()) return false;
      s.st.assign(value);
      have_st = true;
    } else if (same_ci(name, "MX")) {
      // At most four digits, so atoi cannot overflow: "9999" is read, "12345" becomes -1. A bad MX
      // does not reject the search.
      if (value.empty() || value.size() > 4 ||
          value.find_first_not_of("0123456789") != std::string_view::npos)
        s.mx = -1;
      else
        s.mx = atoi(std::string(value).c_str());
    }
  }
  if (!discover || !have_st) return false;
  *out = std::move(s);
  return true;
}

std::vector<ssdp_target> ssdp_targets(const std::string& uuid) {
  std::vector<ssdp_target> v;
  const std::string u = "uuid:" + uuid;
  v.push_back({"upnp:rootdevice", u + "::upnp:rootdevice"});
  // For the bare uuid the USN is the type itself; the other entries join the two with "::".
  v.push_back({u, u});
  v.push_back({kMediaServerType, u + "::" + kMediaServerType});
  for (const dlna_service& s : kDlnaServices) v.push_back({s.type, u + "::" + s.type});
  return v;
}

// Compares exactly, case and version included, so a search for another version of a service finds
// nothing.
std::vector<ssdp_target> ssdp_matches(const std::string& uuid, const std::string& st) {
  std::vector<ssdp_target> all = ssdp_targets(uuid);
  if (st == "ssdp:all") return all;
  for (ssdp_target& t : all)
    if (t.type == st) return {std::move(t)};
  return {};
}

std::string ssdp_answer(const ssdp_target& t, const std::string& location,
                        const std::string& server, const std::string& date) {
  // EXT is a header with no value that UPnP requires in an answer. ST carries the matched target's
  // own type, so an ssdp:all search gets a different ST in each answer.
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + std::to_string(kSsdpMaxAge) +
         "\r\nDATE: " + date + "\r\nEXT:\r\nLOCATION: " + location + "\r\nSERVER: " + server +
         "\r\nST: " + t.type + "\r\nUSN: " + t.usn + "\r\nContent-Length: 0\r\n\r\n";
}

std::string ssdp_notify(const ssdp_target& t, bool alive, const std::string& location,
                        const std::string& server) {
  std::string m = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n";
  // A byebye leaves out the lifetime, location and server, and the NT and USN name what is going
  // away.
  if (alive)
    m += "CACHE-CONTROL: max-age=" + std::to_string(kSsdpMaxAge) + "\r\nLOCATION: " + location +
         "\r\nSERVER: " + server + "\r\n";
  m += "NT: " + t.type + "\r\nNTS: " + (alive ? "ssdp:alive" : "ssdp:byebye") +
       "\r\nUSN: " + t.usn + "\r\nContent-Length: 0\r\n\r\n";
  return m;
}

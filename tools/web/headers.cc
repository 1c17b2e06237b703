/*
 * Percent-encodes file names for a Content-Disposition value and decides which Host values are
 * acceptable. loopback_host, plain_host and host_accepted each drop the port through split_port
 * first, then judge what is left with parse_ipv4, dns_name or a plain comparison. host_accepted
 * lets loopback through before it looks at the policy. Nothing is kept between calls.
 */
#include "headers.h"

#include <stdint.h>

#include "options.h"

namespace {

bool attr_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  for (const char* p = "!#$&+-.^_`|~"; *p; ++p)
    if (c == static_cast<unsigned char>(*p)) return true;
  return false;
}

// host without its port; false when the port is not 0 to 65535.
bool split_port(const std::string& host, std::string* name) {
  std::string h = host;
  size_t colon = h.rfind(':');
  size_t close = h.rfind(']');
  // A colon separates a port only after the last ']', so [::1] has no port while [::1]:80 splits
  // into [::1] and 80.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    std::string port = h.substr(colon + 1);
    // At most five digits reach std::stoi, so it cannot overflow and throw.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
      return false;
    h = h.substr(0, colon);
  }
  *name = h;
  return true;
}

}  // namespace

bool dns_name(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    // A dot must follow at least one character, so .a and a..b fail, while a final dot, as in
    // a.b., passes.
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!ok || ++label > 63) return false;
  }
  return true;
}

std::string content_disposition(const std::string& name, bool attachment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string v = attachment ? "attachment" : "inline";
  v += "; filename*=UTF-8''";
  // Bytes are taken unsigned: 0xC3 gives the indexes 12 and 3, hence %C3, where a negative char
  // would index outside kHex.
  for (unsigned char c : name) {
    if (attr_char(c)) {
      v += static_cast<char>(c);
    } else {
      v += '%';
      v += kHex[c >> 4];
      v += kHex[c & 15];
    }
  }
  return v;
}

bool loopback_host(const std::string& host) {
  std::string h;
  if (!split_port(host, &h)) return false;
  for (char& c : h) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (h == "localhost" || h == "[::1]") return true;
  const std::string tail = ".localhost";
  if (h.size() > tail.size() && h.compare(h.size() - tail.size(), tail.size(), tail) == 0)
    return dns_name(h);
  uint32_t ip = 0;
  return parse_ipv4(h, &ip) && (ip >> 24) == 127;
}

bool plain_host(const std::string& host) {
  std::string h;
  if (!split_port(host, &h)) return false;
  // The first character outside the set must be the closing ']', so a second bracket inside fails.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']')
    return h.find_first_not_of("0123456789abcdefABCDEF:.", 1) == h.size() - 1;
  uint32_t ip = 0;
  return parse_ipv4(h, &ip) || dns_name(h);
}

std::string host_key(std::string name) {
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

bool host_accepted(const host_policy& p, const std::string& host,
                   const std::vector<uint32_t>& addrs) {
  if (loopback_host(host)) return true;
  std::string h;
  if (!split_port(host, &h)) return false;
  h = host_key(h);
  uint32_t ip = 0;
  // An address is settled here and never compared with p.names; addrs counts only when listen_ip
  // is 0.
  if (parse_ipv4(h, &ip)) {
    if (p.listen_ip != 0) return ip == p.listen_ip;
    for (uint32_t a : addrs)
      if (a == ip) return true;
    return false;
  }
  for (const std::string& n : p.names)
    if (n == h) return true;
  return false;
}

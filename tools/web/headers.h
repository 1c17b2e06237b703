// Header values built from names and addresses the gateway does not control.
// Nothing the server or the request sent reaches a header unchecked.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Content-Disposition with the name in the filename* form, every byte
// outside the attribute characters percent-encoded.
std::string content_disposition(const std::string& name, bool attachment);

// A Host value that names this machine's loopback: localhost (or a name
// under .localhost), 127.0.0.0/8 or [::1], with or without a port.
bool loopback_host(const std::string& host);
// A Host value fit to build URLs from: a host name, an IPv4 address or a
// bracketed IPv6 address, then an optional port; nothing else.
bool plain_host(const std::string& host);

// A host name as DNS writes it: dot-separated labels of letters, digits,
// "-" and "_".
bool dns_name(const std::string& s);

// A name as host_accepted compares it: lower case, without a final dot.
std::string host_key(std::string name);

// Who a listener off loopback answers to, against DNS rebinding: its own
// address (with 0, any of the machine's), loopback, and its names.
struct host_policy {
  uint32_t listen_ip = 0;          // host byte order
  std::vector<std::string> names;  // each a host_key
};
// host, a plain_host value; addrs: the machine's addresses, used when the
// listener is on all of them.
bool host_accepted(const host_policy& p, const std::string& host,
                   const std::vector<uint32_t>& addrs);

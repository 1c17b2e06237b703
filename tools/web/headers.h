// Header values built from names and addresses the gateway does not control.
// Nothing the server or the request sent reaches a header unchecked.
#pragma once

#include <string>

// Content-Disposition with the name in the filename* form, every byte
// outside the attribute characters percent-encoded.
std::string content_disposition(const std::string& name, bool attachment);

// A Host value that names this machine's loopback: localhost (or a name
// under .localhost), 127.0.0.0/8 or [::1], with or without a port.
bool loopback_host(const std::string& host);
// A Host value fit to build URLs from: a host name, an IPv4 address or a
// bracketed IPv6 address, then an optional port; nothing else.
bool plain_host(const std::string& host);

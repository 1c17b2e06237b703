// Finding servers by the names they announce (DNS-SD over multicast DNS,
// through the machine's avahi-daemon on the system bus). Each call makes
// its own connection to the daemon, so any thread may call at any time.
#pragma once

#include <string>
#include <vector>

#include "client.h"
#include "txt_record.h"

struct dnssd_service {
  std::string name;       // the instance name, as announced ("Living room")
  std::string host_name;  // the host's own mDNS name ("den.local")
  std::string address;    // IPv4
  int port = 0;
  txt_info txt;
};

// Every server announced, sorted by name, then address: the lookup ends
// once the daemon has reported what it holds, every entry is resolved and
// the network has answered (the daemon's all-for-now, about a second), or
// at timeout_ms. No daemon to ask gives client_fault::unreachable with the
// reason and how to fix it.
client_err dnssd_browse(int timeout_ms, std::vector<dnssd_service>* out,
                        const volatile std::sig_atomic_t* cancel = nullptr);

// The one server announced as name (case aside, as same_service_name
// compares; a name in escaped_service_name's form matches too). Ends as
// soon as it is resolved and what the daemon holds of that name is; a name
// nobody announces waits for the network's answer (about a second), or
// timeout_ms. None gives client_fault::not_found; two servers of the name
// (on two interfaces, or in two cases) give client_fault::bad_address with
// both in the message.
client_err dnssd_find(const std::string& name, int timeout_ms, dnssd_service* out,
                      const volatile std::sig_atomic_t* cancel = nullptr);

// A client_options::resolve hook: *host is a service name. What it was
// found at is kept for the process, shared by every connection, and looked
// up again only when a connect there fails, so a steady server costs one
// look-up and a server that moved is found at its new address. A name
// nobody announces (or no daemon to ask) says also why the text is no
// address.
client_err dnssd_resolve(const client_options& opt, const std::string& failed, std::string* host,
                         int* port);

// The server a player names on its command line: HOST[:PORT] as
// parse_host_port takes it, when the address is a literal or the host name
// has an address; else a service name, for which opt gains dnssd_resolve
// and *host is the name: the first connect looks it up. So an address, or
// a host name that has one, wins over a server announcing the same name.
// Only a mistyped IPv4 address fails here (client_fault::bad_address).
client_err server_target(const std::string& arg, int default_port, client_options* opt,
                         std::string* host, int* port);

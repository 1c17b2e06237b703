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

// Every server announced within timeout_ms, sorted by name, then address.
// No daemon to ask gives client_fault::unreachable with the reason.
client_err dnssd_browse(int timeout_ms, std::vector<dnssd_service>* out,
                        const volatile std::sig_atomic_t* cancel = nullptr);

// The one server announced as name (without regard to ASCII case): the
// lookup ends once the daemon has said all it knows, or at timeout_ms.
// None gives client_fault::not_found, two give client_fault::bad_address
// with both in the message.
client_err dnssd_find(const std::string& name, int timeout_ms, dnssd_service* out,
                      const volatile std::sig_atomic_t* cancel = nullptr);

// A client_options::resolve hook: *host is a service name, looked up
// afresh at each connect, so a server that moved is found at its new
// address. A name nobody announces (or no daemon to ask) says also why the
// text is no address.
client_err dnssd_resolve(const client_options& opt, std::string* host, int* port);

// The server a player names on its command line: HOST[:PORT] as
// parse_host_port takes it, when the address is a literal or the host name
// has an address; else a service name, for which opt gains dnssd_resolve
// and *host is the name: the first connect looks it up. So an address, or
// a host name that has one, wins over a server announcing the same name.
// Only a mistyped IPv4 address fails here (client_fault::bad_address).
client_err server_target(const std::string& arg, int default_port, client_options* opt,
                         std::string* host, int* port);

// Browsing and resolving through avahi-daemon. Each call runs its own
// short poll loop on a private client; only what the resolve hook found
// is shared between threads, under a lock.
#include "dnssd.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

#include "plat_connect.h"

namespace {

constexpr AvahiLookupFlags kNoFlags = static_cast<AvahiLookupFlags>(0);
using steady = std::chrono::steady_clock;

// Once a name is found, the answers of other interfaces (another server of
// the name) get as long again as the first took, at least kSettleMin: a
// daemon answers from its cache, or the network within a round trip, at
// about the same time for each.
constexpr auto kSettleMin = std::chrono::milliseconds(1);

struct seen {
  int iface = 0;
  bool exact = false;  // found under the name as given (ASCII case aside, as DNS compares)
  dnssd_service s;
};

struct lookup {
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;
  // The names a server must have (any case); empty: every server.
  std::vector<std::string> want;
  int pending = 0;  // resolvers of browsed entries not yet answered
  int direct = 0;   // resolvers of the names looked for, one per interface, not yet answered
  steady::time_point asked;     // when the resolvers were made
  steady::time_point found_at;  // when the first was found
  bool cache_done = false;
  bool all_for_now = false;
  std::string failure;
  std::vector<seen> found;
  // Announcements seen less withdrawals, by interface and name: a server
  // stopped a moment ago is still in the daemon's cache and withdrawn soon
  // after.
  std::map<std::pair<int, std::string>, int> live;

  bool wanted(const char* name) const {
    if (want.empty()) return true;
    for (const std::string& w : want)
      if (same_service_name(name, w)) return true;
    return false;
  }
  // When a name looked for, once found, is done: every resolver has
  // answered, or the others have had their time.
  steady::time_point settled() const {
    return found_at + std::max<steady::duration>(found_at - asked, kSettleMin);
  }
  // Done: every cached entry reported and resolved, and the network
  // answered (the daemon's all-for-now); a name looked for, once settled.
  bool done() const {
    if (!want.empty() && !found.empty())
      return (direct == 0 && pending == 0 && cache_done) || steady::now() >= settled();
    return pending == 0 && cache_done && all_for_now;
  }
};

void take(lookup* l, AvahiIfIndex iface, const char* name, const char* host_name,
          const AvahiAddress* a, uint16_t port, AvahiStringList* txt, bool browsed) {
  if (a == nullptr || a->proto != AVAHI_PROTO_INET) return;
  seen n;
  n.iface = iface;
  n.exact = !browsed;
  dnssd_service& s = n.s;
  s.name = name != nullptr ? name : "";
  s.host_name = host_name != nullptr ? host_name : "";
  char ip[AVAHI_ADDRESS_STR_MAX];
  s.address = avahi_address_snprint(ip, sizeof ip, a) != nullptr ? ip : "";
  s.port = port;
  // Back to the strings as they travel, for the reader that trusts none.
  std::string rdata;
  for (AvahiStringList* t = txt; t != nullptr; t = avahi_string_list_get_next(t)) {
    const size_t len = std::min<size_t>(avahi_string_list_get_size(t), 255);
    rdata += static_cast<char>(len);
    rdata.append(reinterpret_cast<const char*>(avahi_string_list_get_text(t)), len);
  }
  parse_txt_record(reinterpret_cast<const uint8_t*>(rdata.data()), rdata.size(), &s.txt);
  // One server seen on several interfaces, or by both resolvers, is one.
  bool dup = false;
  for (seen& f : l->found) {
    if (same_service_name(f.s.name, s.name) && f.s.host_name == s.host_name && f.s.port == s.port) {
      dup = true;
      f.exact |= n.exact;
    }
  }
  // A server withdrawn while its resolver ran is not listed.
  if (browsed && l->live[{iface, s.name}] <= 0) return;
  if (dup || s.address.empty()) return;
  if (l->found.empty()) l->found_at = steady::now();
  l->found.push_back(std::move(n));
}

// A resolver started for a browsed entry.
void on_resolved(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol,
                 AvahiResolverEvent event, const char* name, const char*, const char*,
                 const char* host_name, const AvahiAddress* a, uint16_t port, AvahiStringList* txt,
                 AvahiLookupResultFlags, void* ctx) {
  lookup* l = static_cast<lookup*>(ctx);
  if (event == AVAHI_RESOLVER_FOUND) take(l, iface, name, host_name, a, port, txt, true);
  avahi_service_resolver_free(r);
  --l->pending;
}

// The resolver of the name as typed: on a quiet network it answers within
// a round trip, long before the browse says it is done.
void on_direct(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event,
               const char* name, const char*, const char*, const char* host_name,
               const AvahiAddress* a, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
               void* ctx) {
  lookup* l = static_cast<lookup*>(ctx);
  if (event == AVAHI_RESOLVER_FOUND) take(l, iface, name, host_name, a, port, txt, false);
  avahi_service_resolver_free(r);
  --l->direct;
}

void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* ctx) {
  lookup* l = static_cast<lookup*>(ctx);
  switch (event) {
    case AVAHI_BROWSER_NEW:
      if (!l->wanted(name)) break;
      ++l->live[{iface, name}];
      if (avahi_service_resolver_new(l->client, iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                     kNoFlags, on_resolved, l) != nullptr)
        ++l->pending;
      break;
    case AVAHI_BROWSER_REMOVE:
      if (l->wanted(name) && --l->live[{iface, name}] <= 0)
        std::erase_if(l->found, [iface, name](const seen& f) {
          return f.iface == iface && same_service_name(f.s.name, name);
        });
      break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      l->cache_done = true;
      break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
      l->all_for_now = true;
      break;
    case AVAHI_BROWSER_FAILURE:
      l->failure = avahi_strerror(avahi_client_errno(l->client));
      break;
    default:
      break;
  }
}

void on_client(AvahiClient* c, AvahiClientState state, void* ctx) {
  lookup* l = static_cast<lookup*>(ctx);
  if (state == AVAHI_CLIENT_FAILURE) l->failure = avahi_strerror(avahi_client_errno(c));
}

client_err no_daemon(const std::string& why) {
  return client_error(client_fault::unreachable,
                      "cannot look for servers on the network: avahi-daemon is not reachable (" +
                          why +
                          "): is it installed and running (systemctl status avahi-daemon)? "
                          "Or give the server's address");
}

// Runs the lookup until it is done, or for timeout_ms at most.
client_err run(lookup* l, int timeout_ms, const volatile std::sig_atomic_t* cancel) {
  l->poll = avahi_simple_poll_new();
  if (l->poll == nullptr) return client_error(client_fault::io, "out of memory");
  int error = 0;
  l->client = avahi_client_new(avahi_simple_poll_get(l->poll), static_cast<AvahiClientFlags>(0),
                               on_client, l, &error);
  client_err e;
  if (l->client == nullptr) {
    e = no_daemon(avahi_strerror(error));
  } else {
    AvahiServiceBrowser* b =
        avahi_service_browser_new(l->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, kServiceType,
                                  nullptr, kNoFlags, on_browse, l);
    // The browse finds names in another case; these answer the exact one,
    // on each interface, so that two servers of one name are seen.
    l->asked = steady::now();
    if (!l->want.empty()) {
      struct if_nameindex* ifs = if_nameindex();
      for (struct if_nameindex* i = ifs; i != nullptr && i->if_index != 0; ++i)
        for (const std::string& w : l->want)
          if (avahi_service_resolver_new(l->client, static_cast<AvahiIfIndex>(i->if_index),
                                         AVAHI_PROTO_INET, w.c_str(), kServiceType, nullptr,
                                         AVAHI_PROTO_INET, kNoFlags, on_direct, l) != nullptr)
            ++l->direct;
      if (ifs != nullptr) if_freenameindex(ifs);
    }
    if (b == nullptr) {
      e = no_daemon(avahi_strerror(avahi_client_errno(l->client)));
    } else {
      const int64_t end = plat_monotonic_ms() + timeout_ms;
      for (;;) {
        if (!l->failure.empty()) {
          e = no_daemon(l->failure);
          break;
        }
        if (cancel != nullptr && *cancel != 0) {
          e = client_error(client_fault::interrupted, "interrupted", EINTR);
          break;
        }
        if (l->done()) break;
        int64_t left = end - plat_monotonic_ms();
        if (left <= 0) break;
        if (!l->found.empty()) {
          const auto settle =
              std::chrono::ceil<std::chrono::milliseconds>(l->settled() - steady::now());
          left = std::min<int64_t>(left, std::max<int64_t>(settle.count(), 0));
        }
        // Short slices, so that a Ctrl-C is seen soon.
        if (avahi_simple_poll_iterate(l->poll, static_cast<int>(std::min<int64_t>(left, 100))) != 0)
          break;
      }
      avahi_service_browser_free(b);
    }
    // Frees the resolvers still open too.
    avahi_client_free(l->client);
  }
  avahi_simple_poll_free(l->poll);
  return e;
}

// Where each name was found, for the tools that connect again and again:
// a name costs a look-up once, and again only when its address fails.
std::mutex g_found_mu;
std::map<std::string, std::pair<std::string, int>> g_found;

}  // namespace

client_err dnssd_browse(int timeout_ms, std::vector<dnssd_service>* out,
                        const volatile std::sig_atomic_t* cancel) {
  lookup l;
  client_err e = run(&l, timeout_ms, cancel);
  if (!e.ok()) return e;
  std::vector<dnssd_service> all;
  for (seen& f : l.found) all.push_back(std::move(f.s));
  std::sort(all.begin(), all.end(), [](const dnssd_service& a, const dnssd_service& b) {
    return std::tie(a.name, a.address, a.port) < std::tie(b.name, b.address, b.port);
  });
  *out = std::move(all);
  return {};
}

client_err dnssd_find(const std::string& name, int timeout_ms, dnssd_service* out,
                      const volatile std::sig_atomic_t* cancel) {
  if (name.empty()) return client_error(client_fault::bad_address, "no server name given");
  lookup l;
  l.want.push_back(name);
  std::string typed;
  if (unescaped_service_name(name, &typed) && !typed.empty()) l.want.push_back(typed);
  client_err e = run(&l, timeout_ms, cancel);
  if (!e.ok()) return e;
  // The name as announced wins over the same name in another case.
  if (std::any_of(l.found.begin(), l.found.end(), [](const seen& f) { return f.exact; }))
    std::erase_if(l.found, [](const seen& f) { return !f.exact; });
  if (l.found.empty())
    return client_error(client_fault::not_found,
                        "no server announces itself as \"" + shown_text(name) +
                            "\" on the network (dova3s-get discover lists those that do)");
  if (l.found.size() > 1) {
    std::string m = "two servers announce themselves as \"" + shown_text(name) + "\":";
    for (const seen& f : l.found)
      m += " " + shown_text(f.s.host_name) + " at " + f.s.address + ":" + std::to_string(f.s.port) +
           (&f == &l.found.back() ? "" : ",");
    return client_error(client_fault::bad_address, m + "; give the address of one");
  }
  *out = std::move(l.found.front().s);
  return {};
}

client_err dnssd_resolve(const client_options& opt, const std::string& failed, std::string* host,
                         int* port) {
  // One look-up at a time: connections opened together share its answer.
  std::lock_guard<std::mutex> g(g_found_mu);
  auto it = g_found.find(*host);
  if (it != g_found.end() && failed != it->second.first + ":" + std::to_string(it->second.second)) {
    *port = it->second.second;
    *host = it->second.first;
    return {};
  }
  dnssd_service s;
  client_err e = dnssd_find(*host, opt.connect_ms, &s, opt.cancel);
  if (!e.ok()) {
    g_found.erase(*host);
    // After a failed connect the caller says what failed; the look-up adds why.
    if (!failed.empty() ||
        (e.fault != client_fault::not_found && e.fault != client_fault::unreachable))
      return e;
    // Say both: what it is not as an address, and why no server has the name.
    std::string h, why;
    int p = 0;
    if (parse_host_port(*host, 1, &h, &p, &why))
      why = "\"" + shown_text(*host) + "\" is a host name without an IPv4 address";
    const std::string tail = e.fault == client_fault::not_found
                                 ? "no server announces itself by that name (dova3s-get "
                                   "discover lists those that do)"
                                 : e.message;
    return client_error(e.fault, why + ", and " + tail, e.os_errno);
  }
  g_found[*host] = {s.address, s.port};
  *host = s.address;
  *port = s.port;
  return {};
}

client_err server_target(const std::string& arg, int default_port, client_options* opt,
                         std::string* host, int* port) {
  std::string h, why;
  int p = 0;
  if (parse_host_port(arg, default_port, &h, &p, &why)) {
    char ip[16];
    int err = 0;
    if (h.find_first_not_of("0123456789.") == std::string::npos ||
        plat_resolve_ipv4(h.c_str(), opt->connect_ms, opt->cancel, ip, &err) == 0) {
      *host = h;
      *port = p;
      return {};
    }
    if (err == EINTR) return client_error(client_fault::interrupted, "interrupted", EINTR);
  } else if (arg.find_first_not_of("0123456789.:") == std::string::npos) {
    // A mistyped address, not a name anyone would announce.
    return client_error(client_fault::bad_address, why);
  }
  // Looked up by the hook at the first connect, and again when its address fails.
  opt->resolve = dnssd_resolve;
  *host = arg;
  *port = 0;
  return {};
}

/*
 * Turns the command line into a web_options and holds the IPv4 helpers that other code uses on
 * peers and Host values. parse_options walks the arguments once, handing --listen and --allow to
 * their own parsers, and leaves the checks that involve several options until the walk is over, so
 * the order of options does not matter to them. A failure returns false with its message in *why.
 * Addresses are kept in host byte order throughout, which is what lets peer_allowed test a block
 * with one mask.
 */
#include "options.h"

#include <stdlib.h>
#include <string.h>

#include "client.h"
#include "dnssd.h"
#include "headers.h"

// The whole text is a printf format with kDefaultServerPort for its one %d, so a literal percent
// sign added to it has to be doubled.
void print_usage(FILE* to) {
  fprintf(to,
          "usage: dova3s-web [options] HOST[:PORT]\n"
          "\n"
          "Serves the media of the dova3s server HOST (PORT defaults to %d; HOST\n"
          "may be a server's name as dova3s-get discover prints it) over\n"
          "HTTP, with a page to browse and play them, for browsers and players\n"
          "such as VLC, mpv or Kodi.\n"
          "\n"
          "options:\n"
          "      --listen ADDR:PORT  the IPv4 address and port to serve on (default\n"
          "                          127.0.0.1:8767; port 0 picks a free one)\n"
          "      --allow LIST        only these peers may connect: IPv4 addresses and\n"
          "                          blocks such as 192.168.1.0/24, comma-separated\n"
          "      --dlna              also a UPnP AV MediaServer (DLNA) on the listen\n"
          "                          interface, for TVs, consoles and Kodi (not with a\n"
          "                          loopback address: no TV could reach it)\n"
          "      --dlna-name NAME    the name TVs list (default: the server's announced\n"
          "                          name, else \"dova3s on HOST\")\n"
          "      --host-name NAME    a name browsers reach this gateway by, beside its\n"
          "                          address and this machine's names (repeatable)\n"
          "      --no-probe          look inside no file: no lengths, posters or details\n"
          "      --timeout S         seconds a server reply may take (default 30)\n"
          "  -v, --verbose           one access-log line per request on standard error\n"
          "      --help              this text\n"
          "  -V, --version           the version\n"
          "\n"
          "exit status: 0 done, 1 the gateway could not start, 2 the command line\n"
          "was wrong, 130 Ctrl-C (128 + the signal).\n",
          kDefaultServerPort);
}

bool parse_ipv4(const std::string& s, uint32_t* ip) {
  unsigned a, b, c, d;
  char tail;
  // sscanf would skip blanks and take a sign before a number, so anything but digits and dots is
  // turned away first.
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string::npos) return false;
  // The trailing %c must find nothing. With 1.2.3.1234 the last %3u stops at 123, the 4 lands in
  // tail, the count is 5 and the address is refused.
  if (sscanf(s.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  *ip = (a << 24) | (b << 16) | (c << 8) | d;
  return true;
}

namespace {

// Accepts ADDR or ADDR:PORT; without a port, listen_port keeps the value it had. The returns use
// the comma operator to set *why and yield false.
bool parse_listen(const std::string& s, web_options* o, std::string* why) {
  size_t colon = s.rfind(':');
  std::string addr = colon == std::string::npos ? s : s.substr(0, colon);
  // parse_ipv4 takes digits and dots only, so this one name is translated beforehand; listen_addr
  // then holds the dotted form as well.
  if (addr == "localhost") addr = "127.0.0.1";
  if (!parse_ipv4(addr, &o->listen_ip))
    return *why =
               "--listen needs an IPv4 address such as 127.0.0.1 or 0.0.0.0, not \"" + addr + "\"",
           false;
  o->listen_addr = addr;
  if (colon != std::string::npos) {
    std::string ps = s.substr(colon + 1);
    // The length limit keeps atoi within int before the range is compared.
    if (ps.empty() || ps.size() > 5 || ps.find_first_not_of("0123456789") != std::string::npos ||
        atoi(ps.c_str()) > 65535)
      return *why = "\"" + ps + "\" is not a port (0 to 65535)", false;
    o->listen_port = atoi(ps.c_str());
  }
  return true;
}

}  // namespace

// Builds the list aside and replaces *out only when every item parsed, so a second --allow
// replaces the first rather than adding to it.
bool parse_allow(const std::string& list, std::vector<ip_prefix>* out, std::string* why) {
  std::vector<ip_prefix> v;
  size_t start = 0;
  // Running up to and including list.size() makes an empty list or a trailing comma produce an
  // empty item, which is refused. An empty result would otherwise mean that any peer may connect.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
    item = a == std::string::npos ? "" : item.substr(a, b - a + 1);
    // An address without a slash is a block of one: 32 bits.
    int bits = 32;
    std::string addr = item;
    size_t slash = item.find('/');
    bool ok = true;
    if (slash != std::string::npos) {
      std::string bs = item.substr(slash + 1);
      addr = item.substr(0, slash);
      ok = !bs.empty() && bs.size() <= 2 && bs.find_first_not_of("0123456789") == std::string::npos;
      bits = ok ? atoi(bs.c_str()) : 0;
      ok = ok && bits <= 32;
    }
    ip_prefix p;
    uint32_t ip = 0;
    if (!ok || !parse_ipv4(addr, &ip))
      return *why =
                 "--allow: \"" + item + "\" is not an IPv4 address or a block such as 10.0.0.0/8",
             false;
    p.mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    // The host bits must be cleared here, because peer_allowed masks only the peer's side of the
    // comparison.
    p.net = ip & p.mask;
    v.push_back(p);
    start = comma + 1;
  }
  *out = std::move(v);
  return true;
}

bool peer_allowed(const std::vector<ip_prefix>& allow, uint32_t ip) {
  if (allow.empty()) return true;
  for (const ip_prefix& p : allow)
    if ((ip & p.mask) == p.net) return true;
  return false;
}

// *why must be empty on entry: a message already in it reads as a missing value at the first
// option that takes one.
bool parse_options(int argc, char** argv, web_options* o, std::string* why) {
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string val;
    // Matches both --name=value and --name value, moving i past the value in the second form. A
    // missing value still returns true, with *why set, so each caller checks *why before using
    // val.
    auto take = [&](const char* name) {
      size_t n = strlen(name);
      if (a.size() > n && a.compare(0, n, name) == 0 && a[n] == '=') {
        val = a.substr(n + 1);
        return true;
      }
      if (a != name) return false;
      if (i + 1 >= argc) {
        *why = std::string(name) + " needs a value";
        val.clear();
        return true;
      }
      val = argv[++i];
      return true;
    };
    if (a == "--help") {
      o->help = true;
    } else if (a == "-v" || a == "--verbose") {
      o->verbose = true;
    } else if (a == "-V" || a == "--version") {
      o->version = true;
    } else if (take("--listen")) {
      if (!why->empty() || !parse_listen(val, o, why)) return false;
    } else if (take("--allow")) {
      if (!why->empty() || !parse_allow(val, &o->allow, why)) return false;
    } else if (a == "--dlna") {
      o->dlna = true;
    } else if (a == "--no-probe") {
      o->no_probe = true;
    } else if (take("--dlna-name")) {
      if (!why->empty()) return false;
      if (val.empty() || val.size() > 200)
        return *why = "--dlna-name takes a name of 1 to 200 bytes", false;
      o->dlna_name = val;
      // Naming the MediaServer also turns it on.
      o->dlna = true;
    } else if (take("--host-name")) {
      if (!why->empty()) return false;
      // Folded before the check and stored that way, since host_accepted compares names byte for
      // byte: Media.Home. is kept as media.home.
      std::string n = host_key(val);
      if (!dns_name(n))
        return *why = "--host-name needs a host name such as media.home, not \"" + shown_text(val) +
                      "\"",
               false;
      o->host_names.push_back(n);
    } else if (take("--timeout")) {
      if (!why->empty()) return false;
      char* end = nullptr;
      double s = strtod(val.c_str(), &end);
      // Written as !(s >= 0.1) so that NaN fails too. The upper limit gives 86400000 ms, which
      // fits an int.
      if (end == val.c_str() || *end != '\0' || !(s >= 0.1) || s > 86400)
        return *why = "--timeout takes seconds, from 0.1 to 86400", false;
      o->timeout_ms = static_cast<int>(s * 1000);
    } else if (a.size() > 1 && a[0] == '-') {
      *why = "unknown option " + a;
      return false;
    } else {
      pos.push_back(a);
    }
  }
  // Help and version need no server, but an invalid option anywhere on the line has already failed
  // by now.
  if (o->help || o->version) return true;
  // The default listen address is loopback, so --dlna without --listen ends here.
  if (o->dlna && (o->listen_ip >> 24) == 127)
    return *why =
               "--dlna needs a LAN address to listen on (--listen 0.0.0.0:8767 or this "
               "machine's address): no TV can reach a loopback listener",
           false;
  if (pos.empty()) return *why = "no server given", false;
  if (pos.size() > 1) return *why = "one server only; \"" + pos[1] + "\" is one too many", false;
  client_err e = server_target(pos[0], kDefaultServerPort, &o->server_opt, &o->host, &o->port);
  if (!e.ok()) return *why = e.message, false;
  return true;
}

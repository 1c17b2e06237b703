/*
 * Answers multicast searches and announces the device over a single UDP socket. start() sets up
 * the socket, reads the interfaces, announces once and hands everything to a thread running run().
 * That loop sleeps in poll, passes each datagram to take(), which queues a delayed answer, and
 * lets answer_due() send what has ripened; between times it rescans and re-announces. The shared
 * state has no lock: the caller's thread touches it only before the thread starts and after stop()
 * has joined it.
 */
#include "web/dlna/ssdp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "web/dlna/ssdp_message.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t kSsdpGroup = 0xeffffffa;  // 239.255.255.250
// Datagrams read per wake-up before the due answers go out.
constexpr int kReadsPerWake = 32;
// A search from an interface not seen yet reads the interfaces again, at
// most this often.
constexpr auto kRescanEvery = std::chrono::seconds(5);
// Interfaces are read again this often, so one that comes up later (a
// laptop's Wi-Fi) is joined and announced on without a restart.
constexpr auto kScanEvery = std::chrono::seconds(30);
// The first announcement is repeated once soon after, for a lost datagram.
constexpr auto kRepeatAfter = std::chrono::seconds(2);

// One IPv4 address of an interface; an interface with two addresses gives two entries with the
// same index.
struct lan_iface {
  int index = 0;
  uint32_t ip = 0, mask = 0;  // host byte order
};

// A search accepted but not yet answered. It holds its own copy of the interface, so a rescan that
// replaces ifaces cannot disturb it.
struct pending {
  clock_type::time_point due;
  sockaddr_in peer;
  lan_iface via;
  std::string st;
};

std::string dotted(uint32_t ip) {
  in_addr a{htonl(ip)};
  char b[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, b, sizeof b) != nullptr ? b : "0.0.0.0";
}

std::string http_date() {
  time_t t = time(nullptr);
  tm g;
  gmtime_r(&t, &g);
  char b[64];
  strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return b;
}

}  // namespace

struct ssdp_responder::impl {
  ssdp_config c;
  int fd = -1, wake = -1;
  std::thread th;
  std::vector<lan_iface> ifaces;
  std::vector<int> joined;  // interface indexes already in the group
  std::vector<pending> queue;
  clock_type::time_point last_scan{};
  std::mt19937 rng{std::random_device{}()};

  // true when the interfaces differ from the last reading.
  bool scan() {
    // Set before anything can fail, so a failed reading also counts against the rescan limits and
    // is not retried at once.
    last_scan = clock_type::now();
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    std::vector<lan_iface> v;
    for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
      lan_iface f;
      f.ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      // Without a netmask the subnet is the address alone, so via() picks such an entry only for
      // itself or as the fallback.
      f.mask = a->ifa_netmask != nullptr
                   ? ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)
                   : 0xffffffff;
      f.index = static_cast<int>(if_nametoindex(a->ifa_name));
      // With a listen_ip set, just the interface holding it is kept; the socket itself is bound to
      // every address, so this is where the restriction is made.
      if (f.index == 0 || (c.listen_ip != 0 && f.ip != c.listen_ip)) continue;
      v.push_back(f);
    }
    freeifaddrs(all);
    // Compares position by position, so a mere change of order counts as a change too and leads to
    // one extra announcement.
    bool changed = v.size() != ifaces.size();
    for (size_t i = 0; !changed && i < v.size(); ++i)
      changed = v[i].index != ifaces[i].index || v[i].ip != ifaces[i].ip;
    ifaces = std::move(v);
    for (const lan_iface& f : ifaces) {
      // Membership belongs to the interface, not the address: a second address on a joined index
      // needs no second join. A failed join is not recorded and is tried again at the next scan.
      if (std::find(joined.begin(), joined.end(), f.index) != joined.end()) continue;
      ip_mreqn m;
      memset(&m, 0, sizeof m);
      m.imr_multiaddr.s_addr = htonl(kSsdpGroup);
      m.imr_ifindex = f.index;
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE)
        joined.push_back(f.index);
    }
    return changed;
  }

  std::string location(uint32_t ip) const {
    return "http://" + dotted(ip) + ":" + std::to_string(c.http_port) + "/dlna/device.xml";
  }

  // The address a peer reaches through interface index: the one of its
  // subnet, else the first.
  bool via(int index, uint32_t peer, lan_iface* out) const {
    // The first entry with this index is taken as a fallback, and a later one replaces it only
    // when the peer lies in its subnet. With two addresses on one interface and a peer in the
    // second's subnet, the second wins; with a peer in neither, the first stays.
    bool found = false;
    for (const lan_iface& f : ifaces) {
      if (f.index != index) continue;
      if (!found || (peer & f.mask) == (f.ip & f.mask)) *out = f;
      found = true;
    }
    return found;
  }

  // Sends msg out of f's interface with f's address as the source, by way of an IP_PKTINFO control
  // message, so the sender a client sees agrees with the address in LOCATION.
  void send_from(const std::string& msg, const sockaddr_in& to, const lan_iface& f) {
    iovec io{const_cast<char*>(msg.data()), msg.size()};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(in_pktinfo))];
    memset(cbuf, 0, sizeof cbuf);
    msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_name = const_cast<sockaddr_in*>(&to);
    mh.msg_namelen = sizeof to;
    mh.msg_iov = &io;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi;
    memset(&pi, 0, sizeof pi);
    pi.ipi_ifindex = f.index;
    pi.ipi_spec_dst.s_addr = htonl(f.ip);
    memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    // A full send buffer loses a datagram, as the network may anyway.
    (void)sendmsg(fd, &mh, MSG_DONTWAIT);
  }

  // Sends one NOTIFY per target on each interface, with LOCATION built from that interface's own
  // address so that listeners there can reach it. An interface that refuses the multicast setting
  // is skipped and the others still go out.
  void announce(bool alive) {
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(c.ssdp_port);
    to.sin_addr.s_addr = htonl(kSsdpGroup);
    for (const lan_iface& f : ifaces) {
      ip_mreqn m;
      memset(&m, 0, sizeof m);
      m.imr_address.s_addr = htonl(f.ip);
      m.imr_ifindex = f.index;
      if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) continue;
      for (const ssdp_target& t : ssdp_targets(c.uuid))
        send_from(ssdp_notify(t, alive, location(f.ip), c.server), to, f);
    }
  }

  void take(const char* buf, size_t n, const sockaddr_in& peer, const in_pktinfo* pi) {
    uint32_t ip = ntohl(peer.sin_addr.s_addr);
    // The cheap refusals come first: the allow list is checked before the text is parsed, and
    // without packet info the arrival interface is unknown.
    if (pi == nullptr || !peer_allowed(c.allow, ip)) return;
    ssdp_search s;
    if (!parse_msearch(std::string_view(buf, n), &s)) return;
    lan_iface f;
    if (!via(pi->ipi_ifindex, ip, &f)) {
      // The datagram may have come in on an interface that appeared since the last scan. The time
      // limit keeps a stream of such searches from causing a scan each.
      if (clock_type::now() - last_scan < kRescanEvery) return;
      scan();
      if (!via(pi->ipi_ifindex, ip, &f)) return;
    }
    // A target the device lacks is dropped here, before it can take a place in the queue.
    if (ssdp_matches(c.uuid, s.st).empty()) return;
    size_t same = 0;
    // Counted by address without the port, so one host cannot get more places by searching from
    // many ports.
    for (const pending& p : queue)
      if (p.peer.sin_addr.s_addr == peer.sin_addr.s_addr) ++same;
    if (queue.size() >= kSsdpPendingMax || same >= kSsdpPendingPerPeer) return;
    // A search sent to our own address wants its answer at once.
    int wait_ms = 0;
    // ipi_addr is the destination in the datagram's header, which tells a multicast search from a
    // direct one. A missing, bad or zero MX counts as 1 s and larger ones stop at 5 s; MX 3 gives
    // 3000 ms, which the cap lowers to a random wait of 0 to 500 ms.
    if (ntohl(pi->ipi_addr.s_addr) == kSsdpGroup) {
      int mx_ms = s.mx < 1 ? 1000 : std::min(s.mx, 5) * 1000;
      wait_ms = std::uniform_int_distribution<int>(0, std::min(mx_ms, kSsdpDelayCapMs))(rng);
    }
    queue.push_back({clock_type::now() + std::chrono::milliseconds(wait_ms), peer, f, s.st});
  }

  void answer_due() {
    auto now = clock_type::now();
    std::string date;
    for (size_t i = 0; i < queue.size();) {
      // The index advances only past entries that stay; after an erase the next entry has moved
      // into position i.
      if (queue[i].due > now) {
        ++i;
        continue;
      }
      if (date.empty()) date = http_date();
      const pending& p = queue[i];
      // p refers into the queue, so all its answers must be sent before the erase below. One
      // ssdp:all search sends a datagram for each target.
      for (const ssdp_target& t : ssdp_matches(c.uuid, p.st))
        send_from(ssdp_answer(t, location(p.via.ip), c.server, date), p.peer, p.via);
      queue.erase(queue.begin() + static_cast<long>(i));
    }
  }

  void run() {
    // start() has already announced once. The repeat comes 2 s later, the next one 598 s after
    // that, and from then on they are 600 s apart.
    auto next_announce = clock_type::now() + kRepeatAfter;
    bool repeated = false;
    for (;;) {
      auto now = clock_type::now();
      // Sleeps until the earliest of the next announcement, the next due answer and the next scan.
      // A time already past gives a negative value, clamped to 0 so that poll returns at once.
      auto until = next_announce;
      for (const pending& p : queue) until = std::min(until, p.due);
      until = std::min(until, last_scan + kScanEvery);
      long ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      pollfd pf[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = poll(pf, 2, static_cast<int>(std::clamp(ms, 0L, 60000L)));
      // The wake event is looked at before the socket, so a flood of datagrams cannot hold up
      // stop().
      if (r > 0 && (pf[1].revents & POLLIN) != 0) return;
      if (r > 0 && (pf[0].revents & POLLIN) != 0) {
        for (int i = 0; i < kReadsPerWake; ++i) {
          // One byte more than the limit, so an oversized datagram shows up either as truncated
          // here or as too long in parse_msearch().
          char buf[kSsdpDatagramMax + 1];
          sockaddr_in peer;
          alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(in_pktinfo))];
          iovec io{buf, sizeof buf};
          msghdr mh;
          memset(&mh, 0, sizeof mh);
          mh.msg_name = &peer;
          mh.msg_namelen = sizeof peer;
          mh.msg_iov = &io;
          mh.msg_iovlen = 1;
          mh.msg_control = cbuf;
          mh.msg_controllen = sizeof cbuf;
          ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
          // Usually the socket is drained; any other error ends this round as well.
          if (n < 0) break;
          if ((mh.msg_flags & MSG_TRUNC) != 0 || mh.msg_namelen < sizeof peer) continue;
          const in_pktinfo* pi = nullptr;
          for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm))
            if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO)
              pi = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(cm));
          take(buf, static_cast<size_t>(n), peer, pi);
        }
      }
      answer_due();
      // Announces only when the scan found a difference; otherwise the regular renewal is enough.
      if (clock_type::now() - last_scan >= kScanEvery && scan()) announce(true);
      if (clock_type::now() >= next_announce) {
        scan();
        announce(true);
        next_announce =
            clock_type::now() + (repeated ? std::chrono::seconds(kSsdpRenewS)
                                          : std::chrono::seconds(kSsdpRenewS) - kRepeatAfter);
        repeated = true;
      }
    }
  }
};

ssdp_responder::ssdp_responder(ssdp_config c) : p_(new impl) { p_->c = std::move(c); }

ssdp_responder::~ssdp_responder() { stop(); }

bool ssdp_responder::start(std::string* why) {
  impl& p = *p_;
  p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  p.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On this and the later failures the descriptors stay open until stop(), which the destructor
  // calls too.
  if (p.fd < 0 || p.wake < 0) return *why = std::string("no socket: ") + strerror(errno), false;
  int one = 1, ttl = 2;
  // Other UPnP programs on this machine listen on the same port.
  setsockopt(p.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Asks the kernel for each datagram's interface and destination; take() drops whatever arrives
  // without them.
  setsockopt(p.fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  setsockopt(p.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(p.c.ssdp_port);
  if (bind(p.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return *why = "cannot listen for SSDP on UDP port " + std::to_string(p.c.ssdp_port) + ": " +
                  strerror(errno),
           false;
  p.scan();
  if (p.ifaces.empty())
    return *why = p.c.listen_ip != 0 ? "no interface has the address " + dotted(p.c.listen_ip)
                                     : std::string("no IPv4 interface but loopback is up"),
           false;
  if (p.joined.empty()) return *why = "cannot join the SSDP group on any interface", false;
  // Must come before the thread starts, as both would use ifaces and the socket.
  p.announce(true);
  p.th = std::thread([&p] { p.run(); });
  return true;
}

// Can be called again, or after a failed start(): with no thread to join and both descriptors at
// -1 it does nothing more.
void ssdp_responder::stop() {
  impl& p = *p_;
  if (p.th.joinable()) {
    uint64_t one = 1;
    (void)!write(p.wake, &one, sizeof one);
    // The join comes before the byebye, so no alive message can follow it, and before the closes,
    // so the thread never polls a closed descriptor.
    p.th.join();
    p.announce(false);
  }
  if (p.fd >= 0) close(p.fd);
  if (p.wake >= 0) close(p.wake);
  p.fd = p.wake = -1;
}

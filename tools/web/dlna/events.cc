/*
 * Keeps the event subscriptions and sends their NOTIFY messages from one thread. request() changes
 * the subscriptions on the caller's thread, and send_initial() queues the first event after the
 * caller has sent its answer. run() sends queued jobs and regularly polls the values, queueing an
 * event when a body differs from the one in told_. m_ guards subs_, jobs_, told_ and stop_, and is
 * released while values are fetched or a socket is in use.
 */
#include "web/dlna/events.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "web/dlna/xml.h"
#include "web/options.h"

namespace {

std::string random_uuid() {
  std::random_device rd;
  uint8_t b[16];
  for (size_t i = 0; i < sizeof b; i += 4) {
    uint32_t v = rd();
    memcpy(b + i, &v, 4);
  }
  // Marks the bytes as a version 4 (random) UUID of the RFC 4122 variant.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  char out[37];
  snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
           b[14], b[15]);
  return out;
}

bool one_url(const std::string& u, uint32_t requester, event_callback* out) {
  const std::string scheme = "http://";
  if (u.compare(0, scheme.size(), scheme) != 0) return false;
  size_t slash = u.find('/', scheme.size());
  std::string hostport = u.substr(
      scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  std::string path = slash == std::string::npos ? "/" : u.substr(slash);
  if (path.size() > 1024) return false;
  // The path goes unescaped into the NOTIFY request line, where a blank or line break would end it
  // early.
  for (char c : path)
    if (c <= ' ' || c > '~') return false;
  size_t colon = hostport.find(':');
  event_callback cb;
  if (!parse_ipv4(hostport.substr(0, colon), &cb.ip) || cb.ip != requester) return false;
  if (colon != std::string::npos) {
    std::string ps = hostport.substr(colon + 1);
    // Five digits at most keep atoi within an int; 99999 gets through here and fails the range
    // check below.
    if (ps.empty() || ps.size() > 5 || ps.find_first_not_of("0123456789") != std::string::npos)
      return false;
    cb.port = atoi(ps.c_str());
    if (cb.port < 1 || cb.port > 65535) return false;
  }
  cb.path = path;
  *out = cb;
  return true;
}

// False on a timeout, on a poll error, and when only an error or hangup is reported.
bool wait_fd(int fd, short what, int ms) {
  pollfd p{fd, what, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & what) != 0;
}

// One NOTIFY, each step bounded; what the subscriber answers is not
// looked at beyond waiting for it.
void deliver(const event_callback& to, const std::string& msg) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(to.port));
  sa.sin_addr.s_addr = htonl(to.ip);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r != 0 && errno == EINPROGRESS && wait_fd(fd, POLLOUT, kEventSendMs)) {
    // A failed connect makes the socket writable too, so only SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    r = err == 0 ? 0 : -1;
  }
  size_t sent = 0;
  while (r == 0 && sent < msg.size()) {
    // send may take just a part, hence the loop. MSG_NOSIGNAL turns a closed connection into an
    // error instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN && wait_fd(fd, POLLOUT, kEventSendMs)) {
      continue;
    } else {
      r = -1;
    }
  }
  if (r == 0 && wait_fd(fd, POLLIN, kEventSendMs)) {
    char buf[512];
    (void)!recv(fd, buf, sizeof buf, 0);
  }
  close(fd);
}

std::string dotted(uint32_t ip) {
  in_addr a{htonl(ip)};
  char b[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, b, sizeof b) != nullptr ? b : "0.0.0.0";
}

}  // namespace

// One bad URL fails the whole header, even after a good one, and out is written only on success.
bool parse_callback(const std::string& value, uint32_t requester, event_callback* out) {
  size_t pos = 0;
  bool any = false;
  event_callback first;
  while (true) {
    size_t open = value.find_first_not_of(" \t", pos);
    if (open == std::string::npos) break;
    if (value[open] != '<') return false;
    size_t close = value.find('>', open);
    if (close == std::string::npos) return false;
    event_callback cb;
    if (!one_url(value.substr(open + 1, close - open - 1), requester, &cb)) return false;
    if (!any) first = cb;
    any = true;
    pos = close + 1;
  }
  if (!any) return false;
  *out = first;
  return true;
}

// "Second-300" gives 300, "Second-0" gives 1, and "Second-7200" is cut to 1800. Nine digits at
// most keep atoi within an int.
int granted_seconds(const char* value) {
  if (value == nullptr) return kSubscriptionMaxS;
  std::string v = value;
  const std::string pre = "Second-";
  if (v.size() <= pre.size() || strncasecmp(v.c_str(), pre.c_str(), pre.size()) != 0)
    return kSubscriptionMaxS;
  std::string n = v.substr(pre.size());
  if (n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos)
    return kSubscriptionMaxS;
  return std::clamp(atoi(n.c_str()), 1, kSubscriptionMaxS);
}

event_hub::event_hub(props_fn props) : props_(std::move(props)) {}

event_hub::~event_hub() { stop(); }

void event_hub::start() {
  th_ = std::thread([this] { run(); });
}

// stop_ is set under the lock so that run() cannot miss it between its check and its sleep. Jobs
// still queued are dropped, but a delivery under way is finished before join returns. A second
// call does nothing more.
void event_hub::stop() {
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (th_.joinable()) th_.join();
}

size_t event_hub::count() {
  std::lock_guard<std::mutex> l(m_);
  purge(clock_type::now());
  return subs_.size();
}

// The caller holds m_.
void event_hub::purge(clock_type::time_point now) {
  subs_.erase(
      std::remove_if(subs_.begin(), subs_.end(), [&](const sub& s) { return s.expires <= now; }),
      subs_.end());
}

event_reply event_hub::request(const std::string& method, const dlna_service& service,
                               const header_fn& header, uint32_t requester) {
  event_reply r;
  const char* sid = header("SID");
  const char* nt = header("NT");
  const char* callback = header("CALLBACK");
  auto now = clock_type::now();
  std::lock_guard<std::mutex> l(m_);
  // Purging first makes an expired SID unknown below and frees its place for a new subscription.
  purge(now);
  auto find = [&]() {
    return std::find_if(subs_.begin(), subs_.end(), [&](const sub& s) {
      return sid != nullptr && s.sid == sid && s.service == &service && s.requester == requester;
    });
  };
  if (method == "UNSUBSCRIBE") {
    if (sid == nullptr) return r.status = 412, r;
    if (nt != nullptr || callback != nullptr) return r.status = 400, r;
    auto it = find();
    if (it == subs_.end()) return r.status = 412, r;
    subs_.erase(it);
    return r;
  }
  int secs = granted_seconds(header("TIMEOUT"));
  if (sid != nullptr) {
    if (nt != nullptr || callback != nullptr) return r.status = 400, r;
    auto it = find();
    if (it == subs_.end()) return r.status = 412, r;
    // The time counts from now, not from the old expiry. seq is left alone, so the event numbers
    // run on after a renewal.
    it->expires = now + std::chrono::seconds(secs);
    r.headers = {{"SID", it->sid}, {"TIMEOUT", "Second-" + std::to_string(secs)}};
    return r;
  }
  event_callback to;
  if (nt == nullptr || strcmp(nt, "upnp:event") != 0 || callback == nullptr ||
      !parse_callback(callback, requester, &to))
    return r.status = 412, r;
  // Renewal does not change made, so the one replaced is the earliest created, however recently it
  // was renewed.
  if (subs_.size() >= kSubscriptionsMax) {
    auto oldest = subs_.end();
    for (auto it = subs_.begin(); it != subs_.end(); ++it)
      if (it->requester == requester && (oldest == subs_.end() || it->made < oldest->made))
        oldest = it;
    if (oldest == subs_.end()) return r.status = 503, r;
    subs_.erase(oldest);
  }
  sub s{"uuid:" + random_uuid(), &service, to, requester, now, now + std::chrono::seconds(secs)};
  subs_.push_back(s);
  r.headers = {{"SID", s.sid}, {"TIMEOUT", "Second-" + std::to_string(secs)}};
  r.initial_sid = s.sid;
  return r;
}

// Call without m_ held, since props_ may be slow. It can run on the hub's thread and in
// send_initial at once, so props_ must allow that.
std::string event_hub::body_of(const dlna_service& s) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
  for (const auto& v : props_(s))
    body +=
        "<e:property><" + v.first + ">" + xml_escape(v.second) + "</" + v.first + "></e:property>";
  return body + "</e:propertyset>\n";
}

void event_hub::queue(const dlna_service* service, const std::string& sid,
                      const std::string& body) {
  for (sub& s : subs_) {
    if (s.service != service || (!sid.empty() && s.sid != sid)) continue;
    // The dropped event has already used its number, so its subscriber sees a gap in SEQ.
    if (jobs_.size() >= kEventQueueMax) jobs_.pop_front();
    // The initial event is 0; later ones count from 1, wrapping past 0.
    uint32_t seq = s.seq;
    s.seq = s.seq == UINT32_MAX ? 1 : s.seq + 1;
    jobs_.push_back({s.to, s.sid, seq, body});
  }
  cv_.notify_one();
}

void event_hub::send_initial(const std::string& sid) {
  const dlna_service* service = nullptr;
  {
    std::lock_guard<std::mutex> l(m_);
    for (const sub& s : subs_)
      if (s.sid == sid) service = s.service;
  }
  if (service == nullptr) return;
  std::string body = body_of(*service);  // outside the lock: it may take a while
  std::lock_guard<std::mutex> l(m_);
  auto it =
      std::find_if(told_.begin(), told_.end(), [&](const auto& t) { return t.first == service; });
  // An existing entry is not overwritten. If the others were last told A and this body is B, the
  // next poll must still find A to differ and tell them.
  if (it == told_.end()) told_.push_back({service, body});
  queue(service, sid, body);
}

void event_hub::poll_changes() {
  std::vector<const dlna_service*> watched;
  {
    std::lock_guard<std::mutex> l(m_);
    purge(clock_type::now());
    // Only services with subscribers are asked for their values, each once.
    for (const sub& s : subs_)
      if (std::find(watched.begin(), watched.end(), s.service) == watched.end())
        watched.push_back(s.service);
  }
  for (const dlna_service* s : watched) {
    std::string body = body_of(*s);
    std::lock_guard<std::mutex> l(m_);
    auto it = std::find_if(told_.begin(), told_.end(), [&](const auto& t) { return t.first == s; });
    // With nothing to compare against, the body is just remembered; new subscribers get their
    // values from send_initial.
    if (it == told_.end()) {
      told_.push_back({s, body});
    } else if (it->second != body) {
      it->second = body;
      queue(s, "", body);
    }
  }
}

void event_hub::run() {
  std::unique_lock<std::mutex> l(m_);
  auto next_poll = clock_type::now() + std::chrono::milliseconds(kEventPollMs);
  for (;;) {
    cv_.wait_until(l, next_poll, [&] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    // Polling comes before sending, so a steady flow of jobs cannot hold it off. The next poll is
    // timed from the end of this one.
    if (clock_type::now() >= next_poll) {
      l.unlock();
      poll_changes();
      l.lock();
      next_poll = clock_type::now() + std::chrono::milliseconds(kEventPollMs);
      continue;
    }
    // jobs_ cannot be empty here: the wait ended before next_poll and stop_ is false, so a job
    // ended it. The lock is dropped while sending, so request() need not wait for a slow
    // subscriber.
    job j = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    std::string host = dotted(j.to.ip) + ":" + std::to_string(j.to.port);
    std::string msg = "NOTIFY " + j.to.path + " HTTP/1.1\r\nHOST: " + host +
                      "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nNT: upnp:event\r\n"
                      "NTS: upnp:propchange\r\nSID: " +
                      j.sid + "\r\nSEQ: " + std::to_string(j.seq) +
                      "\r\nCONTENT-LENGTH: " + std::to_string(j.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + j.body;
    deliver(j.to, msg);
    l.lock();
  }
}

/*
 * Answers everything under /dlna/ and gives /media responses their DLNA headers. start() derives
 * the device's uuid, starts the event hub and SSDP, and only then sets ready_; until that moment
 * answer() gives 503. answer() checks the Host header first, then picks by path: the device
 * description, control calls to the content directory, subscriptions to the event hub, icons, and
 * service descriptions. The hub reads its values back through impl::props, so the server has to
 * outlive it.
 */
#include "web/dlna/media_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "web/dlna/content_directory.h"
#include "web/dlna/description.h"
#include "web/dlna/events.h"
#include "web/dlna/icons.h"
#include "web/dlna/ssdp.h"

namespace {

// The last byte stays 0 because gethostname gets one byte less than the buffer: a truncated name
// may come back without its terminator.
std::string machine_name() {
  char b[256] = {0};
  if (gethostname(b, sizeof b - 1) != 0 || b[0] == '\0') return "localhost";
  return b;
}

// UPnP wants the system, the UPnP version and the product here, each as name/version; uname
// supplies the first.
std::string server_header(const std::string& version) {
  utsname u;
  std::string os = uname(&u) == 0 ? std::string(u.sysname) + "/" + u.release : "Linux/0";
  return os + " UPnP/1.0 DLNADOC/1.50 dova3s/" + version;
}

// ip is in host byte order, hence the ntohl. Interfaces may have no address at all, so ifa_addr is
// tested before its family. When the list cannot be read, the address counts as not local.
bool is_local_address(uint32_t ip) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  bool found = false;
  for (ifaddrs* a = all; a != nullptr && !found; a = a->ifa_next)
    found = a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET &&
            ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) == ip;
  freeifaddrs(all);
  return found;
}

bool split_host(const char* host, uint32_t* ip, int* port) {
  std::string h = host;
  size_t colon = h.find(':');
  *port = 80;
  if (colon != std::string::npos) {
    std::string ps = h.substr(colon + 1);
    // At most five digits reach atoi, so it cannot overflow. 99999 gets through, but matches no
    // real port later.
    if (ps.empty() || ps.size() > 5 || ps.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *port = atoi(ps.c_str());
    h = h.substr(0, colon);
  }
  return parse_ipv4(h, ip);
}

dlna_reply plain(int status, const std::string& text) {
  dlna_reply r;
  r.status = status;
  r.type = "text/plain; charset=utf-8";
  r.body = text + "\n";
  return r;
}

// "" means both "another path" and "nothing after the prefix", so a bare "/dlna/control/" matches
// no branch in answer() and ends in its last 404.
std::string after_prefix(const std::string& path, const char* prefix) {
  size_t n = strlen(prefix);
  return path.compare(0, n, prefix) == 0 ? path.substr(n) : std::string();
}

}  // namespace

std::string dlna_friendly_name(const web_options& o, const std::string& this_host) {
  if (!o.dlna_name.empty()) return o.dlna_name;
  if (o.server_opt.resolve != nullptr) return o.host;  // the name it announces
  uint32_t ip = 0;
  bool here = o.host == "localhost" || (parse_ipv4(o.host, &ip) && (ip >> 24) == 127);
  return "dova3s on " + (here ? this_host : o.host);
}

bool host_names(const char* host, uint32_t ip, int port) {
  uint32_t hip = 0;
  int hport = 0;
  return host != nullptr && split_host(host, &hip, &hport) && hip == ip && hport == port;
}

// The options and the backend are held by reference and must outlive the server. ssdp and events
// stay null until start().
struct media_server::impl {
  const web_options& o;
  backend& back;
  std::string version, server;
  content_directory cd;
  std::unique_ptr<ssdp_responder> ssdp;
  std::unique_ptr<event_hub> events;

  impl(const web_options& opt, backend& b, const std::string& v)
      : o(opt), back(b), version(v), server(server_header(v)), cd(b) {}

  // The evented variables of a service with their present values, as the hub asks for them. A
  // service that is neither of the first two gets the four update counters, which stay at 0 here.
  std::vector<std::pair<std::string, std::string>> props(const dlna_service& s) {
    if (strcmp(s.name, "ContentDirectory") == 0)
      return {{"SystemUpdateID", std::to_string(cd.system_update_id())}};
    if (strcmp(s.name, "ConnectionManager") == 0)
      return {{"SourceProtocolInfo", cd.protocol_info()},
              {"SinkProtocolInfo", ""},
              {"CurrentConnectionIDs", "0"}};
    return {{"AuthorizationGrantedUpdateID", "0"},
            {"AuthorizationDeniedUpdateID", "0"},
            {"ValidationSucceededUpdateID", "0"},
            {"ValidationRevokedUpdateID", "0"}};
  }

  // DNS rebinding: a page elsewhere whose name now points at this gateway
  // still sends its own name as Host.
  bool host_ok(const dlna_request& rq) const {
    const char* h = rq.header("Host");
    if (host_names(h, rq.local_ip, rq.local_port)) return true;
    uint32_t ip = 0;
    int port = 0;
    // Host may also name another of this machine's addresses than the one the connection reached,
    // but only when the server listens on all of them (listen_ip 0). The port must still match,
    // and loopback is not accepted this way.
    return o.listen_ip == 0 && h != nullptr && split_host(h, &ip, &port) && port == rq.local_port &&
           (ip >> 24) != 127 && is_local_address(ip);
  }
};

media_server::media_server(const web_options& o, backend& back, const std::string& version)
    : p_(new impl(o, back, version)) {
  name_ = dlna_friendly_name(o, machine_name());
}

media_server::~media_server() { stop(); }

bool media_server::start(int http_port, std::string* why) {
  const web_options& o = p_->o;
  // The uuid comes only from the machine's name, the server's host and port, and the HTTP port, so
  // two gateways on one machine differ by their ports. The newlines keep the parts from running
  // together.
  uuid_ = name_uuid(machine_name() + "\n" + o.host + ":" + std::to_string(o.port) + "\n" +
                    std::to_string(http_port));
  ssdp_config c;
  c.uuid = uuid_;
  c.listen_ip = o.listen_ip;
  c.http_port = http_port;
  c.allow = o.allow;
  c.server = p_->server;
  // The hub runs before SSDP announces the device, since an announcement can bring a subscriber at
  // once.
  p_->events = std::make_unique<event_hub>([this](const dlna_service& s) { return p_->props(s); });
  p_->events->start();
  p_->ssdp = std::make_unique<ssdp_responder>(c);
  // On failure ready_ stays false and answer() goes on giving 503; the hub already runs and ends
  // with stop().
  if (!p_->ssdp->start(why)) return false;
  // Last on purpose: HTTP threads read ready_ before uuid_ and events, so both must be in place
  // when it turns true.
  ready_ = true;
  return true;
}

void media_server::stop() {
  // Either pointer is null if start() never ran, and the destructor comes through here too.
  if (p_->ssdp) p_->ssdp->stop();
  if (p_->events) p_->events->stop();
}

void media_server::set_details(details_fn f) { p_->cd.set_details(std::move(f)); }

dlna_reply media_server::answer(const dlna_request& rq) {
  if (!ready_) return plain(503, "the MediaServer is starting");
  if (!p_->host_ok(rq))
    return plain(400, "the Host header must name the address and port this server announces");
  // HEAD gets the same reply as GET, body included.
  const bool get = rq.method == "GET" || rq.method == "HEAD";
  auto wrong_method = [](const char* allow) {
    dlna_reply r = plain(405, std::string("this address takes ") + allow);
    r.headers.push_back({"Allow", allow});
    return r;
  };
  std::string rest;
  if (rq.path == "/dlna/device.xml") {
    if (!get) return wrong_method("GET, HEAD");
    dlna_reply r;
    r.body = device_description(name_, uuid_, p_->version);
    return r;
  }
  if (!(rest = after_prefix(rq.path, "/dlna/control/")).empty()) {
    const dlna_service* s = find_service(rest);
    if (s == nullptr) return plain(404, "no such service");
    if (rq.method != "POST") return wrong_method("POST");
    // Tested before rq.body is used, so an oversized request never reaches the SOAP reader.
    if (rq.body_too_long)
      return plain(413, "a control request is at most " + std::to_string(kSoapBodyMax) + " bytes");
    const char* action = rq.header("SOAPACTION");
    dlna_env env;
    // Host cannot be null here, because host_ok refuses a request without it. Using it as the base
    // makes the URLs in the answer point to the address this client reached, which matters on a
    // machine with several.
    env.base_url = "http://" + std::string(rq.header("Host"));
    const char* ua = rq.header("User-Agent");
    if (ua != nullptr) env.user_agent = ua;
    control_reply c = p_->cd.handle(env, s->name, action != nullptr ? action : "", rq.body);
    dlna_reply r;
    r.status = c.status;
    r.body = std::move(c.body);
    // UPnP requires the empty EXT header in a control response.
    r.headers.push_back({"EXT", ""});
    r.headers.push_back({"Server", p_->server});
    return r;
  }
  if (!(rest = after_prefix(rq.path, "/dlna/event/")).empty()) {
    const dlna_service* s = find_service(rest);
    if (s == nullptr) return plain(404, "no such service");
    if (rq.method != "SUBSCRIBE" && rq.method != "UNSUBSCRIBE")
      return wrong_method("SUBSCRIBE, UNSUBSCRIBE");
    event_reply e = p_->events->request(rq.method, *s, rq.header, rq.peer_ip);
    dlna_reply r;
    r.status = e.status;
    // The answer to a subscription has no body, so it names no type either.
    r.type.clear();
    r.headers = std::move(e.headers);
    r.headers.push_back({"Server", p_->server});
    // The first event carries a SID that the subscriber learns from this very answer, so it may
    // only go out afterwards. The closure keeps its own copy of the SID, since e is gone by then,
    // but just a plain pointer to the hub.
    if (!e.initial_sid.empty()) {
      event_hub* hub = p_->events.get();
      std::string sid = e.initial_sid;
      r.after = [hub, sid] { hub->send_initial(sid); };
    }
    return r;
  }
  if (rq.path == "/dlna/icon-48.png" || rq.path == "/dlna/icon-120.png") {
    if (!get) return wrong_method("GET, HEAD");
    // Drops "/dlna/", leaving "icon-48.png" to look up. A name missing from the table falls
    // through to the 404.
    std::string name = rq.path.substr(6);
    for (size_t i = 0; i < kIconFileCount; ++i) {
      if (name != kIconFiles[i].name) continue;
      dlna_reply r;
      r.type = "image/png";
      r.body.assign(reinterpret_cast<const char*>(kIconFiles[i].data), kIconFiles[i].size);
      return r;
    }
  }
  // 10 is the length of "/dlna/" plus ".xml", so at least one character of name is left:
  // "/dlna/ContentDirectory.xml" has 26 characters and yields the 16 from position 6.
  if (rq.path.size() > 10 && rq.path.compare(rq.path.size() - 4, 4, ".xml") == 0) {
    const dlna_service* s = find_service(rq.path.substr(6, rq.path.size() - 10));
    if (s != nullptr) {
      if (!get) return wrong_method("GET, HEAD");
      dlna_reply r;
      r.body = service_description(*s);
      return r;
    }
  }
  return plain(404, "nothing is served at this address");
}

bool media_server::refuses(const header_fn& header) {
  return header("TimeSeekRange.dlna.org") != nullptr;
}

std::vector<std::pair<std::string, std::string>> media_server::media_headers(
    const std::string& id, const char* type, const header_fn& header, const std::string& base_url) {
  std::vector<std::pair<std::string, std::string>> h;
  h.push_back({"contentFeatures.dlna.org", kDlnaFlags});
  // Sets the default mode. A mode the client asks for replaces it only if it is one of the three
  // known ones; case does not matter, and the reply uses the standard spelling.
  const bool av = strncmp(type, "video/", 6) == 0 || strncmp(type, "audio/", 6) == 0;
  std::string mode = av ? "Streaming" : "Interactive";
  const char* asked = header("transferMode.dlna.org");
  if (asked != nullptr)
    for (const char* m : {"Streaming", "Interactive", "Background"})
      if (strcasecmp(asked, m) == 0) mode = m;
  h.push_back({"transferMode.dlna.org", mode});
  h.push_back({"realTimeInfo.dlna.org", "DLNA.ORG_TLAG=*"});
  const char* cap = header("getCaptionInfo.sec");
  // The caption header goes only to clients that asked with exactly "1", only for video, and only
  // when there is a URL to give.
  if (cap != nullptr && strcmp(cap, "1") == 0 && strncmp(type, "video/", 6) == 0) {
    std::string url = p_->cd.caption_url(dlna_env{base_url, ""}, id);
    if (!url.empty()) h.push_back({"CaptionInfo.sec", url});
  }
  return h;
}

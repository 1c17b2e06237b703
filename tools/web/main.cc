// dova3s-web: a dova3s server's media over HTTP, with a page to browse and
// play them. The protocol is the client core's; the HTTP side is
// libmicrohttpd's; this file starts one on the other and waits for Ctrl-C.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "client.h"
#include "web/gateway.h"
#include "web/options.h"

#ifndef DOVA3S_VERSION_TEXT
#define DOVA3S_VERSION_TEXT "0"
#endif

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

// How long streams may take to end after Ctrl-C before the process goes
// without them.
constexpr int kStopGraceMs = 3000;

std::string dotted(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// Where a browser elsewhere can reach a listener on every address.
void print_addresses(int port) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return;
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if ((ip >> 24) == 127) continue;
    printf("  or http://%s:%d/ (%s)\n", dotted(ip).c_str(), port, shown_text(a->ifa_name).c_str());
  }
  freeifaddrs(all);
}

}  // namespace

int main(int argc, char** argv) {
  web_options o;
  std::string why;
  if (!parse_options(argc, argv, &o, &why)) {
    fprintf(stderr, "dova3s-web: %s\n(dova3s-web --help shows the usage)\n", why.c_str());
    return kUsage;
  }
  if (o.help) {
    print_usage(stdout);
    return kOk;
  }
  if (o.version) {
    printf("dova3s-web %s\n", DOVA3S_VERSION_TEXT);
    return kOk;
  }
  // Signals are taken by this thread alone, in sigwait: the HTTP threads
  // inherit the mask and never see them.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  gateway g(o);
  if (!g.start(&why)) {
    fprintf(stderr, "dova3s-web: %s\n", why.c_str());
    return kFailed;
  }
  const bool any = o.listen_ip == 0;
  std::string shown = any ? "127.0.0.1" : o.listen_addr;
  // A name is looked up now, so the banner says where it was found; the
  // hook keeps the address for the gateway's connections.
  std::string serving = o.host + ":" + std::to_string(o.port);
  if (o.server_opt.resolve != nullptr) {
    std::string at = o.host;
    int at_port = 0;
    client_err e = o.server_opt.resolve(o.server_opt, {}, &at, &at_port);
    serving = "\"" + shown_text(o.host) + "\" (" +
              (e.ok() ? "found at " + at + ":" + std::to_string(at_port) : "not found yet") + ")";
  }
  printf("dova3s-web: serving %s\n", serving.c_str());
  printf("open http://%s:%d/ in a browser\n", shown.c_str(), g.port());
  if (any) print_addresses(g.port());
  if (!g.loopback_ && o.allow.empty())
    printf("note: any peer that reaches this address may browse and play; --allow narrows it\n");
  fflush(stdout);

  // A server that is down now may come up later; the page says so meanwhile.
  client_err e = g.back_.with_conn([](client_conn&) { return client_err{}; });
  if (!e.ok())
    fprintf(stderr,
            "dova3s-web: the server does not answer yet (%s); the page says so until it does\n",
            e.message.c_str());

  int sig = 0;
  while (sigwait(&stop_set, &sig) != 0) {
  }
  g.stopping();
  std::thread([sig] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopGraceMs));
    _exit(128 + sig);
  }).detach();
  g.stop();
  fflush(stdout);
  return 128 + sig;
}

// SSDP on one UDP socket of our own: answers to searches and the device's
// announcements, from a thread of its own that never waits on HTTP.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "web/options.h"

// Searches waiting for their random delay, in all and from one address;
// more are dropped, so a flood costs a bounded amount of work and sends a
// bounded number of answers.
constexpr size_t kSsdpPendingMax = 64;
constexpr size_t kSsdpPendingPerPeer = 8;
// The announcements are sent again well before their max-age runs out.
constexpr int kSsdpRenewS = 600;

struct ssdp_config {
  std::string uuid;
  uint32_t listen_ip = 0;  // host byte order; 0: every IPv4 interface but loopback
  int http_port = 0;       // where the description is served
  std::vector<ip_prefix> allow;
  std::string server;  // the SERVER header
  uint16_t ssdp_port = 1900;
};

class ssdp_responder {
 public:
  explicit ssdp_responder(ssdp_config c);
  ~ssdp_responder();
  ssdp_responder(const ssdp_responder&) = delete;
  ssdp_responder& operator=(const ssdp_responder&) = delete;

  // Binds, joins the group on each interface, announces and starts the
  // thread. false with the reason.
  bool start(std::string* why);
  // Says byebye on every interface and ends the thread.
  void stop();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

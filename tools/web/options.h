// The command line of dova3s-web.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "client.h"

struct ip_prefix {
  uint32_t net = 0, mask = 0;  // host byte order
};

struct web_options {
  std::string host;  // the dova3s server: an address, or a service name looked up at each connect
  int port = 0;
  client_options server_opt;              // carries the name lookup when host is a service name
  std::string listen_addr = "127.0.0.1";  // dotted IPv4
  uint32_t listen_ip = 0x7f000001;        // the same, host byte order
  int listen_port = 8767;                 // 0: any free port
  std::vector<ip_prefix> allow;           // empty: any peer
  bool no_probe = false;                  // --no-probe: no prober child is started
  bool dlna = false;                      // also a UPnP AV MediaServer on the listen interface
  std::string dlna_name;                  // the name TVs list; empty: the default
  std::vector<std::string> host_names;    // --host-name, lower case
  bool verbose = false;
  int timeout_ms = 30000;
  bool help = false;
  bool version = false;
};

constexpr int kDefaultServerPort = 8766;

// false with a message for the person at the keyboard.
bool parse_options(int argc, char** argv, web_options* o, std::string* why);
void print_usage(FILE* to);

// A dotted IPv4 address ("192.168.1.20"), into *ip in host byte order.
bool parse_ipv4(const std::string& s, uint32_t* ip);
// Comma-separated IPv4 addresses and address/bits blocks, blanks around
// each allowed.
bool parse_allow(const std::string& list, std::vector<ip_prefix>* out, std::string* why);
bool peer_allowed(const std::vector<ip_prefix>& allow, uint32_t ip);

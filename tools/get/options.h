// The command line of dova3s-get.
#pragma once

#include <stdint.h>

#include <string>

#include "proto.h"

struct get_options {
  std::string server;   // HOST[:PORT] or a name servers announce, as given
  std::string command;  // ls, get, subs, discover
  std::string id;       // empty: ls of the roots
  bool long_list = false;
  bool json = false;
  bool human = false;    // -h: sizes as 1.5 MiB
  bool verbose = false;  // -v: each request and reply header on standard error
  std::string out;       // -o; "-" is standard output
  bool resume = false;
  uint32_t block = 1u << 20;
  uint32_t max_read = PROTO_MAX_READ_DEFAULT;
  std::string dir;     // subs -d
  bool force = false;  // subs: replace existing files
  bool silent = false;
  int timeout_ms = 30000;  // discover: 2000 unless given
  bool little = false;
  bool help = false;
  bool version = false;
};

constexpr int kDefaultPort = 8766;

// false with a message for the person at the keyboard.
bool parse_options(int argc, char** argv, get_options* o, std::string* why);
void print_usage(FILE* to);

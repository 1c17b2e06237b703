// The one settings record, kept in config.cc and read only through the calls
// below. Integers are atomics and the platform text is replaced as a whole
// under a small lock, so a connection reading a setting while the host
// changes it never sees a torn value.
#pragma once

#include <stdint.h>

#include <atomic>

constexpr int PLATFORM_MAX = 64;  // bytes, terminator included

struct dova3s_cfg {
  char platform[PLATFORM_MAX];        // read through cfg_platform() only
  std::atomic<int> action_byteorder;  // 0 auto, 1 big, 2 little
  std::atomic<int> idle_timeout_ms;
  std::atomic<int> read_timeout_ms;
  std::atomic<int> max_string;
  std::atomic<int> max_read;
  std::atomic<int> sub_max_bytes;
  std::atomic<int> max_connections;
  std::atomic<int> max_per_peer;
};

// What a connection keeps for its whole life: read once, when it starts,
// so a later change applies to connections accepted afterwards.
struct conn_settings {
  int idle_ms;
  int read_ms;
  int order;  // action byte order: 0 decided on the first word, 1 big, 2 little
};
conn_settings cfg_conn_settings();

// The limits, read at each use: a change applies at once.
int cfg_max_string();
int cfg_max_read();
int cfg_sub_max_bytes();

// Connection caps and the peer allow list, read at each accept: a change
// applies to connections accepted afterwards.
int cfg_max_connections();
int cfg_max_per_peer();
// Whether the allow list admits ip (IPv4, host byte order); an empty list
// admits every peer.
bool cfg_peer_allowed(uint32_t ip);
constexpr int ALLOW_MAX = 64;  // items in the allow list

// Copies the current platform text into out (PLATFORM_MAX bytes).
void cfg_platform(char out[PLATFORM_MAX]);

// Writes the handshake document for the given platform text into out
// (at least HANDSHAKE_MAX bytes); returns its length.
constexpr int HANDSHAKE_MAX = 512;
int handshake_doc(const char* platform, char* out, int outlen);

// The one settings record. Integers are atomics and the platform text is
// replaced as a whole under a small lock, so a connection reading a setting
// while the host changes it never sees a torn value.
#pragma once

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
};

extern dova3s_cfg G_CFG;

// Copies the current platform text into out (PLATFORM_MAX bytes).
void cfg_platform(char out[PLATFORM_MAX]);

// Writes the handshake document for the given platform text into out
// (at least HANDSHAKE_MAX bytes); returns its length.
constexpr int HANDSHAKE_MAX = 512;
int handshake_doc(const char* platform, char* out, int outlen);

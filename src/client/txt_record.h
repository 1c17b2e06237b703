// What a server's DNS-SD TXT record says about it. The record comes from
// anyone on the network: parse_txt_record reads what it can and never
// trusts a length or a byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// The service type servers announce and players browse for.
constexpr const char* kServiceType = "_dova3s._tcp";

struct txt_info {
  int version = -1;      // "v": the protocol version, -1 when absent or not a number
  std::string platform;  // "platform": valid UTF-8 without control characters, may be ""
  bool has_platform = false;
};

// The longest platform text kept: the server's own limit.
constexpr size_t kTxtPlatformMax = 63;

// Valid UTF-8 without control characters, at most max bytes and cut at a
// whole character: what cannot be shown as it is becomes "?".
std::string clean_text(const uint8_t* p, size_t n, size_t max);

// rdata: the TXT record as it travels, a sequence of length-prefixed
// strings. Keys compare without case and the first of a key counts; a
// string that runs past the end ends the reading, what came before stays.
// A record of another txtvers is not ours to read: out stays empty. Values
// too long are cut at a whole character, bytes that are not UTF-8 and
// control characters become "?".
void parse_txt_record(const uint8_t* rdata, size_t n, txt_info* out);

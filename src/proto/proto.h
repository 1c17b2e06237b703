// The player protocol as both ends speak it: the action codes and their
// names, the limits, and the framing. Integers are big-endian, except that
// a connection's action words may be little-endian; a string is a 4-byte
// length and its bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The action words.
enum proto_action : int32_t {
  ACT_END = 0,
  ACT_SIZE = 1,
  ACT_READ = 2,
  ACT_FILES = 3,
  ACT_OPENFILE = 4,
  ACT_FOLDERS = 5,
  ACT_OPENFOLDER = 6,
  ACT_SEEK = 7,
  ACT_SUBTITLE = 8,
  ACT_SUBFOLDERS = 9,
  ACT_SEEKREAD = 10,
  ACT_HANDSHAKE = 3320,
};
// The name of an action code; "Unknown" for any other value.
const char* proto_action_name(int32_t code);

// The version the HandShake document carries.
constexpr int PROTO_VERSION = 3;

// The limits. A string longer than a server's max_string is never sent or
// taken; max_read bounds a Read or SeekRead count.
constexpr uint32_t PROTO_MAX_STRING_DEFAULT = 65536;
constexpr uint32_t PROTO_MAX_STRING_FLOOR = 256;
constexpr uint32_t PROTO_MAX_STRING_CEIL = 1u << 20;  // no server sends a longer string
constexpr uint32_t PROTO_MAX_READ_DEFAULT = 4u << 20;
constexpr uint32_t PROTO_MAX_READ_FLOOR = 1024;
constexpr uint32_t PROTO_MAX_READ_CEIL = 64u << 20;

// ---- framing ----
constexpr size_t PROTO_WORD = 4;       // an action word, a count or a string length
constexpr size_t PROTO_SEEKREAD = 12;  // SeekRead's arguments: count, then position

void be32_put(unsigned char* p, uint32_t v);
void be64_put(unsigned char* p, uint64_t v);
uint32_t be32_get(const unsigned char* p);
uint64_t be64_get(const unsigned char* p);

// An action word in the given order (little: false big-endian).
void proto_action_put(unsigned char* p, int32_t code, bool little);
// Reads an action word. *order 0 is decided here, once, from this word:
// 2 when only its little-endian reading is End, Seek, Subtitle, SubFolders,
// SeekRead or HandShake, else 1. Then 1 reads big-endian, 2 little-endian.
int32_t proto_action_get(const unsigned char* p, int* order);
// The 4-byte length that goes before a string of n bytes.
inline void proto_string_head(unsigned char* p, uint32_t n) { be32_put(p, n); }
// SeekRead's 12 argument bytes.
void proto_seekread_put(unsigned char* p, uint32_t count, uint64_t position);

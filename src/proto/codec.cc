// Action names and the byte-level framing shared by the server and the
// player side.
#include "proto.h"

// Maps action codes to names and converts integers to and from wire bytes by shifting, so the
// host's own byte order does not matter. Counts and positions are big-endian, while action words
// may go either way. That choice lives in the caller's order variable, which starts at 0, is
// settled by the first word read and must be passed back for later ones.
const char* proto_action_name(int32_t code) {
  switch (code) {
    case ACT_END:
      return "End";
    case ACT_SIZE:
      return "Size";
    case ACT_READ:
      return "Read";
    case ACT_FILES:
      return "Files";
    case ACT_OPENFILE:
      return "OpenFile";
    case ACT_FOLDERS:
      return "Folders";
    case ACT_OPENFOLDER:
      return "OpenFolder";
    case ACT_SEEK:
      return "Seek";
    case ACT_SUBTITLE:
      return "Subtitle";
    case ACT_SUBFOLDERS:
      return "SubFolders";
    case ACT_SEEKREAD:
      return "SeekRead";
    case ACT_HANDSHAKE:
      return "HandShake";
    default:
      return "Unknown";
  }
}

void be32_put(unsigned char* p, uint32_t v) {
  // Fills from the last byte, taking the low 8 bits each turn: 0x01020304 becomes 1, 2, 3, 4.
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

void be64_put(unsigned char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

uint32_t be32_get(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

uint64_t be64_get(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void proto_action_put(unsigned char* p, int32_t code, bool little) {
  uint32_t v = static_cast<uint32_t>(code);
  if (!little) return be32_put(p, v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The codes that decide a connection's order: a first word of 1 to 6 is
// taken as big-endian whichever order it was sent in.
static bool marks_order(uint32_t v) {
  return v == ACT_END || v == ACT_SEEK || v == ACT_SUBTITLE || v == ACT_SUBFOLDERS ||
         v == ACT_SEEKREAD || v == ACT_HANDSHAKE;
}

// Bytes 8, 0, 0, 0 match only as little-endian, so order becomes 2 and the result is 8. Bytes 1,
// 0, 0, 0 match neither way, so order becomes 1 and the result is 16777216.
int32_t proto_action_get(const unsigned char* p, int* order) {
  uint32_t be = be32_get(p);
  uint32_t le = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  // Anything unrecognisable is big-endian.
  if (*order == 0) *order = !marks_order(be) && marks_order(le) ? 2 : 1;
  return static_cast<int32_t>(*order == 2 ? le : be);
}

// Needs 12 bytes at p: count fills 0 to 3, position 4 to 11.
void proto_seekread_put(unsigned char* p, uint32_t count, uint64_t position) {
  be32_put(p, count);
  be64_put(p + 4, position);
}

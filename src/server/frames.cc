// Protocol bytes built for the host, under the limits the server applies.
#include "boundary.h"
#include "config.h"
#include "dova3s/dova3s.h"
#include "text.h"

static int frame_read_bytes(const unsigned char* src, int srclen, unsigned int count,
                            unsigned char* out, int outlen) {
  // Size tests first: a call failing both reports "outlen".
  if (out == nullptr || outlen < 0 || static_cast<unsigned int>(outlen) < count)
    return record(RC_INVALID, "outlen");
  if (count > static_cast<unsigned int>(cfg_max_read())) return record(RC_LIMIT, "count");
  // Source bytes first, zeros after: what Read sends when the file ends early.
  unsigned int avail = (src != nullptr && srclen > 0) ? static_cast<unsigned int>(srclen) : 0;
  for (unsigned int i = 0; i < count; ++i) out[i] = i < avail ? src[i] : 0;
  return static_cast<int>(count);
}

extern "C" int dova3s_frame_read_bytes(const unsigned char* src, int srclen, unsigned int count,
                                       unsigned char* out, int outlen) {
  return c_call_int([&] { return frame_read_bytes(src, srclen, count, out, outlen); });
}

extern "C" int dova3s_frame_seekread(unsigned int count, unsigned long long position,
                                     unsigned char* out, int outlen) {
  return c_call_int([&] {
    if (out == nullptr || outlen < 12) return record(RC_INVALID, "outlen");
    be32_put(out, count);
    be64_put(out + 4, position);
    return 12;
  });
}

extern "C" const char* dova3s_frame_action_name(int action) {
  switch (action) {
    case 0:
      return "End";
    case 1:
      return "Size";
    case 2:
      return "Read";
    case 3:
      return "Files";
    case 4:
      return "OpenFile";
    case 5:
      return "Folders";
    case 6:
      return "OpenFolder";
    case 7:
      return "Seek";
    case 8:
      return "Subtitle";
    case 9:
      return "SubFolders";
    case 10:
      return "SeekRead";
    case 3320:
      return "HandShake";
    default:
      return "Unknown";
  }
}

// Protocol bytes built for the host, under the limits the server applies.
#include "boundary.h"
#include "config.h"
#include "dova3s/dova3s.h"
#include "proto.h"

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
    if (out == nullptr || outlen < static_cast<int>(PROTO_SEEKREAD))
      return record(RC_INVALID, "outlen");
    proto_seekread_put(out, count, position);
    return static_cast<int>(PROTO_SEEKREAD);
  });
}

extern "C" const char* dova3s_frame_action_name(int action) { return proto_action_name(action); }

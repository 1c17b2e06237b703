// Placeholder until the frame builders land.
#include "boundary.h"
#include "dova3s/dova3s.h"

extern "C" int dova3s_frame_read_bytes(const unsigned char*, int, unsigned int, unsigned char*, int) {
  return RC_INVALID;
}
extern "C" int dova3s_frame_seekread(unsigned int, unsigned long long, unsigned char*, int) {
  return RC_INVALID;
}
extern "C" const char* dova3s_frame_action_name(int) { return "Unknown"; }

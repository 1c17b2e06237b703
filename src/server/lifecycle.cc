// Placeholder until the server lifecycle lands.
#include "boundary.h"
#include "dova3s/dova3s.h"

extern "C" int dova3s_start(const char*, int, const char* const*, int) {
  set_error(RC_TRANSPORT, "not built yet");
  return RC_TRANSPORT;
}
extern "C" void dova3s_stop(void) {}
extern "C" int dova3s_is_running(void) { return 0; }
extern "C" int dova3s_port(void) { return 0; }
extern "C" int dova3s_connection_count(void) { return 0; }

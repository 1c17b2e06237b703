// The last-error slot: written only by host calls, which the host
// serialises; read back from the thread that made the call.
#include "error.h"

#include <stdarg.h>
#include <stdio.h>

#include "boundary.h"
#include "dova3s/dova3s.h"
#include "result.h"
#include "state_reset.h"

// Hosts compare against the header's names; they must stay the same numbers.
static_assert(DOVA3S_OK == RC_OK && DOVA3S_ERR_INVALID == RC_INVALID &&
              DOVA3S_ERR_ALREADY == RC_ALREADY && DOVA3S_ERR_TRANSPORT == RC_TRANSPORT &&
              DOVA3S_ERR_NOT_FOUND == RC_NOT_FOUND && DOVA3S_ERR_NO_MEMORY == RC_NO_MEMORY &&
              DOVA3S_ERR_LIMIT == RC_LIMIT && DOVA3S_ERR_REFUSED == RC_REFUSED);

static int s_error_code = 0;
static char s_error[1024] = "";

static void vset_error(int code, const char* fmt, va_list ap) {
  s_error_code = code;
  vsnprintf(s_error, sizeof s_error, fmt, ap);  // longer messages are cut
}

void set_error(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vset_error(code, fmt, ap);
  va_end(ap);
}

int record(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vset_error(code, fmt, ap);
  va_end(ap);
  return code;
}

const char* record_empty(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vset_error(code, fmt, ap);
  va_end(ap);
  return "";
}

void error_reset() {
  s_error_code = 0;
  s_error[0] = 0;
}

extern "C" int dova3s_last_code(void) { return s_error_code; }

extern "C" const char* dova3s_last_error(void) { return s_error; }

/* A host program built against the installed library. */
#include <dova3s/dova3s.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  const char* v = dova3s_version();
  if (strcmp(v, "1.0.0") != 0) return 1;
  if (dova3s_config("no_such_key", "1") != -1 || dova3s_last_code() != -1) return 2;
  printf("%s %s\n", v, dova3s_handshake_json());
  return 0;
}

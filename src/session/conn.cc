// Placeholder until the connection loop lands.
#include "session.h"

int dova3s_serve_conn(sock_t, roots*) { return -3; }

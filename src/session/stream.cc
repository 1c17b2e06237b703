// Placeholder until the streaming actions land.
#include "session.h"

int act_size(conn*) { return 0; }
int act_read(conn*) { return 0; }
int act_openfile(conn*) { return 0; }
int act_seek(conn*) { return 0; }
int act_seekread(conn*) { return 0; }
void stream_set_zero_copy(int) {}
int stream_zero_copy() { return 0; }

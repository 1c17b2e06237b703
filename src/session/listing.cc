// Placeholder until the catalogue listings land.
#include "session.h"

int act_files(conn*) { return 0; }
int act_folders(conn*) { return 0; }
int act_openfolder(conn*) { return 0; }
int act_subfolders(conn*) { return 0; }

// Placeholder until the host queries land.
#include "boundary.h"
#include "dova3s/dova3s.h"

extern "C" const char* dova3s_root_json(int) { return ""; }
extern "C" int dova3s_resolve(const char*, const char*, char*, int) { return RC_INVALID; }
extern "C" const char* dova3s_listing_json(const char*, const char*, int) { return ""; }

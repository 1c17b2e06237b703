// Placeholder until subtitle discovery lands.
#include "boundary.h"
#include "dova3s/dova3s.h"

extern "C" const char* dova3s_subtitles_json(const char*, const char*) { return ""; }

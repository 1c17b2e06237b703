// Placeholder until subtitle discovery lands.
#include "session.h"

int act_subtitle(conn*) { return 0; }

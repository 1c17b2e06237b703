/* The public header must be valid, warning-free C. */
#include "dova3s/dova3s.h"

int dova3s_header_c_check(void) { return (int)sizeof(&dova3s_start); }

/* The shared library is the internal core linked whole; this unit only
 * proves that the public header is valid C. */
#include "dova3s/dova3s.h"

// ...and valid C++.
#include "dova3s/dova3s.h"

int dova3s_header_cxx_check() { return static_cast<int>(sizeof(&dova3s_start)); }

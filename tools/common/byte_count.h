// Byte counts on the command line, the same in every tool: "65536", "64K",
// "1M", "8MiB" (K and M are 1024 and 1048576).
#pragma once

#include <stdint.h>

// false unless s is such a count from lo to hi.
bool parse_byte_count(const char* s, uint64_t lo, uint64_t hi, uint64_t* out);

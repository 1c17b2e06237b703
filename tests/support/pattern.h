// Deterministic bytes for file contents: the same seed gives the same bytes
// on every run, and different seeds differ almost everywhere.
#pragma once

#include <stddef.h>

#include <string>

std::string pattern(size_t n, unsigned seed = 1);

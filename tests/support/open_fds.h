// Descriptors this process holds open, to show a path leaks none: only
// equal counts before and after mean anything.
#pragma once

#include <filesystem>

inline int open_fds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Every fixture whose tests touch the registry, the settings, the server or
// the last-error slot holds one of these (or derives from FreshTest): each
// test starts from the state of a freshly loaded library and leaves it so.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "state_reset.h"

// Threads of this process. A thread just joined can still be counted for a
// moment: the system takes it away a little after the join returns.
inline int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The count once it has held still for a few readings: a baseline taken
// right after a join would count a thread on its way out.
inline int settled_thread_count() {
  int last = thread_count(), still = 0;
  for (int i = 0; i < 200 && still < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int now = thread_count();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

class FreshState {
 public:
  FreshState() { reset(); }
  ~FreshState() { reset(); }
  FreshState(const FreshState&) = delete;
  FreshState& operator=(const FreshState&) = delete;

 private:
  // The reset waits for connection threads to finish; some tests count
  // threads, so the system is let take them away too.
  static void reset() {
    if (reset_state_for_tests() != 0) settled_thread_count();
  }
};

class FreshTest : public ::testing::Test {
 private:
  FreshState fresh_;
};

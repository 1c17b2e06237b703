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

class FreshState {
 public:
  FreshState() { reset(); }
  ~FreshState() { reset(); }
  FreshState(const FreshState&) = delete;
  FreshState& operator=(const FreshState&) = delete;

 private:
  static int threads() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  }
  // The reset waits for connection threads to finish; the system may take
  // a moment more to take them away, and some tests count threads. Settled
  // once the count has held still for a few readings.
  static void reset() {
    if (reset_state_for_tests() == 0) return;
    int last = threads(), still = 0;
    for (int i = 0; i < 200 && still < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      int now = threads();
      still = now == last ? still + 1 : 0;
      last = now;
    }
  }
};

class FreshTest : public ::testing::Test {
 private:
  FreshState fresh_;
};

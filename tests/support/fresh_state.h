// Every fixture whose tests touch the registry, the settings, the server or
// the last-error slot holds one of these (or derives from FreshTest): each
// test starts from the state of a freshly loaded library and leaves it so.
#pragma once

#include <gtest/gtest.h>

#include "state_reset.h"

class FreshState {
 public:
  FreshState() { reset_state_for_tests(); }
  ~FreshState() { reset_state_for_tests(); }
  FreshState(const FreshState&) = delete;
  FreshState& operator=(const FreshState&) = delete;
};

class FreshTest : public ::testing::Test {
 private:
  FreshState fresh_;
};

/*
 * Checks that the c_call wrappers turn exceptions into return values and a recorded error. An int
 * call yields a code, a text call an empty string, and a normal result passes through unchanged.
 */
#include "boundary.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "dova3s/dova3s.h"
#include "fresh_state.h"

using Boundary = FreshTest;

TEST_F(Boundary, NothingThrowsPastTheCallerAndFailuresAreRecorded) {
  EXPECT_EQ(RC_NO_MEMORY, c_call_int([]() -> int { throw std::bad_alloc(); }));
  EXPECT_EQ(RC_NO_MEMORY, dova3s_last_code());
  EXPECT_STREQ("out of memory", dova3s_last_error());
  EXPECT_EQ(RC_TRANSPORT, c_call_int([]() -> int { throw std::runtime_error("x"); }));
  EXPECT_STREQ("", c_call_text([]() -> const char* { throw std::bad_alloc(); }));
  EXPECT_EQ(RC_NO_MEMORY, dova3s_last_code());
  // An int is not a std::exception, so only a catch-all handler stops it.
  c_call_void([] { throw 42; });
  EXPECT_EQ(7, c_call_int([] { return 7; }));
}

/*
 * Checks that the last error is a single record which only a new record replaces, with its text
 * cut to 1023 characters.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <string>

#include "dova3s/dova3s.h"
#include "fresh_state.h"

using LastError = FreshTest;

TEST_F(LastError, StartsEmptyAndKeepsTheLastRecordCut) {
  EXPECT_EQ(0, dova3s_last_code());
  EXPECT_STREQ("", dova3s_last_error());
  // The full text would be 15 + 1024 = 1039 characters, so it has to be cut.
  set_error(-4, "cannot resolve %s", std::string(1024, 'p').c_str());
  EXPECT_EQ(-4, dova3s_last_code());
  EXPECT_EQ(1023u, std::string(dova3s_last_error()).size());
  EXPECT_EQ("cannot resolve ppp", std::string(dova3s_last_error()).substr(0, 18));
}

TEST_F(LastError, AFailureStaysUntilTheNextRecord) {
  EXPECT_EQ(-1, dova3s_config("idle_timeout_ms", "5"));
  EXPECT_EQ(0, dova3s_config("idle_timeout_ms", "5000"));  // success records nothing
  EXPECT_EQ(-1, dova3s_last_code());
  EXPECT_STREQ("out of range", dova3s_last_error());
  // None of these calls may touch the record either.
  dova3s_version();
  dova3s_handshake_json();
  dova3s_root_count();
  EXPECT_STREQ("out of range", dova3s_last_error());
}

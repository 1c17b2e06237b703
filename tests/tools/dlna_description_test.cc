// The device's name-based UUID: stable for the same host, server and port,
// different otherwise, and laid out as RFC 4122 says.
#include <gtest/gtest.h>

#include <string>

#include "web/dlna/description.h"

TEST(DlnaDescription, UuidIsNameBasedAndStable) {
  // The same text through another implementation of version-5 UUIDs with
  // this program's namespace.
  EXPECT_EQ("f51f6d98-3ae4-59f7-b890-56b688b7efc1", name_uuid("den\n192.168.1.5:8766\n8767"));
  EXPECT_EQ("b9f90145-f193-502c-8ceb-c2242465991a", name_uuid(""));
  EXPECT_EQ(name_uuid("a"), name_uuid("a"));
  EXPECT_NE(name_uuid("den\n192.168.1.5:8766\n8767"), name_uuid("den\n192.168.1.5:8766\n8768"));
}

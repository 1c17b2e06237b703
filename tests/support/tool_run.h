// A player tool run as a person runs it: in a folder of the test's, its
// output captured, and killed (a failure) when it does not end in time.
#pragma once

#include <string>
#include <vector>

struct ToolResult {
  int rc = -1;  // exit status, or 128 + the signal
  std::string out, err;
};

ToolResult run_tool(const std::string& bin, const std::string& cwd,
                    const std::vector<std::string>& args, int limit_s = 60);

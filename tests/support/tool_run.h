// A player tool run as a person runs it: in a folder of the test's, its
// output captured, and killed (a failure) when it does not end in time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture.h"

struct ToolResult {
  int rc = -1;  // exit status, or 128 + the signal
  std::string out, err;
};

// A tool started and not yet waited for, so that a test can signal it.
struct SpawnedTool {
  std::string bin;
  pid_t pid = -1;
  std::unique_ptr<TempDir> io = std::make_unique<TempDir>();
};

SpawnedTool spawn_tool(const std::string& bin, const std::string& cwd,
                       const std::vector<std::string>& args);
// Waits for it, bounded: a tool that hangs is killed and the test fails
// instead of stalling.
ToolResult finish_tool(SpawnedTool& s, int limit_s = 60);

ToolResult run_tool(const std::string& bin, const std::string& cwd,
                    const std::vector<std::string>& args, int limit_s = 60);

// The number after prefix in what the tool has printed on standard output
// (a port in its banner), waited for up to 10 s; 0 when it never comes.
int port_after(const SpawnedTool& t, const std::string& prefix);

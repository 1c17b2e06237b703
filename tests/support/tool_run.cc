/*
 * Starts a program in a child process with its output and errors sent to files in a temporary
 * folder, and reads them back once it has ended. finish_tool polls for the exit every 10 ms and
 * kills a child that outlives its limit. port_after reads the output file while the child still
 * runs, so it belongs between spawn_tool and finish_tool.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

SpawnedTool spawn_tool(const std::string& bin, const std::string& cwd,
                       const std::vector<std::string>& args) {
  SpawnedTool s;
  s.bin = bin;
  const std::string out = *s.io / "out", err = *s.io / "err";
  s.pid = fork();
  if (s.pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    // 120 marks a failed set-up and 121 a failed exec, apart from the tool's usual statuses.
    if (o < 0 || e < 0 || n < 0 || chdir(cwd.c_str()) != 0) _exit(120);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(121);
  }
  return s;
}

ToolResult finish_tool(SpawnedTool& s, int limit_s) {
  ToolResult r;
  int status = 0;
  for (int i = 0; i < limit_s * 100; ++i) {
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
      // An end by signal 9 gives 137; rc stays -1 only on a time-out.
      r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (r.rc < 0) {
    kill(s.pid, SIGKILL);
    waitpid(s.pid, &status, 0);
    ADD_FAILURE() << s.bin << " did not end within " << limit_s << " s";
  }
  r.out = read_all(*s.io / "out");
  r.err = read_all(*s.io / "err");
  return r;
}

ToolResult run_tool(const std::string& bin, const std::string& cwd,
                    const std::vector<std::string>& args, int limit_s) {
  SpawnedTool s = spawn_tool(bin, cwd, args);
  return finish_tool(s, limit_s);
}

int port_after(const SpawnedTool& t, const std::string& prefix) {
  for (int i = 0; i < 1000; ++i) {
    std::string out = read_all(*t.io / "out");
    size_t p = out.find(prefix);
    // Digits at the very end may be half printed, so a character after them is waited for.
    if (p != std::string::npos &&
        out.find_first_not_of("0123456789", p + prefix.size()) != std::string::npos)
      return atoi(out.c_str() + p + prefix.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

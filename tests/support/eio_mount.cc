/*
 * Runs the file system program as a child process and ties its mount to the object's life. The
 * constructor spawns it and polls until the file shows its expected size or the child ends; a step
 * that fails leaves its reason in why_ and ready_ false. The destructor ends the child first, then
 * detaches a mount that is still listed. Both rely on exited(), which reaps the child and resets
 * pid_ to -1, so that no signal goes to a process id already given back.
 */
#include "eio_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Polls done every 20 ms for at most limit_ms.
bool eventually(const std::function<bool()>& done, int limit_ms) {
  // The limit counts the sleeps alone: with 40, done is called at 0, 20 and 40 before giving up.
  for (int waited = 0; !done(); waited += 20) {
    if (waited >= limit_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

EioMount::EioMount() : dir_(t_.dir("mnt")), log_(t_ / "eiofs.log") {
#ifndef DOVA3S_EIOFS
  why_ = "the failing file system was not built (libfuse3 missing at configure time)";
#else
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = "no usable /dev/fuse on this machine";
    return;
  }
  std::vector<char*> argv = {const_cast<char*>(DOVA3S_EIOFS), dir_.data(), const_cast<char*>("-f"),
                             const_cast<char*>("-s"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ < 0) {
    why_ = "cannot start " + std::string(DOVA3S_EIOFS);
    return;
  }
  const std::string file = dir_ + "/" EIO_FS_NAME;
  auto up = [&] {
    struct stat st;
    return stat(file.c_str(), &st) == 0 && st.st_size == kEioSize;
  };
  // Watching for the child's end as well reports a refused mount at once instead of after the full
  // wait.
  if (!eventually([&] { return up() || exited(); }, 10000)) {
    why_ = "the FUSE mount did not come up within 10 s";
  } else if (!up()) {
    why_ = "FUSE cannot mount here: " + read_all(log_);
  } else {
    ready_ = true;
  }
#endif
}

EioMount::~EioMount() {
  if (pid_ > 0 && !exited()) {
    kill(pid_, SIGTERM);  // the file system unmounts itself
    if (!eventually([&] { return exited(); }, 5000)) {
      kill(pid_, SIGKILL);
      eventually([&] { return exited(); }, 5000);
    }
  }
  if (mounted()) {
    if (geteuid() == 0) {
      umount2(dir_.c_str(), MNT_DETACH);
    } else {
      std::vector<char*> argv = {const_cast<char*>("fusermount3"), const_cast<char*>("-uz"),
                                 dir_.data(), nullptr};
      pid_t p;
      if (posix_spawnp(&p, argv[0], nullptr, nullptr, argv.data(), environ) == 0)
        waitpid(p, nullptr, 0);
    }
  }
}

bool EioMount::exited() {
  if (pid_ <= 0) return true;
  if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

bool EioMount::mounted() const {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + dir_ + " ") != std::string::npos) return true;
  return false;
}

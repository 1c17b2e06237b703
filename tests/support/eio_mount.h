// The failing file system of eio_fs.c, mounted on a fresh folder for the
// life of the object, so that a test reads a file whose reads fail past a
// point, as a server meets it when a disk goes away under a shared folder.
#pragma once

#include <sys/types.h>

#include <string>

#include "eio_fs.h"
#include "fixture.h"

class EioMount {
 public:
  EioMount();
  ~EioMount();  // unmounts
  EioMount(const EioMount&) = delete;
  EioMount& operator=(const EioMount&) = delete;

  // False where FUSE cannot be used here; why() then says what is missing,
  // for GTEST_SKIP.
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& dir() const { return dir_; }  // the mounted folder, canonical

 private:
  bool exited();
  bool mounted() const;

  TempDir t_;  // outlives the mount: destroyed after the destructor ran
  std::string dir_, log_, why_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Running a test's program as another user when the build folder is closed to others (a private
// clone, a temporary folder of mode 0700): the program and the libraries it loads from places that
// user cannot reach are copied to a temporary folder anyone may read.
#pragma once

#include <sys/types.h>

#include <string>

namespace test_support {

// Can another user read (and, for a folder, enter) `path` and every folder above it?
bool reachable_by_others(const std::string& path);

// Why this process cannot run a program as `uid`, or empty when it can (root, and the uid can be
// taken: a user namespace may not map it).
std::string cannot_run_as(uid_t uid, gid_t gid);
// The same for a program started through setpriv, as the end-to-end tests start another user's.
std::string cannot_run_through_setpriv_as(uid_t uid, gid_t gid);

class ReachableProgram {
 public:
  explicit ReachableProgram(const std::string& program);
  ~ReachableProgram();
  ReachableProgram(const ReachableProgram&) = delete;
  ReachableProgram& operator=(const ReachableProgram&) = delete;

  // The program to run: `program` itself when others reach it and all it loads, else the copy;
  // empty when no copy could be made (error() says why).
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  // "LD_LIBRARY_PATH=<folder>" when libraries were copied, else empty.
  const std::string& library_env() const { return library_env_; }

 private:
  std::string folder_, path_, error_, library_env_;
};

}  // namespace test_support

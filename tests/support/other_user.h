// Running a test's program as another user when the build folder is closed to others (a private
// clone, a temporary folder of mode 0700): the program and the libraries it loads from places that
// user cannot reach are copied to a temporary folder anyone may read. Under ThreadSanitizer the
// program's reports go to a folder of that copy the user may write, and reach the run's own report
// folder when the copy is removed.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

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
  // Moves the reports the program left into the folder of this process's log_path, then removes
  // the copy.
  ~ReachableProgram();
  ReachableProgram(const ReachableProgram&) = delete;
  ReachableProgram& operator=(const ReachableProgram&) = delete;

  // The program to run: `program` itself when others reach it and all it loads, else the copy;
  // empty when no copy could be made (error() says why).
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  // What the program's environment needs in place of this process's own, NAME=VALUE each:
  // LD_LIBRARY_PATH when libraries were copied, and TSAN_OPTIONS when this process's names a
  // log_path (its log_path and suppressions then lie where the other user may write and read).
  const std::vector<std::string>& environment() const { return environment_; }
  std::map<std::string, std::string> environment_map() const;
  // This process's environment with environment() in place: for execve.
  std::vector<std::string> full_environment() const;

 private:
  bool make_folder();
  void redirect_reports();

  std::string folder_, path_, error_;
  std::vector<std::string> environment_;
  // Where this process's reports go (log_path) and where the other user's are written instead.
  std::string log_path_, other_reports_;
};

}  // namespace test_support

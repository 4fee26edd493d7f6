// The Linux host as the md code sees it: a filesystem root that no path escapes ("/" unless set)
// and the programs it runs (mdadm, dmsetup, systemctl).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jolvoctl/pkg/common/error.h"

namespace jolvoctl::mdutil {

class FsRoot {
 public:
  explicit FsRoot(std::string root = "/");
  const std::string& root() const { return root_; }
  // The host path of `path` (taken from the root whether or not it begins with "/"), with every
  // symbolic link on the way followed inside the root: ".." and absolute link targets never
  // leave it. `follow_last` also follows a link in the last element. Empty on a link loop.
  std::string Resolve(std::string_view path, bool follow_last = true) const;

  // The file's text with white space removed at both ends.
  Error ReadFile(std::string_view path, std::string* text) const;
  // The whole file; `missing` tells a file that does not exist from other failures.
  Error ReadAll(std::string_view path, std::string* bytes, bool* missing = nullptr) const;
  // The target of the link itself (not followed).
  Error ReadLink(std::string_view path, std::string* target) const;
  bool Exists(std::string_view path) const;
  bool IsLink(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  Error List(std::string_view folder, std::vector<std::string>* names) const;  // sorted
  Error MakeDirs(std::string_view folder, unsigned mode) const;
  // Written to a temporary file beside it, synced and renamed over it: readers see the old or
  // the new content, never a part.
  Error WriteAtomic(std::string_view path, const std::string& bytes, unsigned mode) const;
  Error Remove(std::string_view path) const;  // a file or an empty folder

 private:
  std::string host(const std::vector<std::string>& parts) const;
  std::string root_;
};

// Joins a folder and a name with one "/".
std::string JoinPath(std::string_view folder, std::string_view name);
std::string BaseName(std::string_view path);

// Runs a program with arguments and gives its standard output; an error when it cannot run or
// exits with a status other than 0.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Error Run(const std::string& program, const std::vector<std::string>& args, std::string* out) = 0;
};

// The host's programs, found on PATH.
class SystemCommandRunner : public CommandRunner {
 public:
  Error Run(const std::string& program, const std::vector<std::string>& args, std::string* out) override;
};

struct LinuxHost {
  FsRoot root;
  std::shared_ptr<CommandRunner> runner;
};

// The process's host: the root from JOLVOCTL_FS_ROOT ("/" without it) and the system's programs,
// unless replaced.
LinuxHost& Host();
void SetHost(LinuxHost host);

// Exclusive advisory lock of a file under the root, held for the object's lifetime.
class FileLock {
 public:
  FileLock(const FsRoot& root, std::string_view path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const Error& error() const { return error_; }

 private:
  int fd_ = -1;
  Error error_;
};

}  // namespace jolvoctl::mdutil

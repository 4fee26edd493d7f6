#include "port/sim/proc_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace sim {
namespace {

// A process's number from its /proc entry's name; 0 for the other entries.
pid_t pid_of(const dirent* e) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
  return ec == std::errc() && *end == '\0' ? pid : 0;
}

// A folder opened for reading through open(): ThreadSanitizer's opendir does not register the
// descriptor it takes, so closedir would be reported against the last use it saw of that number,
// when a library closed it unseen (a connection gRPC closed).
DIR* open_folder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (!dir) ::close(fd);
  return dir;
}

}  // namespace

pid_t process_holding(const std::function<bool(const struct stat&)>& match, pid_t except) {
  DIR* proc = open_folder("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = pid_of(e);
    if (pid == 0 || pid == except) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = open_folder(fd_dir);
    if (!fds) continue;  // another user's process
    while (dirent* f = ::readdir(fds)) {
      struct stat st {};
      if (f->d_name[0] != '.' && ::stat((fd_dir + "/" + f->d_name).c_str(), &st) == 0 && match(st)) {
        found = pid;
        break;
      }
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

pid_t process_holding_socket(uid_t user, uint64_t inode, std::chrono::microseconds budget) {
  const auto end = std::chrono::steady_clock::now() + budget;
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = open_folder("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  // The clock is read every 64 looks; once the budget is spent, the walk stops for good, however
  // many processes and descriptors are left.
  size_t looked = 0;
  bool spent = false;
  auto in_time = [&] {
    if (!spent && ++looked % 64 == 0) spent = std::chrono::steady_clock::now() >= end;
    return !spent;
  };
  while (!found && in_time()) {
    dirent* e = ::readdir(proc);
    if (!e) break;
    pid_t pid = pid_of(e);
    struct stat process {};
    const std::string dir = std::string("/proc/") + e->d_name;
    // The process's own entry is its user's: /proc is read, never a file the process holds.
    if (pid == 0 || ::stat(dir.c_str(), &process) != 0 || process.st_uid != user) continue;
    const std::string fd_dir = dir + "/fd";
    DIR* fds = open_folder(fd_dir);
    if (!fds) continue;
    char link[64];
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link);
      if (n == static_cast<ssize_t>(target.size()) && std::string_view(link, n) == target) {
        found = pid;
        break;
      }
      if (!in_time()) break;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace sim

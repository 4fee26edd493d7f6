#include "port/sim/proc_holders.h"

#include <dirent.h>

#include <charconv>
#include <cstring>
#include <string>

namespace sim {

pid_t process_holding(const std::function<bool(const struct stat&)>& match, pid_t except) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
    if (ec != std::errc() || *end || pid == except) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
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

}  // namespace sim

#include "tests/support/other_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

bool reachable_by_others(const std::string& path) {
  std::error_code ec;
  fs::path at = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0 || !(st.st_mode & S_IROTH)) return false;
  for (fs::path folder = at.parent_path();; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (folder == folder.root_path()) return true;
  }
}

std::string cannot_run_as(uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return "needs root to run a program as another user";
  pid_t pid = ::fork();
  if (pid == 0) _exit(::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 ? 0 : 1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "this machine has no uid " + std::to_string(uid) + " to run a program as";
  return "";
}

std::string cannot_run_through_setpriv_as(uid_t uid, gid_t gid) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "no setpriv";
  return cannot_run_as(uid, gid);
}

namespace {

// The libraries `program` loads, as the loader finds them now (ldd's "name => path" lines).
std::vector<std::pair<std::string, std::string>> loaded_libraries(const std::string& program, std::string* error) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string command = "ldd '" + program + "' 2>&1";
  FILE* ldd = ::popen(command.c_str(), "r");
  if (!ldd) {
    *error = "cannot run ldd";
    return out;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, ldd)) {
    std::string text(line);
    size_t arrow = text.find(" => ");
    size_t open = text.rfind(" (");
    if (arrow == std::string::npos || open == std::string::npos || open < arrow) continue;
    size_t name_start = text.find_first_not_of(" \t");
    out.emplace_back(text.substr(name_start, arrow - name_start), text.substr(arrow + 4, open - arrow - 4));
  }
  if (::pclose(ldd) != 0) *error = "ldd failed on " + program;
  return out;
}

}  // namespace

ReachableProgram::ReachableProgram(const std::string& program) {
  auto libraries = loaded_libraries(program, &error_);
  if (!error_.empty()) return;
  std::vector<std::pair<std::string, std::string>> closed;
  for (auto& library : libraries)
    if (!reachable_by_others(library.second)) closed.push_back(library);
  if (reachable_by_others(program) && closed.empty()) {
    path_ = program;
    return;
  }
  // The temporary folder may itself be private (TMPDIR); /tmp is open to all on any host we run on.
  std::string base = fs::temp_directory_path().string();
  if (!reachable_by_others(base)) base = "/tmp";
  std::string pattern = base + "/jolvo-other-user-XXXXXX";
  if (!::mkdtemp(pattern.data()) || ::chmod(pattern.c_str(), 0755) != 0) {
    error_ = "cannot make a folder for the copy in " + base;
    return;
  }
  folder_ = pattern;
  std::error_code ec;
  std::string copy = folder_ + "/" + fs::path(program).filename().string();
  fs::copy_file(program, copy, ec);
  for (auto& [name, from] : closed) {
    if (ec) break;
    fs::copy_file(from, folder_ + "/" + name, ec);
  }
  if (ec) {
    error_ = "cannot copy " + program + " and its libraries: " + ec.message();
    return;
  }
  for (auto& entry : fs::directory_iterator(folder_)) ::chmod(entry.path().c_str(), 0755);
  path_ = copy;
  if (!closed.empty()) library_env_ = "LD_LIBRARY_PATH=" + folder_;
}

ReachableProgram::~ReachableProgram() {
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

}  // namespace test_support

#include "tests/support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

// Links are resolved first, so the modes tested are those of the real file and its real parents. A
// path that does not exist fails at stat and counts as unreachable.
bool reachable_by_others(const std::string& path) {
  std::error_code ec;
  fs::path at = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0 || !(st.st_mode & S_IROTH)) return false;
  // Climbs to the root, which is tested too: for /a/b/prog the folders are /a/b, /a and /. These
  // need only the search bit, since passing through a folder does not require listing it.
  for (fs::path folder = at.parent_path();; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (folder == folder.root_path()) return true;
  }
}

// Tries the switch in a forked child, because a process that gave up root could not take it back.
std::string cannot_run_as(uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return "needs root to run a program as another user";
  pid_t pid = ::fork();
  // The uid goes last: once it is changed, the process may no longer set its groups or gid.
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
    // Lines lacking either mark, such as the loader's own, name no library to look up and are
    // skipped.
    if (arrow == std::string::npos || open == std::string::npos || open < arrow) continue;
    size_t name_start = text.find_first_not_of(" \t");
    // For "\tliba.so => /b/liba.so (0x1)" the arrow is at 8 and the bracket at 22, giving 7
    // characters from 1 and 10 characters from 12.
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
  path_ = program;
  if (!reachable_by_others(program) || !closed.empty()) {
    if (!make_folder()) return;
    std::error_code ec;
    std::string copy = folder_ + "/" + fs::path(program).filename().string();
    fs::copy_file(program, copy, ec);
    for (auto& [name, from] : closed) {
      if (ec) break;
      // Saved under the name the program asks for, which may differ from the file name at the end
      // of the path, so the loader finds it through LD_LIBRARY_PATH.
      fs::copy_file(from, folder_ + "/" + name, ec);
    }
    if (ec) {
      error_ = "cannot copy " + program + " and its libraries: " + ec.message();
      path_.clear();
      return;
    }
    // Copies keep the mode of their source, which may shut others out.
    for (auto& entry : fs::directory_iterator(folder_)) ::chmod(entry.path().c_str(), 0755);
    path_ = copy;
    if (!closed.empty()) environment_.push_back("LD_LIBRARY_PATH=" + folder_);
  }
  // Needed even when nothing was copied, since the reports may still point into a closed folder.
  redirect_reports();
}

bool ReachableProgram::make_folder() {
  if (!folder_.empty()) return true;
  // The temporary folder may itself be private (TMPDIR); /tmp is open to all on any host we run on.
  std::string base = fs::temp_directory_path().string();
  if (!reachable_by_others(base)) base = "/tmp";
  std::string pattern = base + "/jolvo-other-user-XXXXXX";
  // mkdtemp fills in the X's in place and creates the folder with mode 0700, hence the chmod.
  if (!::mkdtemp(pattern.data()) || ::chmod(pattern.c_str(), 0755) != 0) {
    error_ = "cannot make a folder for the copy in " + base;
    path_.clear();
    return false;
  }
  folder_ = pattern;
  return true;
}

// ThreadSanitizer makes the folders of its log_path at start and stops when it cannot (a build
// folder in a private clone), and stops when it cannot read its suppressions: the other user gets
// both in the copy's folder.
void ReachableProgram::redirect_reports() {
  const char* options = std::getenv("TSAN_OPTIONS");
  if (!options) return;
  // The runtime's separators between flags.
  std::vector<std::string> flags;
  std::string flag;
  // The terminating null is handled as a separator before the loop ends, so the last flag is
  // stored too.
  for (const char* c = options;; ++c) {
    if (*c && !std::strchr(" ,:\t\n\r", *c)) {
      flag += *c;
      continue;
    }
    if (!flag.empty()) flags.push_back(flag);
    flag.clear();
    if (!*c) break;
  }
  // Gives the text after "name=", or null for another flag: "log_path=/r/report" yields
  // "/r/report", while "log_path2=x" has no '=' at index 8.
  auto value = [](const std::string& f, const char* name) -> const char* {
    size_t n = std::strlen(name);
    return f.compare(0, n, name) == 0 && f.size() > n && f[n] == '=' ? f.c_str() + n + 1 : nullptr;
  };
  std::string rewritten;
  for (std::string& f : flags) {
    if (const char* log = value(f, "log_path"); log && std::strcmp(log, "stderr") != 0 && std::strcmp(log, "stdout") != 0) {
      if (!make_folder()) return;
      log_path_ = log;
      other_reports_ = folder_ + "/tsan-reports";
      // Anyone may add a file, none may list or read another's.
      if (::mkdir(other_reports_.c_str(), 0700) != 0 || ::chmod(other_reports_.c_str(), 01733) != 0) {
        error_ = "cannot make a folder for the program's reports in " + folder_;
        path_.clear();
        return;
      }
      // The last part of the name is kept because the destructor recognises reports by it.
      f = "log_path=" + other_reports_ + "/" + fs::path(log_path_).filename().string();
    } else if (const char* suppressions = value(f, "suppressions"); suppressions && !reachable_by_others(suppressions)) {
      if (!make_folder()) return;
      std::string copy = folder_ + "/tsan-suppressions.txt";
      std::error_code ec;
      fs::copy_file(suppressions, copy, fs::copy_options::overwrite_existing, ec);
      if (ec || ::chmod(copy.c_str(), 0644) != 0) {
        error_ = std::string("cannot copy ") + suppressions + ": " + ec.message();
        path_.clear();
        return;
      }
      f = "suppressions=" + copy;
    }
    rewritten += (rewritten.empty() ? "" : " ") + f;
  }
  environment_.push_back("TSAN_OPTIONS=" + rewritten);
}

std::map<std::string, std::string> ReachableProgram::environment_map() const {
  std::map<std::string, std::string> out;
  // Splits at the first '=', so a value holding more of them, as TSAN_OPTIONS does, stays whole.
  for (const std::string& e : environment_) out[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  return out;
}

std::vector<std::string> ReachableProgram::full_environment() const {
  auto mine = environment_map();
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Inherited entries that are replaced are dropped, so that no name appears with two values.
    if (!mine.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  out.insert(out.end(), environment_.begin(), environment_.end());
  return out;
}

namespace {

// The folder takes anyone's files: only a plain file of the other user's own, of a report's size,
// is read (never through a link), into a new file of this process's.
bool keep_report(const fs::path& from, const std::string& to) {
  constexpr off_t kLargestReport = 16 << 20;
  // O_NONBLOCK keeps the open from hanging on a fifo planted under a report's name.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st {};
  // Checked on the open descriptor, so a swap of the name afterwards changes nothing. Files of
  // this process's own uid are refused, which covers a hard link to one of them.
  bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid() && st.st_size <= kLargestReport;
  // O_EXCL makes an existing target a failure instead of overwriting it.
  const int out = ok ? ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) : -1;
  ok = out >= 0;
  char buffer[65536];
  for (ssize_t n; ok && (n = ::read(in, buffer, sizeof buffer)) != 0;)
    ok = n > 0 && ::write(out, buffer, static_cast<size_t>(n)) == n;
  if (out >= 0) ::close(out);
  ::close(in);
  return ok;
}

}  // namespace

ReachableProgram::~ReachableProgram() {
  std::error_code ec;
  if (!other_reports_.empty()) {
    const std::string base = fs::path(log_path_).filename().string();
    fs::create_directories(fs::path(log_path_).parent_path(), ec);
    for (auto& entry : fs::directory_iterator(other_reports_, ec)) {
      // Named as this process's own are (<log_path>.<pid>), marked as the other user's so that
      // neither overwrites the other.
      std::string name = entry.path().filename().string();
      // With base "report", "report.123" gives ".123" and ends as "report.other-user.123"; a file
      // named "x" gives ".x".
      std::string suffix = name.rfind(base, 0) == 0 ? name.substr(base.size()) : "." + name;
      std::string to = log_path_ + ".other-user" + suffix;
      for (int n = 1; fs::exists(to, ec); ++n) to = log_path_ + ".other-user" + suffix + "." + std::to_string(n);
      if (!keep_report(entry.path(), to))
        std::fprintf(stderr, "cannot keep the report %s as %s\n", entry.path().c_str(), to.c_str());
    }
  }
  // Comes last, as the reports just read lie inside this folder.
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

}  // namespace test_support

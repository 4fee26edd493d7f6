/*
 * Gives access to files beneath a chosen root folder, runs programs and holds file locks. The
 * FsRoot operations first pass their path through Resolve, which walks it part by part so that
 * absolute links and ".." are read relative to that root and not to the machine's own. Errors name
 * the path the caller gave, not the resolved one. One process-wide LinuxHost joins a root with a
 * command runner; it is built on first use and can be replaced through SetHost.
 */
#include "jolvoctl/internal/mdutil/host.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include <dirent.h>

#include "jolvoctl/internal/jvutils/format.h"

extern char** environ;

namespace jolvoctl::mdutil {
namespace {

// Counted over one whole Resolve call: the 41st link ends it.
constexpr int kMaxLinks = 40;

Error errno_error(std::string_view what, std::string_view path, int error) {
  return Error::Plain(std::string(what) + " " + std::string(path) + ": " + std::strerror(error));
}

// Empty pieces are skipped, so "/a//b/" gives "a", "b". With `front` the pieces go ahead of what
// is still to be walked, in their own order, as a link's target needs.
void split_into(std::string_view path, std::deque<std::string>* parts, bool front) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) found.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  if (front) parts->insert(parts->begin(), found.begin(), found.end());
  else parts->insert(parts->end(), found.begin(), found.end());
}

}  // namespace

// Puts exactly one slash at the joint: "/sys/" and "/block" give "/sys/block". An empty folder
// counts as "/".
std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return out + std::string(name);
}

// Trailing slashes are ignored, so "/a/b/" gives "b"; "/" itself gives an empty name.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

FsRoot::FsRoot(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_.empty()) root_ = "/";
}

std::string FsRoot::host(const std::vector<std::string>& parts) const {
  // The root "/" is written as nothing here, since each part brings its own slash; otherwise paths
  // would start with "//".
  std::string out = root_ == "/" ? "" : root_;
  for (auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string FsRoot::Resolve(std::string_view path, bool follow_last) const {
  std::deque<std::string> todo;
  split_into(path, &todo, false);
  std::vector<std::string> done;
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // At the top ".." does nothing. After a link it leaves the target's folder, as the link has
      // been replaced by then.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    // Without follow_last the final part is kept as it stands, so callers can act on a link
    // itself.
    if (todo.empty() && !follow_last) break;
    std::string here = host(done);
    struct stat st {};
    // A part that does not exist is kept too, so the path of a file yet to be created can be
    // resolved.
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // Too many links count as a loop. The empty path returned makes open and stat fail with
    // ENOENT.
    if (++links > kMaxLinks) return "";
    char buf[4096];
    ssize_t n = ::readlink(here.c_str(), buf, sizeof buf);
    if (n <= 0) return "";
    std::string_view target(buf, static_cast<size_t>(n));
    // The link's own name goes, so a relative target starts from the folder holding the link.
    done.pop_back();
    if (target.front() == '/') done.clear();
    split_into(target, &todo, true);
  }
  return host(done);
}

Error FsRoot::ReadAll(std::string_view path, std::string* bytes, bool* missing) const {
  if (missing) *missing = false;
  std::string p = Resolve(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, as later calls may change errno.
    int e = errno;
    if (missing) *missing = e == ENOENT;
    return errno_error("open", path, e);
  }
  bytes->clear();
  char buf[65536];
  // Reads until the end without asking for the size, which procfs files commonly report as 0.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errno_error("read", path, e);
    }
    if (n == 0) break;
    bytes->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

Error FsRoot::ReadFile(std::string_view path, std::string* text) const {
  std::string bytes;
  if (Error e = ReadAll(path, &bytes)) return e;
  *text = jvutils::TrimSpace(bytes);
  return {};
}

// Gives the target as stored in the link; it is not resolved against the root.
Error FsRoot::ReadLink(std::string_view path, std::string* target) const {
  std::string p = Resolve(path, false);
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  if (n < 0) return errno_error("readlink", path, errno);
  target->assign(buf, static_cast<size_t>(n));
  return {};
}

// Follows links, so a dangling one does not exist here, though IsLink still sees it.
bool FsRoot::Exists(std::string_view path) const {
  struct stat st {};
  return ::stat(Resolve(path).c_str(), &st) == 0;
}

bool FsRoot::IsLink(std::string_view path) const {
  struct stat st {};
  return ::lstat(Resolve(path, false).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool FsRoot::IsDir(std::string_view path) const {
  struct stat st {};
  return ::stat(Resolve(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error FsRoot::List(std::string_view folder, std::vector<std::string>* names) const {
  names->clear();
  DIR* d = ::opendir(Resolve(folder).c_str());
  if (!d) return errno_error("open", folder, errno);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names->begin(), names->end());
  return {};
}

Error FsRoot::MakeDirs(std::string_view folder, unsigned mode) const {
  std::deque<std::string> parts;
  split_into(folder, &parts, false);
  std::string sofar;
  for (auto& p : parts) {
    sofar += "/" + p;
    // Resolved anew for each prefix, so links among the folders are followed.
    std::string h = Resolve(sofar);
    if (::mkdir(h.c_str(), mode) != 0 && errno != EEXIST) return errno_error("mkdir", sofar, errno);
  }
  // EEXIST was accepted above whatever was there, so a plain file in the last place is caught only
  // here.
  if (!IsDir(folder)) return Error::Plain("mkdir " + std::string(folder) + ": not a directory");
  return {};
}

// Writes a temporary file beside the target, syncs it and renames it over the target, so readers
// see the old content or the new, not a part. A link at `path` is itself replaced. The temporary
// name is fixed for a path, so writers of the same path must take turns.
Error FsRoot::WriteAtomic(std::string_view path, const std::string& bytes, unsigned mode) const {
  std::string target = Resolve(path, false);
  size_t slash = target.rfind('/');
  std::string dir = slash == 0 ? "/" : target.substr(0, slash);
  // Same folder as the target, since rename does not cross file systems: "/etc/a.conf" uses
  // "/etc/.a.conf.tmp".
  std::string temp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errno_error("open", path, errno);
  Error e;
  for (size_t done = 0; done < bytes.size() && !e;) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the bytes. One that takes none becomes EIO, so the loop cannot
    // spin.
    if (n <= 0) e = errno_error("write", path, n < 0 ? errno : EIO);
    else done += static_cast<size_t>(n);
  }
  if (!e && ::fsync(fd) != 0) e = errno_error("fsync", path, errno);
  // The descriptor is closed in any case, but an earlier error is the one reported.
  if (::close(fd) != 0 && !e) e = errno_error("close", path, errno);
  if (!e && ::rename(temp.c_str(), target.c_str()) != 0) e = errno_error("rename", path, errno);
  if (e) {
    ::unlink(temp.c_str());
    return e;
  }
  // Syncing the folder makes the rename itself durable. It is best effort: the new content is
  // already in place, so a failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Error FsRoot::Remove(std::string_view path) const {
  if (::remove(Resolve(path, false).c_str()) != 0) return errno_error("remove", path, errno);
  return {};
}

// Finds the program through PATH and starts it without a shell, so arguments arrive unchanged.
// Standard output is collected and standard error dropped; output read before a failing exit stays
// in `out`.
Error SystemCommandRunner::Run(const std::string& program, const std::vector<std::string>& args, std::string* out) {
  out->clear();
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copy made by dup2 as
  // descriptor 1 stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno_error("pipe for", program, errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change until the spawn is done.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawnp returns its error code instead of setting errno.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return errno_error("exec", program, rc);
  }
  char buf[4096];
  // Drained before waitpid, or a child filling the pipe would block forever. The end is seen only
  // because the parent has closed its own write end.
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error::Plain(program + ": " +
                        (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "killed"));
  return {};
}

namespace {
std::mutex g_host_mutex;
LinuxHost& host_slot() {
  // The environment is read once, at the first use; an unset or empty variable means "/".
  static LinuxHost host{FsRoot(std::getenv("JOLVOCTL_FS_ROOT") && *std::getenv("JOLVOCTL_FS_ROOT")
                                   ? std::getenv("JOLVOCTL_FS_ROOT")
                                   : "/"),
                        std::make_shared<SystemCommandRunner>()};
  return host;
}
}  // namespace

// The lock covers only the lookup, not later use of the reference. SetHost assigns into the same
// object, so references handed out earlier show the new host.
LinuxHost& Host() {
  std::lock_guard lock(g_host_mutex);
  return host_slot();
}

void SetHost(LinuxHost host) {
  std::lock_guard lock(g_host_mutex);
  host_slot() = std::move(host);
}

// Creates the file if needed and waits until the exclusive lock is free. flock belongs to the open
// file, so two FileLocks in one process also exclude each other. On failure error_ is set and no
// lock is held.
FileLock::FileLock(const FsRoot& root, std::string_view path) {
  std::string p = root.Resolve(path);
  fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = errno_error("open", path, errno);
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error_ = errno_error("lock", path, errno);
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace jolvoctl::mdutil

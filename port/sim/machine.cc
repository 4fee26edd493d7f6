#include "port/sim/machine.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "port/sim/builder.h"
#include "port/sim/control.h"
#include "port/sim/folder_file.h"
#include "port/sim/handles.h"
#include "port/sim/proc_holders.h"
#include "port/sim/notification_hub.h"
#include "port/sim/process.h"

namespace sim {
namespace fs = std::filesystem;

namespace {

std::atomic<int> g_lock_wait_ms{5000};

// A fresh lock file put in place of `name` in the open folder `dir`: a descriptor another process
// kept of the old file gates nothing then. Relative to the folder's own descriptor, so a folder
// swapped for a link meanwhile cannot send the rename elsewhere. -1 when it cannot be made.
int renew_lock_file(int dir, const char* name) {
  const std::string fresh = std::string(name) + ".new." + std::to_string(::getpid());
  int fd = ::openat(dir, fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  (void)::fchmod(fd, 0600);
  if (::renameat(dir, fresh.c_str(), dir, name) == 0) return fd;
  ::unlinkat(dir, fresh.c_str(), 0);
  ::close(fd);
  return -1;
}

// The machine folder opened for its lock files, without following a link at its own name: the
// folder's path was judged up to it, and from here on nothing is looked up by path again.
int open_lock_folder(const std::string& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

// Opens lock file `name` of the folder `dir` without following a planted link or blocking on a
// planted FIFO; the owner's lock files are kept its own. One that older machines made readable by
// all is replaced once by a fresh one where `may_renew()` allows (the process's own machine). -1
// with errno set when it cannot be opened (ENOENT when `create` is false and there is none).
int open_lock_file(int dir, const char* name, bool create, const std::function<bool()>& may_renew) {
  int fd = ::openat(dir, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
  if (fd < 0 && errno == EACCES) fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0 || !may_renew()) return fd;
  if (int fresh = renew_lock_file(dir, name); fresh >= 0) {
    ::close(fd);
    return fresh;
  }
  (void)::fchmod(fd, 0600);
  return fd;
}

// Whether `name` in the folder `dir` still names the file of `fd`: a lock taken on a file another
// process has just replaced (two first opens of an older lock) gates nothing, and is taken again
// on the new one.
bool names_file(int dir, const char* name, int fd) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// "pid N, uid U" of a process other than this one that has the file of `fd` open, or "".
std::string file_holder(int fd, pid_t known_pid) {
  struct stat target {};
  if (::fstat(fd, &target) != 0) return "";
  auto describe = [](pid_t pid) {
    struct stat proc {};
    std::string out = "pid " + std::to_string(pid);
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &proc) == 0) out += ", uid " + std::to_string(proc.st_uid);
    return out;
  };
  if (known_pid > 0) return describe(known_pid);
  pid_t pid = process_holding(
      [&](const struct stat& st) { return st.st_dev == target.st_dev && st.st_ino == target.st_ino; }, ::getpid());
  return pid > 0 ? describe(pid) : "";
}

// Whether a process with the uids of /proc/<pid>/status is one of root's or this process's user's.
// Unknown (a process gone, or out of sight) counts as ours: its lock is waited for.
bool process_of_ours(pid_t pid, uid_t* uid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    bool ours = false, any = false;
    for (long id; ids >> id; any = true) {
      if (!any) *uid = static_cast<uid_t>(id);
      ours = ours || id == 0 || static_cast<uid_t>(id) == ::geteuid();
    }
    return ours || !any;
  }
  return true;
}

// Whether the flocks on the file of `fd` are all held by processes of users other than root and
// this process's (at least one): "pid N, uid U" of one then. A lock file that is the owner's
// alone is held so only through a descriptor kept from when an older machine left it readable by
// all, since chmod-ed in place.
bool held_by_other_users(int fd, std::string* holder) {
  struct stat target {};
  if (::fstat(fd, &target) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  bool found = false;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string id, kind, advisory, mode, file;
    long pid = 0;
    if (!(words >> id >> kind)) continue;
    if (kind == "->") continue;  // a waiter, not a holder
    if (!(words >> advisory >> mode >> pid >> file)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3 || inode != target.st_ino ||
        major != ::major(target.st_dev) || minor != ::minor(target.st_dev) || kind != "FLOCK")
      continue;
    uid_t uid = 0;
    if (pid <= 0 || process_of_ours(static_cast<pid_t>(pid), &uid)) return false;
    if (!found) *holder = "pid " + std::to_string(pid) + ", uid " + std::to_string(uid);
    found = true;
  }
  return found;
}

// flock on <folder>/machine.lock: machine.json is only read and replaced while holding it. The
// wait is bounded, since a writer may hold the service's mutex. A reader makes no lock file, and
// one who may not open it (another user's client) or finds none reads without it, a whole file
// still, as the file is only renamed in. Only a process whose machine is its own renews a lock
// (writers are judged by their callers, readers here).
class FileLock {
 public:
  FileLock(const std::string& folder, bool exclusive) {
    static constexpr const char* kName = "machine.lock";
    dir_ = open_lock_folder(folder);
    if (dir_ < 0) {
      if (!exclusive && (errno == EACCES || errno == ENOENT)) return;
      throw std::runtime_error("cannot open the simulated machine " + folder + ": " + std::strerror(errno));
    }
    // Judged only when a renewal is in question: readers are many, renewals rare.
    std::optional<bool> own;
    auto renew = [&] {
      if (!own) own = exclusive || !judge_folder_trust(folder).foreign();
      return *own;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lock_wait_ms.load());
    for (;;) {
      fd_ = open_lock_file(dir_, kName, exclusive, renew);
      if (fd_ < 0 && !exclusive && (errno == EACCES || errno == ENOENT)) return;
      if (fd_ < 0) throw std::runtime_error("cannot open lock of simulated machine " + folder);
      // The owner's processes hold the lock for a read or a write of the file; one held longer
      // is looked into for another user's old descriptor.
      constexpr auto kLook = std::chrono::milliseconds(250);
      auto look_at = std::chrono::steady_clock::now() + kLook;
      while (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK || errno == EINTR;
        const auto now = std::chrono::steady_clock::now();
        if (busy && (now >= look_at || now >= end) && renew()) {
          look_at = now + kLook;
          if (std::string holder; names_file(dir_, kName, fd_) && held_by_other_users(fd_, &holder)) {
            if (int fresh = renew_lock_file(dir_, kName); fresh >= 0) {
              std::fprintf(stderr,
                           "simulated machine in %s: machine.lock was held by another user's process (%s) through a "
                           "descriptor of an older lock; a fresh lock is in its place\n",
                           folder.c_str(), holder.c_str());
              ::close(fd_);
              fd_ = fresh;
              continue;
            }
          }
        }
        if (!busy || now >= end) {
          std::string holder = file_holder(fd_, 0);
          ::close(fd_);
          fd_ = -1;
          ::close(dir_);
          dir_ = -1;
          throw std::runtime_error("the lock of the simulated machine in " + folder + " is held by another process" +
                                   (holder.empty() ? "" : " (" + holder + ")"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (names_file(dir_, kName, fd_)) return;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
    if (dir_ >= 0) ::close(dir_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int dir_ = -1;
  int fd_ = -1;
};

// The server lock is an open-file-description write lock on <folder>/server.lock: a probe can
// test it (F_OFD_GETLK) without taking anything a starting server would find taken, and no other
// descriptor of the server's own process closing the file lets it go. Only the machine's owner
// may open the file, so no other user can hold a lock on it.
constexpr const char* kServerLock = "/server.lock";
constexpr const char* kServerLockName = kServerLock + 1;

struct flock whole_file(short type) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

// The folder judged, the missing folders made, and judged again: a folder another user made
// meanwhile is not taken for one of ours. The folder judged, which the caller works in.
std::string prepare_machine_folder(const std::string& folder) {
  const std::string judged = judge_machine_folder(folder);
  make_machine_folders(judged);
  if (judge_machine_folder(judged) != judged)
    throw std::runtime_error("refusing the simulated machine in " + folder + ": " + judged + " changed while it was checked");
  return judged;
}

// The server lock of `folder`, held, and `folder` made the folder judged; throws
// std::runtime_error naming the folder (and the holder where it can be found) when another
// process holds it.
int take_server_lock(std::string& folder) {
  folder = prepare_machine_folder(folder);
  const int dir = open_lock_folder(folder);
  if (dir < 0) throw std::runtime_error("cannot open the simulated machine " + folder + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dir};
  for (int renewals = 0;;) {
    int fd = open_lock_file(dir, kServerLockName, true, [] { return true; });
    if (fd < 0) throw std::runtime_error("cannot open the server lock of the simulated machine in " + folder);
    struct flock l = whole_file(F_WRLCK);
    int rc;
    while ((rc = ::fcntl(fd, F_OFD_SETLK, &l)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
      if (names_file(dir, kServerLockName, fd)) return fd;
      ::close(fd);
      continue;
    }
    struct flock held = whole_file(F_WRLCK);
    bool found = ::fcntl(fd, F_OFD_GETLK, &held) == 0 && held.l_type != F_UNLCK;
    // A server holds a write lock. A read lock is a descriptor kept from when the file was
    // readable by all (the older machines' mode survives a chmod in it): a fresh file ends it.
    if (found && held.l_type == F_RDLCK && renewals++ < 3) {
      if (int fresh = renew_lock_file(dir, kServerLockName); fresh >= 0) {
        ::close(fresh);
        ::close(fd);
        continue;
      }
    }
    std::string holder = file_holder(fd, found ? held.l_pid : 0);
    ::close(fd);
    throw std::runtime_error("another process already serves the simulated machine in " + folder +
                             (holder.empty() ? "" : " (" + holder + ")"));
  }
}

// The folder of the process's machine (under g_slot's mutex); an empty one gets the default.
std::string slot_folder(const MachineSlot& slot) {
  return slot.folder_override.empty() ? Machine::default_folder() : slot.folder_override;
}

// The drives' secret state (each SED's Admin1 PIN) lives in <folder>/secrets.json, its owner's
// alone, not in machine.json, which every user's client reads. In memory it stays where it was.
constexpr const char* kSecrets = "/secrets.json";

json parse_file(std::istream& in, const std::string& what, const json::parser_callback_t& keep = nullptr) {
  try {
    return json::parse(in, keep);
  } catch (const json::exception& e) {
    throw std::runtime_error(what + " is not valid: " + e.what());
  }
}

// Fills in what secrets.json holds; a PIN still in machine.json (an older machine) stands. Another
// user, who may not read the file, gets the state without them.
void merge_secrets(const std::string& folder, json& state) {
  auto nvme = state.find("nvme");
  if (nvme == state.end() || !nvme->is_array()) return;
  // A missing file, or one this user may not read, leaves the PINs out; a link or a FIFO there is
  // refused, as another user may have planted it in a folder of theirs.
  const std::string path = folder + kSecrets;
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
  if (::access(path.c_str(), R_OK) != 0 && errno == EACCES) return;
  std::istringstream in(read_folder_file(path, "the PINs file", kSecretsFileLimit));
  json secrets = parse_file(in, "secrets.json of " + folder);
  const json& pins = secrets.value("nvme", json::object());
  for (auto& n : *nvme) {
    if (!n.is_object() || !n.contains("opal") || !n["opal"].is_object() || n["opal"].contains("admin1_pin")) continue;
    auto id = n.find("id");
    if (id == n.end() || !id->is_string()) continue;
    auto pin = pins.find(id->get<std::string>());
    if (pin != pins.end() && pin->is_object() && pin->contains("admin1_pin")) n["opal"]["admin1_pin"] = (*pin)["admin1_pin"];
  }
}

// `keep` may leave parts out of the parse (nlohmann's parser callback).
json read_unlocked(const std::string& folder, const json::parser_callback_t& keep = nullptr) {
  const std::string path = folder + "/machine.json";
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found)
    throw std::runtime_error("simulated machine " + folder + " has no machine.json");
  std::istringstream in(read_folder_file(path, "the machine file", kMachineFileLimit));
  json state = parse_file(in, "machine.json of " + folder, keep);
  merge_secrets(folder, state);
  return state;
}

void replace_file(const std::string& folder, const std::string& name, const json& content, mode_t mode) {
  std::string tmp = folder + "/" + name + ".tmp." + std::to_string(::getpid());
  write_machine_text(tmp, content.dump(2) + '\n', mode);
  fs::rename(tmp, folder + "/" + name);
}

void write_unlocked(const std::string& folder, const json& state) {
  json open = state, secrets = {{"nvme", json::object()}};
  if (auto nvme = open.find("nvme"); nvme != open.end() && nvme->is_array())
    for (auto& n : *nvme) {
      if (!n.is_object() || !n.contains("opal") || !n["opal"].is_object() || !n["opal"].contains("admin1_pin")) continue;
      if (n.contains("id") && n["id"].is_string())
        secrets["nvme"][n["id"].get<std::string>()] = {{"admin1_pin", n["opal"]["admin1_pin"]}};
      n["opal"].erase("admin1_pin");
    }
  // The secrets first: a machine.json without its PINs never stands beside older secrets.
  replace_file(folder, kSecrets + 1, secrets, 0600);
  replace_file(folder, "machine.json", open, 0644);
}

MachineSlot& g_slot = process().machine;

}  // namespace

bool machine_exists(const std::string& folder) { return fs::exists(folder + "/machine.json"); }

void make_machine_folders(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  if (p.empty() || fs::is_directory(p)) return;
  if (p.has_parent_path() && p.parent_path() != p) make_machine_folders(p.parent_path().string());
  if (::mkdir(p.c_str(), 0755) != 0) {
    if (errno == EEXIST && fs::is_directory(p)) return;
    throw std::runtime_error("cannot create folder " + p.string() + ": " + std::strerror(errno));
  }
  (void)::chmod(p.c_str(), 0755);
}

namespace {

// The passwd walk below uses the C library's one shared cursor.
std::mutex g_passwd_walk;

// Whether group `gid` is `owner`'s alone: the owner's primary group (the private group many
// systems give each user, whose umask then leaves folders group-writable), with no member listed
// and no other user's primary group.
bool owners_own_group(uid_t owner, gid_t gid) {
  std::vector<char> buffer(16384);
  struct passwd pw {}, *user = nullptr;
  if (::getpwuid_r(owner, &pw, buffer.data(), buffer.size(), &user) != 0 || !user || user->pw_gid != gid) return false;
  struct group gr {}, *group = nullptr;
  if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &group) != 0 || !group || (group->gr_mem && group->gr_mem[0]))
    return false;
  std::lock_guard lock(g_passwd_walk);
  ::setpwent();
  bool alone = true;
  for (;;) {
    int rc = ::getpwent_r(&pw, buffer.data(), buffer.size(), &user);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == ENOENT && !user) break;
    if (rc != 0 || !user) {
      alone = false;  // a database that cannot be read through proves nothing
      break;
    }
    if (user->pw_gid == gid && user->pw_uid != owner) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return alone;
}

// The access list of a file as the kernel keeps it in an extended attribute: a little-endian
// version 2 header, then entries of tag (16 bits), permissions (16 bits) and id (32 bits).
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10,
                   kAclOther = 0x20;
constexpr uint16_t kAclWrite = 0x02;

uint32_t little_endian(const unsigned char* p, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = bytes; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// Whom the access list `name` of `path` lets write besides the owner (and root and this
// process's user), as "uid N" or "group N"; "" for no one, or for no list. `inherited`: the list
// new entries of a folder get, whose "other" entry is then not the mode's. `masked`: the list has
// a mask, which the mode's group bits then show in place of the owning group's entry.
std::string acl_writer(const std::string& path, const struct stat& st, const char* name, bool inherited,
                       bool* masked) {
  std::vector<unsigned char> acl(4 + 8 * 64);
  ssize_t size;
  for (;;) {
    size = ::lgetxattr(path.c_str(), name, acl.data(), acl.size());
    if (size >= 0 || errno != ERANGE || acl.size() > (1u << 16)) break;
    acl.resize(acl.size() * 4);
  }
  if (size < 0) return errno == ENODATA || errno == ENOTSUP ? "" : std::string("an access list that cannot be read");
  if (size < 4 || (size - 4) % 8 != 0 || little_endian(acl.data(), 4) != kAclVersion)
    return "an access list that cannot be read";
  const size_t entries = static_cast<size_t>(size - 4) / 8;
  auto entry = [&](size_t i) { return acl.data() + 4 + 8 * i; };
  // Named entries and the owning group are granted no more than the mask.
  uint16_t mask = 07;
  for (size_t i = 0; i < entries; ++i)
    if (little_endian(entry(i), 2) == kAclMask) {
      mask = static_cast<uint16_t>(little_endian(entry(i) + 2, 2));
      *masked = true;
    }
  for (size_t i = 0; i < entries; ++i) {
    const uint16_t tag = static_cast<uint16_t>(little_endian(entry(i), 2));
    const uint16_t perm = static_cast<uint16_t>(little_endian(entry(i) + 2, 2));
    const uint32_t id = little_endian(entry(i) + 4, 4);
    if (tag == kAclUserObj || tag == kAclMask || !(perm & kAclWrite)) continue;
    if (tag == kAclOther) {
      if (inherited) return "all users";
      continue;  // the mode's own bits, judged there
    }
    if (!(mask & kAclWrite)) continue;
    if (tag == kAclUser && id != st.st_uid && id != 0 && id != ::geteuid()) return "uid " + std::to_string(id);
    const gid_t gid = tag == kAclGroupObj ? st.st_gid : static_cast<gid_t>(id);
    if ((tag == kAclGroup || tag == kAclGroupObj) && !owners_own_group(st.st_uid, gid))
      return "group " + std::to_string(gid);
  }
  return "";
}

// Why users other than the owner may write to `at`, or "": write by all, by a group that is not
// the owner's own, or through an entry of its access list. A folder the machine lives in is also
// judged by the list its new entries get.
std::string others_write(const std::string& at, const struct stat& st, bool machine_folder) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string by_mode = std::string("may be written by other users (mode ") + octal + ")";
  if (st.st_mode & S_IWOTH) return by_mode;
  // With an access list the mode's group bits are its mask: the list says who may write.
  bool masked = false, unused = false;
  std::string writer = acl_writer(at, st, "system.posix_acl_access", false, &masked);
  if (writer.empty() && machine_folder && S_ISDIR(st.st_mode))
    if (std::string heir = acl_writer(at, st, "system.posix_acl_default", true, &unused); !heir.empty())
      return heir.rfind("an access list", 0) == 0
                 ? "has " + heir
                 : "may be written by other users (its access list for new entries lets " + heir + " write)";
  if (writer.empty()) {
    if (!masked && (st.st_mode & S_IWGRP) && !owners_own_group(st.st_uid, st.st_gid)) return by_mode;
    return "";
  }
  if (writer.rfind("an access list", 0) == 0) return "has " + writer;
  // The owning group's entry shows in the mode.
  if (writer == "group " + std::to_string(st.st_gid) && (st.st_mode & S_IWGRP)) return by_mode;
  return "may be written by other users (its access list lets " + writer + " write)";
}

// The folder `path` really names, found as the kernel finds it: each link read where it stands,
// before a ".." that follows it is applied; names not made yet are taken as folders to be made.
// `links`: each link passed on the way, named in its real folder. Throws through `refuse`.
fs::path real_folder(const std::string& path, std::vector<fs::path>& links,
                     const std::function<void(const fs::path&, const std::string&)>& refuse) {
  std::vector<std::string> todo;  // the names still to walk, the next one last
  auto push = [&](const std::string& names) {
    std::vector<std::string> split;
    for (size_t i = 0; i <= names.size();) {
      size_t j = std::min(names.find('/', i), names.size());
      if (j > i) split.push_back(names.substr(i, j - i));
      i = j + 1;
    }
    todo.insert(todo.end(), split.rbegin(), split.rend());
  };
  if (path.empty()) refuse(path, "cannot be checked: no folder is named");
  if (path[0] != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) refuse(path, "cannot be checked: " + ec.message());
    push(cwd.string());
  }
  push(path);
  fs::path real = "/";
  for (int followed = 0; !todo.empty();) {
    const std::string name = todo.back();
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      real = real.parent_path();
      continue;
    }
    const fs::path next = real / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) refuse(next, std::string("cannot be checked: ") + std::strerror(errno));
      real = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      real = next;
      continue;
    }
    if (++followed > 40) refuse(path, std::string("cannot be checked: ") + std::strerror(ELOOP));
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size())
      refuse(next, std::string("cannot be checked: ") + (n < 0 ? std::strerror(errno) : "the link changed"));
    links.push_back(next);
    const std::string to(target.data(), static_cast<size_t>(n));
    if (to[0] == '/') real = "/";
    push(to);
  }
  return real;
}

}  // namespace

std::string judge_machine_folder(const std::string& folder) {
  fs::path judged;
  auto refuse = [&](const fs::path& at, const std::string& why) {
    std::string named = folder;
    // The folder judged is said when the text given does not name it plainly.
    std::error_code ec;
    fs::path plain = fs::absolute(folder, ec).lexically_normal();
    if (!plain.has_filename()) plain = plain.parent_path();
    if (!judged.empty() && plain != judged) named += ", which is " + judged.string();
    throw std::runtime_error("refusing the simulated machine in " + named + ": " + at.string() + " " + why);
  };
  // Up to "/", not to the first folder root owns: a root server's own folders are all root's,
  // also those it made inside a folder another user made first.
  auto walk = [&](fs::path at) {
    for (bool machine_folder = true;; machine_folder = false) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) == 0) {
        if (st.st_uid != ::geteuid() && st.st_uid != 0)
          refuse(at, "belongs to another user (uid " + std::to_string(st.st_uid) + ")");
        // A link's own mode means nothing; a sticky folder above (/tmp) lets no one move what
        // others put in it.
        if (!S_ISLNK(st.st_mode) && (machine_folder || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0))
          if (std::string why = others_write(at.string(), st, machine_folder); !why.empty()) refuse(at, why);
      } else if (errno != ENOENT) {
        refuse(at, std::string("cannot be checked: ") + std::strerror(errno));
      }
      if (at == at.root_path() || !at.has_relative_path()) return;
      at = at.parent_path();
    }
  };
  std::vector<fs::path> links;
  judged = real_folder(folder, links, refuse);
  walk(judged);
  // Whoever may change a link on the way may send the folder elsewhere.
  for (const fs::path& link : links) walk(link);
  return judged.string();
}

void check_machine_folder(const std::string& folder) { (void)judge_machine_folder(folder); }

FolderTrust judge_folder_trust(const std::string& folder) {
  FolderTrust trust;
  std::string judged, why;
  try {
    judged = judge_machine_folder(folder);
  } catch (const std::runtime_error& e) {
    why = e.what();
    // The judgement's own words after its "refusing the simulated machine in FOLDER: ".
    if (size_t colon = why.find(": "); why.rfind("refusing the simulated machine in ", 0) == 0 && colon != std::string::npos)
      why.erase(0, colon + 2);
  }
  struct stat st {};
  const bool made = ::stat((judged.empty() ? folder : judged).c_str(), &st) == 0;
  trust.owner = made ? st.st_uid : ::geteuid();
  // Root's own machine is root's to change: another user's processes only read it.
  if (why.empty() && made && ::geteuid() != 0 && st.st_uid != ::geteuid())
    why = "it belongs to uid " + std::to_string(st.st_uid);
  if (!why.empty())
    trust.refusal = "the simulated machine in " + folder + " (owner uid " + std::to_string(trust.owner) +
                    ") is read-only to this process: " + why;
  return trust;
}

void write_machine_text(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  bool ok = fd >= 0 && ::fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

json read_machine_file(const std::string& folder) {
  FileLock lock(folder, false);
  return read_unlocked(folder);
}

json read_machine_section(const std::string& folder, const std::string& name) {
  FileLock lock(folder, false);
  // The sections the check reads beside another (the root ports, the host's NUMA nodes) are kept too.
  json state = read_unlocked(folder, [&](int depth, json::parse_event_t event, json& parsed) {
    return depth != 1 || event != json::parse_event_t::key || parsed == name || parsed == "pci" || parsed == "host";
  });
  // What was kept is checked as a whole file is: the section's own rules, and an object at the top.
  check_machine_state(folder, state);
  auto it = state.find(name);
  return it == state.end() ? json::object() : *it;
}

void write_machine_file(const std::string& given, const json& state) {
  const std::string folder = prepare_machine_folder(given);
  FileLock lock(folder, true);
  write_unlocked(folder, state);
}

json update_stopped_machine_file(const std::string& folder, const std::function<void(json&)>& change) {
  return update_machine_file(folder, [&](json& state) {
    if (machine_served(folder)) throw MachineServed("a running server serves the machine in " + folder);
    change(state);
  });
}

json update_machine_file(const std::string& given, const std::function<void(json&)>& change) {
  const std::string folder = judge_machine_folder(given);
  FileLock lock(folder, true);
  json state = read_unlocked(folder);
  check_machine_state(folder, state);
  change(state);
  check_machine_state(folder, state);
  write_unlocked(folder, state);
  return state;
}

void set_machine_lock_wait(std::chrono::milliseconds wait) { g_lock_wait_ms = static_cast<int>(wait.count()); }

bool machine_served(const std::string& folder) {
  int fd = ::open((folder + kServerLock).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == EACCES)
    throw std::runtime_error("cannot tell whether a server serves the simulated machine in " + folder +
                             ": only its owner may open " + folder + kServerLock);
  if (fd < 0) return false;  // no server ever served it
  // A server's lock is a regular file: anything else there locks nothing.
  if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  struct flock l = whole_file(F_WRLCK);
  int rc;
  while ((rc = ::fcntl(fd, F_OFD_GETLK, &l)) != 0 && errno == EINTR) {
  }
  ::close(fd);
  return rc == 0 && l.l_type != F_UNLCK;
}

std::string Machine::default_folder() {
  if (const char* m = std::getenv("JOLVO_MACHINE"); m && *m) return m;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/jolvo/machine";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/jolvo/machine";
  throw MachineFolderUnset();
}

namespace {
std::atomic<bool> g_never_make_default{false};
}  // namespace

void Machine::never_make_default() { g_never_make_default = true; }

Machine& Machine::get() {
  if (Machine* m = g_slot.current.load(std::memory_order_acquire)) return *m;
  std::lock_guard lock(g_slot.mutex);
  if (!g_slot.machine) {
    refuse_while_retiring(g_slot);
    std::string folder = slot_folder(g_slot);
    if (!machine_exists(folder)) {
      if (g_never_make_default) throw MachineMissing(folder);
      folder = prepare_machine_folder(folder);
      MachineBuilder::default_machine().write(folder);
    }
    g_slot.machine = std::make_unique<Machine>(folder);
    g_slot.current.store(g_slot.machine.get(), std::memory_order_release);
  }
  return *g_slot.machine;
}

Machine& Machine::get_serving() {
  {
    std::lock_guard lock(g_slot.mutex);
    if (!g_slot.machine) {
      refuse_while_retiring(g_slot);
      // The lock before the load: a stopped-machine change that passed its check is then in the
      // file this process reads.
      std::string folder = slot_folder(g_slot);
      int fd = take_server_lock(folder);
      try {
        if (!machine_exists(folder)) MachineBuilder::default_machine().write(folder);
        g_slot.machine = std::make_unique<Machine>(folder);
      } catch (...) {
        ::close(fd);
        throw;
      }
      g_slot.machine->serve_fd_ = fd;
      g_slot.current.store(g_slot.machine.get(), std::memory_order_release);
    }
  }
  g_slot.machine->serve();
  return *g_slot.machine;
}

void Machine::use(const std::string& folder) {
  std::unique_lock lock(g_slot.mutex);
  retire_machine(lock, g_slot);
  {
    // Another machine is another host: this process's changes to the old one's environment go.
    auto& env = process().environment;
    std::lock_guard env_lock(env.mutex);
    env.values.clear();
  }
  g_slot.folder_override = folder;
  g_slot.machine = std::make_unique<Machine>(folder);
  g_slot.current.store(g_slot.machine.get(), std::memory_order_release);
}

void Machine::release() {
  std::unique_lock lock(g_slot.mutex);
  retire_machine(lock, g_slot);
  g_slot.folder_override.clear();
}

void Machine::release_if(const std::string& folder) {
  std::unique_lock lock(g_slot.mutex);
  if (g_slot.machine && g_slot.machine->folder() != folder) return;
  retire_machine(lock, g_slot);
  g_slot.folder_override.clear();
}

json Module::control(const std::string& verb, const json&) {
  throw std::invalid_argument(std::string("module ") + name() + " has no verb " + verb);
}

size_t detail::next_module_slot() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Module* Machine::find_module(std::string_view name) {
  for (auto& m : modules_)
    if (name == m->name()) return m.get();
  return nullptr;
}

Machine::Machine(std::string folder) : folder_(std::move(folder)), trust_(judge_folder_trust(folder_)) { load(); }

// Newest module first: the control channel, listed last, stops before the modules it calls.
std::vector<std::string> Machine::open_resources() const {
  std::vector<std::string> out = open_handle_descriptions();
  for (auto& m : modules_) {
    m->report_open(out);
    if (auto* hub = dynamic_cast<const NotificationHub*>(m.get()))
      for (auto& r : hub->open_registrations()) out.push_back(r);
  }
  return out;
}

std::vector<std::string> open_resources() { return Machine::get().open_resources(); }

Machine::~Machine() {
  if (auto open = open_resources(); !open.empty()) {
    std::string line = "open at exit:";
    for (size_t i = 0; i < open.size(); ++i) line += (i ? ", " : " ") + open[i];
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  unload_modules();
  // The lock goes last: no other server may start while this one's channel still runs.
  if (serve_fd_ >= 0) ::close(serve_fd_);
}

void Machine::serve() {
  if (serve_fd_ >= 0 && control_channel_started_) return;
  if (serve_fd_ < 0) {
    std::string folder = folder_;  // the machine is loaded already: it keeps its name
    serve_fd_ = take_server_lock(folder);
  }
  control_channel_started_ = start_control_channel(*this);
  if (!control_channel_started_) {
    ::close(serve_fd_);
    serve_fd_ = -1;
    throw std::runtime_error("cannot start the control channel of the simulated machine in " + folder_);
  }
}

void Machine::shutdown() {
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) (*it)->shutdown();
}

// Newest module first, each told first: later modules hold on to earlier ones (the hub to the
// device tree).
void Machine::unload_modules() {
  unloading_.store(true, std::memory_order_release);
  for (auto& slot : module_slots_) slot.store(nullptr, std::memory_order_release);
  shutdown();
  while (!modules_.empty()) modules_.pop_back();
}

void Machine::load() {
  json state = read_machine_file(folder_);
  check_machine_state(folder_, state);
  {
    std::lock_guard lock(mutex_);
    state_ = state;
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  set_machine_sleep_scale(state.value("host", json::object()).value("sleep_scale", 1.0));
  modules_ = make_modules();
  try {
    for (auto& m : modules_) m->load(*this, state);
  } catch (...) {
    // A machine refused at load goes as a whole one does.
    unload_modules();
    throw;
  }
}

json Machine::state() const {
  std::shared_lock lock(mutex_);
  return state_;
}

json Machine::section(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = state_.find(name);
  return it == state_.end() ? json::object() : *it;
}

void Machine::read_section(const std::string& name, const std::function<void(const json&)>& read) const {
  static const json empty = json::object();
  std::shared_lock lock(mutex_);
  auto it = state_.find(name);
  read(it == state_.end() ? empty : *it);
}

void Machine::update(const std::function<void(json&)>& change, const std::string& what) {
  std::lock_guard lock(mutex_);
  if (trust_.foreign()) throw ForeignMachine(trust_.refusal + "; refused: " + what);
  update_machine_file(folder_, change);
  change(state_);
  // Counted under the lock: a reader that sees the new count reads the changed state.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace sim

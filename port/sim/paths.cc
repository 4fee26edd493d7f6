#include "port/sim/text_case.h"
#include "port/sim/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "port/sim/machine.h"
#include "port/sim/process.h"

namespace sim {

namespace {


bool is_drive_path(std::string_view p) {
  return p.size() >= 2 && std::isalpha((unsigned char)p[0]) && p[1] == ':' && (p.size() == 2 || p[2] == '\\' || p[2] == '/');
}

// The names of `rest` after "." and "..".
std::vector<std::string_view> path_names(std::string_view rest) {
  std::vector<std::string_view> names;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  return names;
}

// Plain system calls: every file call of the host resolves its path, and the std::filesystem
// forms cost an allocation per name and extra calls per folder read.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

bool is_directory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of the open folder `dir` whose name differs from `name` only in case, "" when
// there is none, nullopt when the folder cannot be read (read with getdents64: opendir would
// stat the folder once more).
std::optional<std::string> entry_in_any_case(int dir, std::string_view name) {
  alignas(8) char buffer[16384];
  for (;;) {
    ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) return std::string();
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      std::string_view entry_name(entry->d_name);
      if (entry_name != "." && entry_name != ".." && iequal(entry_name, name)) return std::string(entry_name);
    }
  }
}

// A folder opened to be read for a name. Without its access time: reading a folder changed since
// its last read dirties it, and the next flush of a file made in it (a configuration save) writes
// the folder as well, tens of microseconds on ext4. Only the owner may ask that of Linux.
int open_folder(const std::string& folder) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
  if (dir < 0 && errno == EPERM) dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return dir;
}

std::optional<std::string> entry_in_any_case(const std::string& folder, std::string_view name) {
  int dir = open_folder(folder);
  if (dir < 0) return std::nullopt;
  std::optional<std::string> found = entry_in_any_case(dir, name);
  ::close(dir);
  if (!found || found->empty()) return std::nullopt;
  return folder + "/" + *found;
}

// Windows names are case-insensitive: take an existing entry that differs only in case. "."
// and ".." have gone already ("..", never above the drive's root).
std::string resolve_each(std::string current, const std::vector<std::string_view>& names) {
  for (std::string_view part : names) {
    std::string next = current + "/" + std::string(part);
    if (!exists(next) && is_directory(current)) {
      if (auto found = entry_in_any_case(current, part)) next = std::move(*found);
    }
    current = std::move(next);
  }
  return current;
}

// What resolve_each gives, with fewer lookups: a path that exists as written is its own
// answer, and under a folder that does, only the last name is looked for in other cases.
void resolve_components(ResolvedPath& r, std::string root, std::string_view rest) {
  std::vector<std::string_view> names = path_names(rest);
  if (names.empty()) {
    r.path = std::move(root);
    return;
  }
  std::string parent = root;
  for (size_t k = 0; k + 1 < names.size(); ++k) parent.append("/").append(names[k]);
  r.path = parent + "/" + std::string(names.back());
  if (::stat(r.path.c_str(), &r.st) == 0) {
    r.exists = 1;
    return;
  }
  int dir = open_folder(parent);
  if (dir < 0) {
    if (errno == ENOENT || errno == ENOTDIR) r.path = resolve_each(std::move(root), names);
    return;
  }
  std::optional<std::string> found = entry_in_any_case(dir, names.back());
  ::close(dir);
  if (found && found->empty()) r.exists = 0;
  else if (found) r.path = parent + "/" + *found;
}

// Held by the process's owner (process.h): modules remove their openers as the machine goes.
std::mutex& g_openers_mutex = process().openers.mutex;
std::map<int, DeviceOpener>& g_openers = process().openers.openers;
int& g_next_opener = process().openers.next;
std::shared_ptr<const std::vector<DeviceOpener>>& g_openers_in_order = process().openers.in_order;

// Under g_openers_mutex.
void list_openers() {
  auto list = std::make_shared<std::vector<DeviceOpener>>();
  for (auto& [id, o] : g_openers) list->push_back(o);
  g_openers_in_order = std::move(list);
}

// `folder` names the machine, or is null for the process's own (looked up only for a drive path).
ResolvedPath resolve(std::string_view path, const std::string* folder) {
  std::string_view p = path;
  bool device_prefix = false;
  if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\") || p.starts_with("//?/") || p.starts_with("//./")) {
    p.remove_prefix(4);
    device_prefix = true;
  }
  if (is_drive_path(p)) {
    if (device_prefix && p.size() == 2) return {PathKind::device, std::string(p)};  // "\\.\C:" is the volume
    char letter = static_cast<char>(std::toupper((unsigned char)p[0]));
    std::string root = (folder ? *folder : machine_folder()) + "/drives/" + letter;
    ResolvedPath r{PathKind::file, {}};
    resolve_components(r, std::move(root), p.substr(2));
    return r;
  }
  if (device_prefix) return {PathKind::device, std::string(p)};
  return {PathKind::host, std::string(path)};
}

}  // namespace

ResolvedPath resolve_path(std::string_view path) { return resolve(path, nullptr); }

ResolvedPath resolve_path_in(const std::string& folder, std::string_view path) { return resolve(path, &folder); }

int add_device_opener(DeviceOpener opener) {
  std::lock_guard lock(g_openers_mutex);
  int id = g_next_opener++;
  g_openers[id] = std::move(opener);
  list_openers();
  return id;
}

void remove_device_opener(int id) {
  std::lock_guard lock(g_openers_mutex);
  if (g_openers.erase(id)) list_openers();
}

std::shared_ptr<Object> open_device(std::string_view name, uint32_t access, uint32_t* error) {
  std::shared_ptr<const std::vector<DeviceOpener>> openers;
  {
    std::lock_guard lock(g_openers_mutex);
    openers = g_openers_in_order;
  }
  for (auto& opener : *openers) {
    *error = 0;
    if (auto object = opener(name, access, error)) return object;
    if (*error != 0) return nullptr;
  }
  *error = 2;  // ERROR_FILE_NOT_FOUND, as for an absent device
  return nullptr;
}

}  // namespace sim

#include "port/sim/text_case.h"
#include "port/sim/paths.h"

#include <dirent.h>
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

// The entry of `folder` whose name differs from `name` only in case.
std::optional<std::string> entry_in_any_case(const std::string& folder, std::string_view name) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == ".." || !iequal(entry_name, name)) continue;
    found = folder + "/" + std::string(entry_name);
    break;
  }
  ::closedir(dir);
  return found;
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
std::string resolve_components(std::string root, std::string_view rest) {
  std::vector<std::string_view> names = path_names(rest);
  if (names.empty()) return root;
  std::string parent = root;
  for (size_t k = 0; k + 1 < names.size(); ++k) parent.append("/").append(names[k]);
  std::string exact = parent + "/" + std::string(names.back());
  if (exists(exact)) return exact;
  if (!is_directory(parent)) return resolve_each(std::move(root), names);
  return entry_in_any_case(parent, names.back()).value_or(exact);
}

// Held by the process's owner (process.h): modules remove their openers as the machine goes.
std::mutex& g_openers_mutex = process().openers.mutex;
std::map<int, DeviceOpener>& g_openers = process().openers.openers;
int& g_next_opener = process().openers.next;

}  // namespace

ResolvedPath resolve_path(std::string_view path) {
  std::string_view p = path;
  bool device_prefix = false;
  if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\") || p.starts_with("//?/") || p.starts_with("//./")) {
    p.remove_prefix(4);
    device_prefix = true;
  }
  if (is_drive_path(p)) {
    if (device_prefix && p.size() == 2) return {PathKind::device, std::string(p)};  // "\\.\C:" is the volume
    char letter = static_cast<char>(std::toupper((unsigned char)p[0]));
    std::string root = machine_folder() + "/drives/" + letter;
    return {PathKind::file, resolve_components(root, p.substr(2))};
  }
  if (device_prefix) return {PathKind::device, std::string(p)};
  return {PathKind::host, std::string(path)};
}

int add_device_opener(DeviceOpener opener) {
  std::lock_guard lock(g_openers_mutex);
  int id = g_next_opener++;
  g_openers[id] = std::move(opener);
  return id;
}

void remove_device_opener(int id) {
  std::lock_guard lock(g_openers_mutex);
  g_openers.erase(id);
}

std::shared_ptr<Object> open_device(std::string_view name, uint32_t access, uint32_t* error) {
  std::vector<DeviceOpener> openers;
  {
    std::lock_guard lock(g_openers_mutex);
    for (auto& [id, o] : g_openers) openers.push_back(o);
  }
  for (auto& opener : openers) {
    *error = 0;
    if (auto object = opener(name, access, error)) return object;
    if (*error != 0) return nullptr;
  }
  *error = 2;  // ERROR_FILE_NOT_FOUND, as for an absent device
  return nullptr;
}

}  // namespace sim

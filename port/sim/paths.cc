#include "port/sim/text_case.h"
#include "port/sim/paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "port/sim/machine.h"
#include "port/sim/process.h"

namespace sim {
namespace fs = std::filesystem;

namespace {


bool is_drive_path(std::string_view p) {
  return p.size() >= 2 && std::isalpha((unsigned char)p[0]) && p[1] == ':' && (p.size() == 2 || p[2] == '\\' || p[2] == '/');
}

// Windows names are case-insensitive: take an existing entry that differs only in case.
std::string resolve_components(std::string root, std::string_view rest) {
  const size_t root_size = root.size();
  std::string current = std::move(root);
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Never above the drive's root.
      auto slash = current.find_last_of('/');
      if (current.size() > root_size && slash != std::string::npos && slash >= root_size) current.resize(slash);
      continue;
    }
    std::string next = current + "/" + std::string(part);
    std::error_code ec;
    if (!fs::exists(next, ec) && fs::is_directory(current, ec)) {
      for (auto& entry : fs::directory_iterator(current, ec)) {
        if (iequal(entry.path().filename().string(), part)) {
          next = entry.path().string();
          break;
        }
      }
    }
    current = std::move(next);
  }
  return current;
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

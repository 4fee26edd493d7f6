#include "port/sim/handles.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <set>

#include "port/sim/process.h"

namespace sim {
namespace {

// Held by the process's owner (process.h), which closes what is left open at exit.
std::shared_mutex& g_mutex = process().handles.mutex;
std::map<std::uintptr_t, std::shared_ptr<Object>>& g_handles = process().handles.handles;
std::uintptr_t& g_next = process().handles.next;
std::set<std::uintptr_t>& g_inheritable = process().handles.inheritable;

}  // namespace

uint32_t Object::read(void*, uint32_t, uint32_t*, os::Overlapped*) { return os::ERROR_INVALID_FUNCTION; }
uint32_t Object::write(const void*, uint32_t, uint32_t*, os::Overlapped*) { return os::ERROR_INVALID_FUNCTION; }
uint32_t Object::seek(int64_t, uint32_t, int64_t*) { return os::ERROR_INVALID_FUNCTION; }
uint32_t Object::flush() { return os::ERROR_INVALID_FUNCTION; }
uint32_t Object::size(int64_t*) { return os::ERROR_INVALID_FUNCTION; }
uint32_t Object::control(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*, os::Overlapped*) {
  return os::ERROR_INVALID_FUNCTION;
}

uint32_t Object::wait(uint32_t, bool*) { return os::ERROR_INVALID_HANDLE; }

os::Handle add_handle(std::shared_ptr<Object> object) {
  std::lock_guard lock(g_mutex);
  std::uintptr_t value = g_next;
  g_next += 4;
  g_handles.emplace(value, std::move(object));
  return reinterpret_cast<os::Handle>(value);
}

std::shared_ptr<Object> find_handle(os::Handle handle) {
  std::shared_lock lock(g_mutex);
  auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == g_handles.end() ? nullptr : it->second;
}

bool close_handle(os::Handle handle) {
  std::shared_ptr<Object> object;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == g_handles.end()) return false;
    object = std::move(it->second);
    g_handles.erase(it);
    g_inheritable.erase(reinterpret_cast<std::uintptr_t>(handle));
  }
  object->closing();
  return true;
}

bool set_handle_inheritable(os::Handle handle, bool inheritable) {
  std::lock_guard lock(g_mutex);
  auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (!g_handles.count(value)) return false;
  if (inheritable) g_inheritable.insert(value);
  else g_inheritable.erase(value);
  return true;
}

bool handle_inheritable(os::Handle handle, bool* inheritable) {
  std::shared_lock lock(g_mutex);
  auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (!g_handles.count(value)) return false;
  *inheritable = g_inheritable.count(value) != 0;
  return true;
}

std::vector<std::pair<os::Handle, std::shared_ptr<Object>>> inheritable_handles() {
  std::lock_guard lock(g_mutex);
  std::vector<std::pair<os::Handle, std::shared_ptr<Object>>> out;
  for (std::uintptr_t value : g_inheritable) out.emplace_back(reinterpret_cast<os::Handle>(value), g_handles.at(value));
  return out;
}

std::vector<std::string> open_handle_descriptions() {
  std::vector<std::pair<std::uintptr_t, std::shared_ptr<Object>>> open;
  {
    std::lock_guard lock(g_mutex);
    open.assign(g_handles.begin(), g_handles.end());
  }
  std::vector<std::string> out;
  for (auto& [value, object] : open) {
    char id[32];
    std::snprintf(id, sizeof id, "handle %#llx", static_cast<unsigned long long>(value));
    out.push_back(std::string(id) + " (" + object->describe() + ")");
  }
  return out;
}

size_t open_handle_count() {
  std::shared_lock lock(g_mutex);
  return g_handles.size();
}

}  // namespace sim

#include "port/sim/handles.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace sim {
namespace {

std::mutex g_mutex;
std::map<std::uintptr_t, std::shared_ptr<Object>> g_handles;
// Handle values look like the platform's: small multiples of four, never 0 or -1.
std::uintptr_t g_next = 0x100;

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
  std::lock_guard lock(g_mutex);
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
  }
  object->closing();
  return true;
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
  std::lock_guard lock(g_mutex);
  return g_handles.size();
}

}  // namespace sim

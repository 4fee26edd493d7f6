/*
 * Hands out numeric handle values and maps each to a shared object, in a process-wide table split
 * into shards with a lock each. Adding, finding and closing go to the shard the value selects, so
 * calls on different shards do not contend for one lock. Inheritable marks are kept apart under
 * their own mutex, which is taken before a shard's lock wherever both are held. Listings visit the
 * shards one after another, so under concurrent changes they are not a single snapshot.
 */
#include "port/sim/handles.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <set>

#include "port/sim/process.h"

namespace sim {
namespace {

// Held by the process's owner (process.h), which closes what is left open at exit.
HandleTable& g_table = process().handles;

// Every open handle with its object, in handle order.
std::vector<std::pair<std::uintptr_t, std::shared_ptr<Object>>> all_handles() {
  std::vector<std::pair<std::uintptr_t, std::shared_ptr<Object>>> out;
  for (auto& shard : g_table.shards) {
    std::shared_lock lock(shard.mutex);
    out.insert(out.end(), shard.handles.begin(), shard.handles.end());
  }
  // Shards are joined one after another, so only this sort puts the values in order across them.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool is_open(std::uintptr_t value) {
  auto& shard = g_table.shard_of(value);
  std::shared_lock lock(shard.mutex);
  return shard.handles.count(value) != 0;
}

}  // namespace

// These defaults refuse the operation and leave the output arguments untouched; a subclass
// overrides what its object supports.
uint32_t Object::read(void*, uint32_t, uint32_t*, os::Overlapped*) { return os::ERROR_INVALID_FUNCTION; }
uint32_t Object::write(const void*, uint32_t, uint32_t*, os::Overlapped*) { return os::ERROR_INVALID_FUNCTION; }
uint32_t Object::seek(int64_t, uint32_t, int64_t*) { return os::ERROR_INVALID_FUNCTION; }
uint32_t Object::flush() { return os::ERROR_INVALID_FUNCTION; }
uint32_t Object::size(int64_t*) { return os::ERROR_INVALID_FUNCTION; }
uint32_t Object::control(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*, os::Overlapped*) {
  return os::ERROR_INVALID_FUNCTION;
}

uint32_t Object::wait(uint32_t, bool*) { return os::ERROR_INVALID_HANDLE; }

// The object must not be null: close_handle and open_handle_descriptions call it unchecked.
os::Handle add_handle(std::shared_ptr<Object> object) {
  // The atomic step gives concurrent callers distinct values 4 apart, for example 0x104 and then
  // 0x108, before a lock is taken.
  std::uintptr_t value = g_table.next.fetch_add(4);
  auto& shard = g_table.shard_of(value);
  std::lock_guard lock(shard.mutex);
  shard.handles.emplace(value, std::move(object));
  return reinterpret_cast<os::Handle>(value);
}

std::shared_ptr<Object> find_handle(os::Handle handle) {
  auto value = reinterpret_cast<std::uintptr_t>(handle);
  auto& shard = g_table.shard_of(value);
  std::shared_lock lock(shard.mutex);
  auto it = shard.handles.find(value);
  // The reference is copied under the lock, so the object stays alive for the caller even if the
  // handle is closed right after.
  return it == shard.handles.end() ? nullptr : it->second;
}

bool close_handle(os::Handle handle) {
  auto value = reinterpret_cast<std::uintptr_t>(handle);
  auto& shard = g_table.shard_of(value);
  // Declared outside the locked block so that closing() and a possible destructor run with no
  // table lock held and may use the table themselves.
  std::shared_ptr<Object> object;
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.handles.find(value);
    if (it == shard.handles.end()) return false;
    object = std::move(it->second);
    shard.handles.erase(it);
  }
  // Values are never handed out twice, so a mark that outlives its handle is only skipped.
  if (g_table.inheritable_count.load(std::memory_order_acquire) != 0) {
    // Taken only after the shard's lock is released: holding both here would reverse the order in
    // set_handle_inheritable and could deadlock.
    std::lock_guard lock(g_table.inheritable_mutex);
    g_table.inheritable.erase(value);
    g_table.inheritable_count.store(g_table.inheritable.size(), std::memory_order_release);
  }
  object->closing();
  return true;
}

bool set_handle_inheritable(os::Handle handle, bool inheritable) {
  auto value = reinterpret_cast<std::uintptr_t>(handle);
  std::lock_guard lock(g_table.inheritable_mutex);
  if (!is_open(value)) return false;
  if (inheritable) g_table.inheritable.insert(value);
  else g_table.inheritable.erase(value);
  g_table.inheritable_count.store(g_table.inheritable.size(), std::memory_order_release);
  return true;
}

bool handle_inheritable(os::Handle handle, bool* inheritable) {
  auto value = reinterpret_cast<std::uintptr_t>(handle);
  std::lock_guard lock(g_table.inheritable_mutex);
  if (!is_open(value)) return false;
  *inheritable = g_table.inheritable.count(value) != 0;
  return true;
}

std::vector<std::pair<os::Handle, std::shared_ptr<Object>>> inheritable_handles() {
  std::lock_guard lock(g_table.inheritable_mutex);
  std::vector<std::pair<os::Handle, std::shared_ptr<Object>>> out;
  for (std::uintptr_t value : g_table.inheritable) {
    auto& shard = g_table.shard_of(value);
    std::shared_lock shard_lock(shard.mutex);
    if (auto it = shard.handles.find(value); it != shard.handles.end())
      out.emplace_back(reinterpret_cast<os::Handle>(value), it->second);
  }
  return out;
}

std::vector<std::string> open_handle_descriptions() {
  std::vector<std::string> out;
  for (auto& [value, object] : all_handles()) {
    char id[32];
    // At most 25 characters: 7 for the word and space, 2 for 0x and 16 digits, so the buffer
    // cannot truncate it.
    std::snprintf(id, sizeof id, "handle %#llx", static_cast<unsigned long long>(value));
    out.push_back(std::string(id) + " (" + object->describe() + ")");
  }
  return out;
}

size_t open_handle_count() {
  size_t n = 0;
  for (auto& shard : g_table.shards) {
    std::shared_lock lock(shard.mutex);
    n += shard.handles.size();
  }
  return n;
}

}  // namespace sim

#include "port/sim/journal.h"

#include "port/sim/process.h"

#include <map>
#include <memory>
#include <mutex>

namespace sim {
namespace {

// Each journal keeps its newest entries only: a long-running server must not grow without bound.
constexpr size_t kKept = 4096;

JournalStore& store() { return process().journals; }

}  // namespace

void Journal::add(std::string what, std::vector<uint8_t> bytes) {
  auto& s = store();
  JournalEntry dropped;  // freed after the lock: entries can be large (a drive write's data)
  std::lock_guard lock(s.mutex);
  auto& list = s.entries[this];
  list.push_back({std::move(what), std::move(bytes)});
  if (list.size() > kKept) {
    dropped = std::move(list.front());
    list.pop_front();
  }
}

std::vector<JournalEntry> Journal::entries() const {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(this);
  if (it == s.entries.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<std::string> Journal::lines() const {
  std::vector<std::string> out;
  for (auto& e : entries()) out.push_back(e.what);
  return out;
}

void Journal::clear() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.entries.erase(this);
}

Journal& journal(std::string_view name) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.journals.find(name);
  if (it == s.journals.end()) it = s.journals.emplace(std::string(name), std::make_unique<Journal>()).first;
  return *it->second;
}

void clear_journals() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.entries.clear();
}

}  // namespace sim

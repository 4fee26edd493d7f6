#include "port/sim/faults.h"

#include "port/sim/process.h"

#include <map>
#include <mutex>

namespace sim {
namespace {

using Active = ActiveFault;

// Held by the process's owner (process.h), so the rules outlive the machine that checks them.
std::mutex& g_mutex = process().faults.mutex;
std::map<int, Active>& g_rules = process().faults.rules;
int& g_next_id = process().faults.next_id;

}  // namespace

int Faults::add(FaultRule rule) {
  std::lock_guard lock(g_mutex);
  int id = g_next_id++;
  g_rules[id] = Active{std::move(rule)};
  return id;
}

void Faults::remove(int id) {
  std::lock_guard lock(g_mutex);
  g_rules.erase(id);
}

void Faults::clear() {
  std::lock_guard lock(g_mutex);
  g_rules.clear();
}

int Faults::fired(int id) const {
  std::lock_guard lock(g_mutex);
  auto it = g_rules.find(id);
  return it == g_rules.end() ? 0 : it->second.fired;
}

std::optional<uint32_t> Faults::check(const CallInfo& call) {
  std::lock_guard lock(g_mutex);
  if (g_rules.empty()) return std::nullopt;
  std::optional<uint32_t> result;
  for (auto& [id, active] : g_rules) {
    const FaultRule& r = active.rule;
    if (!r.fn.empty() && r.fn != call.fn) continue;
    if (r.match && !r.match(call)) continue;
    ++active.seen;
    bool due = active.seen >= r.nth && (r.times < 0 || active.fired < r.times);
    if (due && !result) {
      ++active.fired;
      result = r.error;
    }
  }
  return result;
}

Faults& faults() {
  static Faults instance;
  return instance;
}

}  // namespace sim

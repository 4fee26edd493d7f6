/*
 * Decides for each platform call whether it fails with an error, blocks for a while or goes on.
 * Callers add rules, and check() walks them under one mutex, counts the matches and picks the
 * outcome. Blocked calls and wait_waiting() sleep on one condition variable, which changes to the
 * rules or holds notify. The module at the end turns JSON from the machine's state or the control
 * channel into such rules and remembers their ids, so that it can remove them.
 */
#include "port/sim/faults.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include "port/sim/process.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "port/sim/control_args.h"
#include "port/sim/machine.h"
#include "port/sim/text_case.h"

namespace sim {
namespace {

using Active = ActiveFault;

// Held by the process's owner (process.h), so the rules outlive the machine that checks them.
std::mutex& g_mutex = process().faults.mutex;
std::map<int, Active>& g_rules = process().faults.rules;
// How many rules there are, set under g_mutex: every platform call checks, and mostly none is set.
std::atomic<size_t> g_rule_count{0};
// Nothing here turns the counter back, so the id of a removed rule does not come to name a newer
// one.
int& g_next_id = process().faults.next_id;

// What hold rules add, under g_mutex. Never destroyed: a call may check the rules at exit.
struct Hold {
  int waiting = 0;  // calls it blocks now
  bool released = false;
};
// Entries appear on first use through operator[], not blocked and not released, and are erased
// with their rule.
std::map<int, Hold>& g_holds = *new std::map<int, Hold>;
std::condition_variable& g_changed = *new std::condition_variable;

}  // namespace

int Faults::add(FaultRule rule) {
  std::lock_guard lock(g_mutex);
  int id = g_next_id++;
  g_rules[id] = Active{std::move(rule)};
  // Stored after the map has changed; check() and armed() read it without the mutex, so a zero
  // lets a call skip the lock altogether.
  g_rule_count.store(g_rules.size(), std::memory_order_release);
  return id;
}

// Calls the rule blocks go on without an error, since their wait also ends when the rule is gone.
// An unknown id changes nothing.
void Faults::remove(int id) {
  {
    std::lock_guard lock(g_mutex);
    g_rules.erase(id);
    g_holds.erase(id);
    g_rule_count.store(g_rules.size(), std::memory_order_release);
  }
  g_changed.notify_all();
}

void Faults::clear() {
  {
    std::lock_guard lock(g_mutex);
    g_rules.clear();
    g_rule_count.store(0, std::memory_order_release);
    g_holds.clear();
  }
  g_changed.notify_all();
}

int Faults::fired(int id) const {
  std::lock_guard lock(g_mutex);
  auto it = g_rules.find(id);
  return it == g_rules.end() ? 0 : it->second.fired;
}

// The release is lasting: the rule stays listed and counts matches, but is no longer due. An
// unknown id returns early, so no hold entry is made without a rule.
void Faults::release(int id) {
  {
    std::lock_guard lock(g_mutex);
    auto it = g_rules.find(id);
    if (it == g_rules.end()) return;
    g_holds[id].released = true;
  }
  g_changed.notify_all();
}

// A rule that does not exist counts as not yet there, so the wait runs on until it appears and
// blocks enough calls, or time runs out.
bool Faults::wait_waiting(int id, int count, uint32_t timeout_ms) {
  std::unique_lock lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    auto it = g_rules.find(id);
    return it != g_rules.end() && g_holds[id].waiting >= count;
  });
}

std::vector<FaultStatus> Faults::status() const {
  std::lock_guard lock(g_mutex);
  std::vector<FaultStatus> out;
  for (auto& [id, a] : g_rules) out.push_back({id, a.rule.label, a.seen, a.fired, g_holds.count(id) ? g_holds[id].waiting : 0});
  return out;
}

std::optional<uint32_t> Faults::check(const CallInfo& call) {
  if (g_rule_count.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::unique_lock lock(g_mutex);
  // The rules may have been cleared between the unlocked check and taking the mutex.
  if (g_rules.empty()) return std::nullopt;
  std::optional<uint32_t> result;
  int hold = 0;
  // Rules are visited by rising id, so the earliest due one of each kind acts. A later one still
  // counts the call as seen, but not as fired.
  for (auto& [id, active] : g_rules) {
    const FaultRule& r = active.rule;
    if (!r.fn.empty() && r.fn != call.fn) continue;
    if (r.match && !r.match(call)) continue;
    ++active.seen;
    // With nth 2 and times 1, the first match has seen 1 and passes, the second has seen 2 and
    // fires, and the third finds fired at 1 and passes.
    bool due = active.seen >= r.nth && (r.times < 0 || active.fired < r.times) && !(r.hold && g_holds[id].released);
    if (!due) continue;
    if (r.hold) {
      if (!hold) {
        ++active.fired;
        hold = id;
      }
    } else if (!result) {
      ++active.fired;
      result = r.error;
    }
  }
  // An error wins over a hold: a call that is to fail is not blocked first.
  if (!hold || result) return result;
  ++g_holds[hold].waiting;
  g_changed.notify_all();
  // The rule is looked up first, so a removed one ends the wait before operator[] could make its
  // hold entry anew.
  g_changed.wait(lock, [&] { return !g_rules.count(hold) || g_holds[hold].released; });
  // remove() or clear() may have erased the entry during the wait.
  if (auto it = g_holds.find(hold); it != g_holds.end()) --it->second.waiting;
  return std::nullopt;
}

bool Faults::armed() const { return g_rule_count.load(std::memory_order_acquire) != 0; }

Faults& faults() {
  static Faults instance;
  return instance;
}

namespace {

// Rules of jolvo-sim: fn, path (a part of the call's path, in any case), code, nth, times, error.
class FaultsModule : public Module {
 public:
  const char* name() const override { return "faults"; }
  // The rules live with the process, so without this they would go on acting after the machine is
  // gone. Rules added by other code stay.
  ~FaultsModule() override {
    for (int id : ids_) faults().remove(id);
  }

  // Rules that hold from the machine's start ("faults": [{fn, path, code, nth, times, error,
  // hold}]), for calls a process makes before anything can reach it through the control channel.
  // A hold rule blocks until `jolvo-sim live faults release` or `clear`.
  void load(Machine&, const json& state) override {
    json rules = state.value("faults", json::array());
    if (!rules.is_array()) throw std::runtime_error("machine.json: \"faults\" is not a list of rules");
    for (const auto& r : rules) add_rule(r.value("hold", false) ? "hold" : "add", r);
  }

  json control(const std::string& verb, const json& a) override {
    if (verb == "help")
      return json::array({"add fn=NAME path=PART code=N nth=N times=N error=N: fail matching calls",
                          "hold fn=NAME path=PART code=N nth=N times=N: block matching calls until released",
                          "release id=N: let the calls a hold rule blocks go on",
                          "clear [id=N]: remove one rule or every rule added here",
                          "status: the rules, with the calls seen, failed or held and those blocked now"});
    if (verb == "add" || verb == "hold") return {{"id", add_rule(verb, a)}};
    if (verb == "release") {
      int id = existing_id(a);
      faults().release(id);
      return {{"released", id}};
    }
    if (verb == "clear") {
      std::vector<int> gone;
      if (a.contains("id")) gone.push_back(existing_id(a));
      std::lock_guard lock(mutex_);
      // Without an id this takes the rules added through this module; with one it removes that
      // rule, whoever added it. mutex_ is held while remove() takes the rules' mutex, so that
      // order must not be reversed elsewhere.
      if (gone.empty()) gone.swap(ids_);
      else std::erase(ids_, gone[0]);
      for (int id : gone) faults().remove(id);
      return {{"cleared", gone}};
    }
    if (verb == "status") {
      json out = json::array();
      for (auto& s : faults().status())
        out.push_back({{"id", s.id}, {"rule", s.label}, {"seen", s.seen}, {"fired", s.fired}, {"waiting", s.waiting}});
      return out;
    }
    return Module::control(verb, a);
  }

 private:
  int add_rule(const std::string& verb, const json& a) {
    FaultRule r;
    r.fn = text_arg_or(a, "fn", "");
    std::string path = lower(text_arg_or(a, "path", ""));
    uint32_t code = integer_arg_or<uint32_t>(a, "code", 0);
    // With neither filter, match stays empty and accepts any call of fn; a code of 0 means any
    // code.
    if (!path.empty() || code)
      r.match = [path, code](const CallInfo& c) {
        return (path.empty() || lower(c.path).find(path) != std::string::npos) && (!code || c.code == code);
      };
    r.nth = integer_arg_or<uint32_t>(a, "nth", 1, 1);
    // By default a hold blocks one call, while an error rule fails each match from the nth on.
    r.times = integer_arg_or<int>(a, "times", verb == "hold" ? 1 : -1, -1);
    r.error = integer_arg_or<uint32_t>(a, "error", 31);
    r.hold = verb == "hold";
    r.label = verb + " " + a.dump();
    int id = faults().add(std::move(r));
    std::lock_guard lock(mutex_);
    ids_.push_back(id);
    return id;
  }
  // The rule a=id names; a rule that is not there is not found.
  static int existing_id(const json& a) {
    std::optional<int> id = integer_arg<int>(a, "id", 0);
    if (!id) throw std::invalid_argument("needs id=N");
    for (auto& s : faults().status())
      if (s.id == *id) return *id;
    throw std::invalid_argument("fault rule " + std::to_string(*id) + " not found");
  }
  std::mutex mutex_;
  std::vector<int> ids_;
};

}  // namespace

std::unique_ptr<Module> make_faults_module() { return std::make_unique<FaultsModule>(); }

}  // namespace sim

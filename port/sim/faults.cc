#include "port/sim/faults.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include "port/sim/process.h"

#include <map>
#include <mutex>
#include <stdexcept>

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
int& g_next_id = process().faults.next_id;

// What hold rules add, under g_mutex. Never destroyed: a call may check the rules at exit.
struct Hold {
  int waiting = 0;  // calls it blocks now
  bool released = false;
};
std::map<int, Hold>& g_holds = *new std::map<int, Hold>;
std::condition_variable& g_changed = *new std::condition_variable;

}  // namespace

int Faults::add(FaultRule rule) {
  std::lock_guard lock(g_mutex);
  int id = g_next_id++;
  g_rules[id] = Active{std::move(rule)};
  g_rule_count.store(g_rules.size(), std::memory_order_release);
  return id;
}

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

void Faults::release(int id) {
  {
    std::lock_guard lock(g_mutex);
    auto it = g_rules.find(id);
    if (it == g_rules.end()) return;
    g_holds[id].released = true;
  }
  g_changed.notify_all();
}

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
  if (g_rules.empty()) return std::nullopt;
  std::optional<uint32_t> result;
  int hold = 0;
  for (auto& [id, active] : g_rules) {
    const FaultRule& r = active.rule;
    if (!r.fn.empty() && r.fn != call.fn) continue;
    if (r.match && !r.match(call)) continue;
    ++active.seen;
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
  if (!hold || result) return result;
  ++g_holds[hold].waiting;
  g_changed.notify_all();
  g_changed.wait(lock, [&] { return !g_rules.count(hold) || g_holds[hold].released; });
  if (auto it = g_holds.find(hold); it != g_holds.end()) --it->second.waiting;
  return std::nullopt;
}

Faults& faults() {
  static Faults instance;
  return instance;
}

namespace {

// Rules of jolvo-sim: fn, path (a part of the call's path, in any case), code, nth, times, error.
class FaultsModule : public Module {
 public:
  const char* name() const override { return "faults"; }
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
      faults().release(id_of(a));
      return {{"released", id_of(a)}};
    }
    if (verb == "clear") {
      std::vector<int> gone;
      {
        std::lock_guard lock(mutex_);
        if (a.contains("id")) gone.push_back(id_of(a));
        else gone.swap(ids_);
      }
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
    r.fn = a.value("fn", "");
    std::string path = lower(a.value("path", ""));
    uint32_t code = a.value("code", 0u);
    if (!path.empty() || code)
      r.match = [path, code](const CallInfo& c) {
        return (path.empty() || lower(c.path).find(path) != std::string::npos) && (!code || c.code == code);
      };
    r.nth = a.value("nth", 1u);
    r.times = a.value("times", verb == "hold" ? 1 : -1);
    r.error = a.value("error", 31u);
    r.hold = verb == "hold";
    r.label = verb + " " + a.dump();
    int id = faults().add(std::move(r));
    std::lock_guard lock(mutex_);
    ids_.push_back(id);
    return id;
  }
  static int id_of(const json& a) {
    if (!a.contains("id") || !a["id"].is_number_integer()) throw std::invalid_argument("needs id=N");
    return a["id"].get<int>();
  }
  std::mutex mutex_;
  std::vector<int> ids_;
};

}  // namespace

std::unique_ptr<Module> make_faults_module() { return std::make_unique<FaultsModule>(); }

}  // namespace sim

#include "port/sim/faults.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "port/sim/machine.h"
#include "port/sim/text_case.h"

namespace sim {
namespace {

struct Active {
  FaultRule rule;
  uint32_t seen = 0;
  int fired = 0;
  int waiting = 0;
  bool released = false;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::map<int, Active> g_rules;
int g_next_id = 1;

}  // namespace

int Faults::add(FaultRule rule) {
  std::lock_guard lock(g_mutex);
  int id = g_next_id++;
  g_rules[id] = Active{std::move(rule)};
  return id;
}

void Faults::remove(int id) {
  {
    std::lock_guard lock(g_mutex);
    g_rules.erase(id);
  }
  g_changed.notify_all();
}

void Faults::clear() {
  {
    std::lock_guard lock(g_mutex);
    g_rules.clear();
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
    it->second.released = true;
  }
  g_changed.notify_all();
}

bool Faults::wait_waiting(int id, int count, uint32_t timeout_ms) {
  std::unique_lock lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    auto it = g_rules.find(id);
    return it != g_rules.end() && it->second.waiting >= count;
  });
}

std::vector<FaultStatus> Faults::status() const {
  std::lock_guard lock(g_mutex);
  std::vector<FaultStatus> out;
  for (auto& [id, a] : g_rules) out.push_back({id, a.rule.label, a.seen, a.fired, a.waiting});
  return out;
}

std::optional<uint32_t> Faults::check(const CallInfo& call) {
  std::unique_lock lock(g_mutex);
  if (g_rules.empty()) return std::nullopt;
  std::optional<uint32_t> result;
  int hold = 0;
  for (auto& [id, active] : g_rules) {
    const FaultRule& r = active.rule;
    if (!r.fn.empty() && r.fn != call.fn) continue;
    if (r.match && !r.match(call)) continue;
    ++active.seen;
    bool due = active.seen >= r.nth && (r.times < 0 || active.fired < r.times) && !active.released;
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
  auto blocked = [&]() -> Active* {
    auto it = g_rules.find(hold);
    return it == g_rules.end() || it->second.released ? nullptr : &it->second;
  };
  ++blocked()->waiting;
  g_changed.notify_all();
  g_changed.wait(lock, [&] { return blocked() == nullptr; });
  if (auto it = g_rules.find(hold); it != g_rules.end()) --it->second.waiting;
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

  json control(const std::string& verb, const json& a) override {
    if (verb == "help")
      return json::array({"add fn=NAME path=PART code=N nth=N times=N error=N: fail matching calls",
                          "hold fn=NAME path=PART code=N nth=N times=N: block matching calls until released",
                          "release id=N: let the calls a hold rule blocks go on",
                          "clear [id=N]: remove one rule or every rule added here",
                          "status: the rules, with the calls seen, failed or held and those blocked now"});
    if (verb == "add" || verb == "hold") {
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
      return {{"id", id}};
    }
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

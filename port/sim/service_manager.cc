/*
 * Emulates the Windows service manager in two halves that share the journal "services".
 * Installation calls work on handles and edit the "services" section of the machine's JSON.
 * Running a service goes through one process-wide Dispatcher guarded by its mutex:
 * StartServiceCtrlDispatcherW marks it running, starts the service's main on a new thread and
 * handles queued controls on the calling thread until main returns. That main registers a handler
 * and reports its status, and the last report decides which controls enter the queue. Senders
 * either wait on a promise for the handler's answer or post and go on.
 */
#include "port/sim/service_manager.h"

#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "port/os/notifications.h"
#include "port/os/text.h"
#include "port/sim/control_args.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/machine.h"
#include "port/sim/notification_hub.h"
#include "port/sim/process_control.h"
#include "port/sim/system_error.h"
#include "port/sim/text_case.h"

namespace sim {
namespace {

using os::ServiceStatus;

// One class serves both kinds of ScHandle, so the calls check `manager` to refuse a service handle
// where the manager is needed and the reverse. `access` is what the caller asked for on opening;
// DeleteService checks it.
class ScObject : public Object {
 public:
  ScObject(bool manager, std::string name, uint32_t access) : manager(manager), name(std::move(name)), access(access) {}
  std::string describe() const override { return manager ? "service manager" : "service " + name; }
  bool manager;
  std::string name;
  uint32_t access;
};

// A type of its own, so that find_handle_as in SetServiceStatus refuses manager and service
// handles.
class StatusObject : public Object {
 public:
  explicit StatusObject(std::string name) : name(std::move(name)) {}
  std::string describe() const override { return "service status " + name; }
  std::string name;
};

// One queued control. The promise makes it move-only, which is why it is moved into and out of the
// queue.
struct Control {
  uint32_t control, event_type;
  // Not owned: the sender keeps the record alive until the handler has answered, which
  // send_service_control does by waiting.
  void* data;
  std::promise<uint32_t> answer;  // none for a signal's stop
  // False when nobody waits for the result, as for a signal's stop or a posted control; the
  // dispatcher then leaves the promise alone.
  bool answered = true;
};

// The connected service of this process (one service per process, as the server has).
struct Dispatcher {
  // Guards the fields below. It is released while a handler runs, because the handler may call
  // SetServiceStatus, which takes it.
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;
  bool main_returned = false;
  std::string name;
  os::HandlerFunctionEx handler = nullptr;
  void* context = nullptr;
  os::Handle status_handle = nullptr;
  // The controls accepted by the last status report; 0 before the first report and after
  // SERVICE_STOPPED.
  uint32_t accepted = 0;
  std::deque<Control> queue;
  // Not emptied when a dispatcher starts or returns, so reports can be read after the service is
  // gone; clear_service_status_reports() empties it.
  std::vector<ServiceStatus> reports;
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;  // reached by the signal thread until the process ends
  return *d;
}

// The os functions further down reach this as sim::log, since names of an unnamed namespace are
// visible through the namespace around it.
Journal& log() { return journal("services"); }

// The installed service of that name (case-insensitive), its stored spelling in `spelled`.
bool find_service(const json& services, const std::string& name, std::string* spelled) {
  if (!services.is_object()) return false;
  for (auto it = services.begin(); it != services.end(); ++it)
    if (lower(it.key()) == lower(name)) {
      if (spelled) *spelled = it.key();
      return true;
    }
  return false;
}

// Changes the installed service `name` in the machine; false when it is not installed (any more).
bool change_service(const std::string& name, const std::function<void(json& services, const std::string& spelled)>& change) {
  bool found = false;
  Machine::get().update([&](json& state) {
    std::string spelled;
    // contains() comes first because operator[] on a missing key would add an empty "services"
    // section to the machine.
    found = state.contains("services") && find_service(state["services"], name, &spelled);
    if (found) change(state["services"], spelled);
  });
  return found;
}

// Three controls need their accept bit in the last report. Others, such as an interrogation, pass
// whatever the service reported, even before its first report.
bool accepted_by(uint32_t control, uint32_t accepted) {
  switch (control) {
    case os::SERVICE_CONTROL_STOP: return accepted & os::SERVICE_ACCEPT_STOP;
    case os::SERVICE_CONTROL_POWEREVENT: return accepted & os::SERVICE_ACCEPT_POWEREVENT;
    case os::SERVICE_CONTROL_PRESHUTDOWN: return accepted & os::SERVICE_ACCEPT_PRESHUTDOWN;
  }
  return true;
}

// Queues a control (lock held); false when it is not accepted.
bool queue_control(Dispatcher& d, Control c) {
  if (!accepted_by(c.control, d.accepted)) {
    log().add("control " + std::to_string(c.control) + " refused");
    return false;
  }
  log().add("control " + std::to_string(c.control));
  d.queue.push_back(std::move(c));
  d.cv.notify_all();
  return true;
}

// Runs on the signal thread. False leaves the signal to the console handlers, which happens for
// signals other than SIGTERM and when no dispatcher runs.
bool take_signal(int signal) {
  if (signal != SIGTERM) return false;
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  if (!d.running) return false;
  Control c{os::SERVICE_CONTROL_STOP, 0, nullptr, {}, false};
  queue_control(d, std::move(c));
  return true;  // a service process has no console: a refused stop ends nothing either
}

std::string status_text(const ServiceStatus& s) {
  // Long enough: the fixed text has 57 characters and six 32-bit numbers take at most 10 digits
  // each, 117 in all.
  char line[160];
  std::snprintf(line, sizeof line, "status state %u controls %u exit %u specific %u checkpoint %u wait %u",
                s.current_state, s.controls_accepted, s.win32_exit_code, s.service_specific_exit_code,
                s.check_point, s.wait_hint);
  return line;
}

}  // namespace

// The answer is set by the dispatcher's thread, so a call from a handler running on that thread
// would wait for itself forever. Calls from the service's main or another thread are fine.
std::optional<uint32_t> send_service_control(uint32_t control, uint32_t event_type, void* event_data) {
  Dispatcher& d = dispatcher();
  std::future<uint32_t> answer;
  {
    std::lock_guard lock(d.mutex);
    if (!d.running) return std::nullopt;
    Control c{control, event_type, event_data, {}, true};
    // The future is taken before the control moves into the queue, from where the dispatcher may
    // answer at once.
    answer = c.answer.get_future();
    if (!queue_control(d, std::move(c))) return os::ERROR_INVALID_SERVICE_CONTROL;
  }
  // Waits without the lock, which the dispatcher needs to take the control off the queue.
  return answer.get();
}

bool post_service_control(uint32_t control, uint32_t event_type) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  // Stricter than send_service_control: with no handler registered a waiting sender gets
  // ERROR_INVALID_SERVICE_CONTROL as its answer, but a poster could not be told later, so it is
  // refused here.
  if (!d.running || !d.handler) return false;
  return queue_control(d, Control{control, event_type, nullptr, {}, false});
}

namespace {

// jolvo-sim's view of a running service: its status reports, and controls sent to it as the
// service manager sends them.
class ServicesModule : public Module {
 public:
  const char* name() const override { return "services"; }
  json control(const std::string& verb, const json& a) override {
    if (verb == "help")
      return json::array({"status: the status reports of the service this process runs, oldest first",
                          "control code=N [type=N]: hand the service's handler a control, without waiting"});
    if (verb == "status") {
      json out = json::array();
      for (const auto& r : service_status_reports())
        out.push_back({{"state", r.current_state},
                       {"controls", r.controls_accepted},
                       {"exit", r.win32_exit_code},
                       {"checkpoint", r.check_point},
                       {"wait", r.wait_hint}});
      return out;
    }
    if (verb == "control") {
      std::optional<uint32_t> code = integer_arg<uint32_t>(a, "code");
      if (!code) throw std::invalid_argument("control needs code=N");
      // The same exception covers no connected service, no handler yet and a control that the last
      // report does not accept.
      if (!post_service_control(*code, integer_arg_or<uint32_t>(a, "type", 0)))
        throw std::invalid_argument("no running service takes control " + std::to_string(*code));
      return {{"posted", *code}};
    }
    return Module::control(verb, a);
  }
};

}  // namespace

std::unique_ptr<Module> make_services_module() { return std::make_unique<ServicesModule>(); }

std::vector<ServiceStatus> service_status_reports() {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  return d.reports;
}

void clear_service_status_reports() {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  d.reports.clear();
}

}  // namespace sim

namespace os {

using sim::json;

ScHandle OpenSCManagerW(std::u16string_view machine_name, std::u16string_view, uint32_t access) {
  // Only the local machine is simulated, so a named one is refused. The comma form used here and
  // below records the error for GetLastError and then returns a null handle.
  if (!machine_name.empty()) return sim::finish(ERROR_NOT_SUPPORTED), nullptr;
  if (auto e = sim::injected("OpenSCManagerW")) return sim::finish(*e), nullptr;
  sim::log().add("open manager");
  sim::finish(0);
  return sim::add_handle(std::make_shared<sim::ScObject>(true, "", access));
}

ScHandle CreateServiceW(ScHandle manager, std::u16string_view service_name, std::u16string_view display_name,
                        uint32_t access, uint32_t service_type, uint32_t start_type, uint32_t error_control,
                        std::u16string_view binary_path_name, std::u16string_view load_order_group, uint32_t* tag_id,
                        std::u16string_view dependencies, std::u16string_view service_start_name,
                        std::u16string_view password) {
  auto m = sim::find_handle_as<sim::ScObject>(manager);
  if (!m || !m->manager) return sim::finish(ERROR_INVALID_HANDLE), nullptr;
  std::string name = utf16_to_utf8(service_name);
  // A slash or backslash may not be part of a service name, and a service without a program path
  // is refused as well.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || binary_path_name.empty())
    return sim::finish(ERROR_INVALID_PARAMETER), nullptr;
  if (!service_start_name.empty() && service_start_name != u"LocalSystem")
    return sim::finish(ERROR_INVALID_SERVICE_ACCOUNT), nullptr;  // the machine knows no other accounts
  (void)load_order_group, (void)dependencies, (void)password;
  if (tag_id) *tag_id = 0;
  if (auto e = sim::injected("CreateServiceW", name)) return sim::finish(*e), nullptr;
  uint32_t error = 0;
  // The check for an existing name and the insertion share one update. The lambda cannot return
  // from CreateServiceW, so it passes its failure out through `error`.
  sim::Machine::get().update([&](json& state) {
    json& services = state["services"];
    if (!services.is_object()) services = json::object();
    if (sim::find_service(services, name, nullptr)) {
      error = ERROR_SERVICE_EXISTS;
      return;
    }
    services[name] = {{"display_name", utf16_to_utf8(display_name)},
                      {"binary_path", utf16_to_utf8(binary_path_name)},
                      {"service_type", service_type},
                      {"start_type", start_type},
                      {"error_control", error_control},
                      {"start_name", "LocalSystem"}};
  });
  if (error) return sim::finish(error), nullptr;
  sim::log().add("create " + name + " " + utf16_to_utf8(binary_path_name));
  sim::finish(0);
  return sim::add_handle(std::make_shared<sim::ScObject>(false, name, access));
}

ScHandle OpenServiceW(ScHandle manager, std::u16string_view service_name, uint32_t access) {
  auto m = sim::find_handle_as<sim::ScObject>(manager);
  if (!m || !m->manager) return sim::finish(ERROR_INVALID_HANDLE), nullptr;
  std::string name = utf16_to_utf8(service_name);
  if (auto e = sim::injected("OpenServiceW", name)) return sim::finish(*e), nullptr;
  std::string spelled;
  if (!sim::find_service(sim::Machine::get().section("services"), name, &spelled))
    return sim::finish(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
  sim::log().add("open " + spelled);
  sim::finish(0);
  // The handle carries the stored spelling: opening "JOLVOSERVER" when "JolvoServer" is installed
  // yields a handle, and later journal lines, named "JolvoServer".
  return sim::add_handle(std::make_shared<sim::ScObject>(false, spelled, access));
}

bool DeleteService(ScHandle service) {
  auto s = sim::find_handle_as<sim::ScObject>(service);
  if (!s || s->manager) return sim::finish(ERROR_INVALID_HANDLE);
  if (!(s->access & DELETE)) return sim::finish(ERROR_ACCESS_DENIED);
  if (auto e = sim::injected("DeleteService", s->name)) return sim::finish(*e);
  // The entry goes at once, even with other handles open on the service. Those handles can still
  // be closed, but deleting or configuring through them then reports ERROR_SERVICE_DOES_NOT_EXIST.
  if (!sim::change_service(s->name, [](json& services, const std::string& spelled) { services.erase(spelled); }))
    return sim::finish(ERROR_SERVICE_DOES_NOT_EXIST);
  sim::log().add("delete " + s->name);
  return sim::finish(0);
}

bool ChangeServiceConfig2W(ScHandle service, uint32_t info_level, const void* info) {
  auto s = sim::find_handle_as<sim::ScObject>(service);
  if (!s || s->manager) return sim::finish(ERROR_INVALID_HANDLE);
  // This is the one level implemented, and it determines how `info` is read below, so the check
  // has to precede the cast.
  if (info_level != SERVICE_CONFIG_PRESHUTDOWN_INFO) return sim::finish(ERROR_NOT_SUPPORTED);
  if (!info) return sim::finish(ERROR_INVALID_PARAMETER);
  if (auto e = sim::injected("ChangeServiceConfig2W", s->name)) return sim::finish(*e);
  uint32_t timeout = static_cast<const ServicePreshutdownInfo*>(info)->preshutdown_timeout;
  if (!sim::change_service(s->name, [timeout](json& services, const std::string& spelled) {
        services[spelled]["preshutdown_timeout"] = timeout;
      }))
    return sim::finish(ERROR_SERVICE_DOES_NOT_EXIST);
  sim::log().add("config " + s->name + " preshutdown " + std::to_string(timeout));
  return sim::finish(0);
}

bool CloseServiceHandle(ScHandle handle) {
  // Checks the kind first, so that a handle of another type, such as a registry key, is refused
  // and stays open.
  if (!sim::find_handle_as<sim::ScObject>(handle)) return sim::finish(ERROR_INVALID_HANDLE);
  sim::close_handle(handle);
  return sim::finish(0);
}

// Blocks the calling thread for the life of the service and handles controls on it. Returns true
// after the service's main has returned and the queue is empty, false when the process cannot
// connect as a service.
bool StartServiceCtrlDispatcherW(const ServiceTableEntry* table) {
  if (!table) return sim::finish(ERROR_INVALID_PARAMETER);
  const char* wanted = std::getenv(sim::kServiceEnvironment);
  const ServiceTableEntry* entry = nullptr;
  // The table ends at an entry with a null name. Without the environment variable the loop does
  // not run and `entry` stays null, which is the case of a program started from a shell.
  for (auto* e = table; wanted && e->service_name; ++e)
    if (sim::lower(utf16_to_utf8(e->service_name)) == sim::lower(wanted)) entry = e;
  // Not started by the service manager as one of the table's services.
  if (!entry || !entry->service_proc) return sim::finish(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  std::string name;
  // Being in the table is not enough: the service must be installed too. `name` receives the
  // stored spelling, so "jolvoserver" in the environment still hands "JolvoServer" to the
  // service's main.
  if (!sim::find_service(sim::Machine::get().section("services"), wanted, &name))
    return sim::finish(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  if (auto e = sim::injected("StartServiceCtrlDispatcherW", name)) return sim::finish(*e);
  sim::Dispatcher& d = sim::dispatcher();
  {
    std::lock_guard lock(d.mutex);
    if (d.running) return sim::finish(ERROR_SERVICE_ALREADY_RUNNING);
    // Set before the service's main starts, because RegisterServiceCtrlHandlerExW refuses to work
    // while no dispatcher runs. The resets below keep the handler and accepted controls of an
    // earlier run out of this one.
    d.running = true;
    d.main_returned = false;
    d.name = name;
    d.handler = nullptr;
    d.accepted = 0;
  }
  sim::log().add("dispatcher " + name);
  sim::set_service_signal_route(&sim::take_signal);

  // A writable copy, since argv holds non-const pointers. The thread uses it by reference, which
  // holds because this function joins the thread before returning.
  std::u16string arg0 = utf8_to_utf16(name);
  std::thread main_thread([&] {
    char16_t* argv[] = {arg0.data(), nullptr};
    entry->service_proc(1, argv);
    // Changing the flag under the lock keeps the dispatcher from missing the wake-up between
    // testing its condition and going to sleep.
    std::lock_guard lock(d.mutex);
    d.main_returned = true;
    d.cv.notify_all();
  });

  std::unique_lock lock(d.mutex);
  for (;;) {
    d.cv.wait(lock, [&] { return !d.queue.empty() || d.main_returned; });
    // An empty queue here means that main has returned. Controls queued before that are still
    // handled first, so no sender is left waiting. The lock stays held until `running` is false,
    // so none can slip in between.
    if (d.queue.empty()) break;
    sim::Control c = std::move(d.queue.front());
    d.queue.pop_front();
    // Copied under the lock and called without it: the handler may report a status, and other
    // threads must be able to queue controls meanwhile.
    HandlerFunctionEx handler = d.handler;
    void* context = d.context;
    lock.unlock();
    uint32_t result = handler ? handler(c.control, c.event_type, c.data, context) : ERROR_INVALID_SERVICE_CONTROL;
    if (c.answered) c.answer.set_value(result);
    lock.lock();
  }
  // The service is gone: later controls and signals find no service.
  d.running = false;
  // Taken out under the lock but released further down without it, as a handler still busy on the
  // notification thread may need the lock to report a status.
  os::Handle status = d.status_handle;
  d.status_handle = nullptr;
  d.handler = nullptr;
  lock.unlock();
  sim::set_service_signal_route(nullptr);
  main_thread.join();
  if (status) {
    sim::notification_hub().remove_recipient(status);
    sim::close_handle(status);
  }
  sim::log().add("dispatcher returned " + name);
  return sim::finish(0);
}

ServiceStatusHandle RegisterServiceCtrlHandlerExW(std::u16string_view service_name, HandlerFunctionEx handler,
                                                  void* context) {
  std::string name = utf16_to_utf8(service_name);
  if (!handler) return sim::finish(ERROR_INVALID_PARAMETER), nullptr;
  if (auto e = sim::injected("RegisterServiceCtrlHandlerExW", name)) return sim::finish(*e), nullptr;
  sim::Dispatcher& d = sim::dispatcher();
  std::lock_guard lock(d.mutex);
  // The name must match the service this dispatcher runs, without regard to case. The service's
  // main therefore cannot register for another entry of its table.
  if (!d.running || sim::lower(name) != sim::lower(d.name)) return sim::finish(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
  d.handler = handler;
  d.context = context;
  // One status handle per run: registering again returns the same handle.
  // StartServiceCtrlDispatcherW closes it after main has returned, so the service does not close
  // it itself.
  if (!d.status_handle) {
    d.status_handle = sim::add_handle(std::make_shared<sim::StatusObject>(d.name));
    // Device events go to the handler straight from the notification thread: waiting for the
    // dispatcher's thread could deadlock against a stop that unregisters them there.
    sim::notification_hub().add_service(d.status_handle, [handler, context](uint32_t control, uint32_t type,
                                                                            void* data) {
      return handler(control, type, data, context);
    });
  }
  sim::log().add("handler " + d.name);
  sim::finish(0);
  return d.status_handle;
}

bool SetServiceStatus(ServiceStatusHandle status_handle, const ServiceStatus* status) {
  auto s = sim::find_handle_as<sim::StatusObject>(status_handle);
  if (!s || !status) return sim::finish(s ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
  // The valid states run from SERVICE_STOPPED (1) to 7; anything else is refused before it can
  // reach the reports.
  if (status->current_state < SERVICE_STOPPED || status->current_state > 7) return sim::finish(ERROR_INVALID_DATA);
  if (auto e = sim::injected("SetServiceStatus", s->name)) return sim::finish(*e);
  sim::Dispatcher& d = sim::dispatcher();
  std::lock_guard lock(d.mutex);
  // A stopped service accepts nothing, whatever its report says, so a stop sent after the final
  // report is refused instead of queued.
  d.accepted = status->current_state == SERVICE_STOPPED ? 0 : status->controls_accepted;
  d.reports.push_back(*status);
  sim::log().add(sim::status_text(*status));
  return sim::finish(0);
}

}  // namespace os

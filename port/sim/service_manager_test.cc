/*
 * Exercises the simulated service manager through the same os calls a real service makes, against
 * a temporary machine. One group of checks covers installation and what ends up in machine.json;
 * the others run a complete service, with the test's thread as dispatcher and service_main on the
 * thread the dispatcher starts. The handler and service_main record what they see in a shared
 * Seen, which is judged after the dispatcher has returned. The SIGTERM case runs in a child
 * process, since it blocks signals and kills by process id.
 */
#include "port/sim/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "port/os/device.h"
#include "port/os/notifications.h"
#include "port/os/text.h"
#include "port/sim/builder.h"
#include "port/sim/device_tree.h"
#include "port/os/console.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/testing.h"

namespace {

using namespace os;

ScHandle create(ScHandle manager, std::u16string_view name) {
  return CreateServiceW(manager, name, u"Display", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"\"C:\\bin\\x.exe\"", u"", nullptr, u"", u"", u"");
}

// Returns void because ASSERT_NE needs that. Both handles are closed, so a handle count taken
// afterwards is not disturbed.
void install(std::u16string_view name) {
  ScHandle manager = OpenSCManagerW(u"", u"", SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  ScHandle service = create(manager, name);
  ASSERT_NE(service, nullptr);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// Sets $JOLVO_SIM_SERVICE for one test, as the service manager's start of the process would.
struct AsService {
  // The environment belongs to the whole process, so the destructor has to remove the variable or
  // the next test would also look like a started service.
  explicit AsService(const char* name) { setenv(sim::kServiceEnvironment, name, 1); }
  ~AsService() { unsetenv(sim::kServiceEnvironment); }
};

TEST(SimServiceManagerTest, InstalledServicesLiveInTheMachineFile) {
  sim::TestMachine machine;
  size_t handles = sim::open_handle_count();
  ScHandle manager = OpenSCManagerW(u"", u"", SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  ScHandle service = create(manager, u"JolvoServer");
  ASSERT_NE(service, nullptr);
  // Read back from the file, not through the service calls, which shows that the change was
  // persisted.
  sim::json stored = sim::read_machine_file(machine.folder())["services"]["JolvoServer"];
  EXPECT_EQ(stored["binary_path"], "\"C:\\bin\\x.exe\"");
  EXPECT_EQ(stored["start_type"], SERVICE_DEMAND_START);
  EXPECT_EQ(stored["start_name"], "LocalSystem");

  EXPECT_EQ(create(manager, u"jolvoserver"), nullptr);  // names compare without case
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(OpenServiceW(manager, u"Other", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  ServicePreshutdownInfo info{120000};
  EXPECT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info));
  EXPECT_EQ(sim::read_machine_file(machine.folder())["services"]["JolvoServer"]["preshutdown_timeout"], 120000);

  // 0x4 does not include the DELETE right, so the refusal below comes from the handle's access and
  // not from the service, which exists.
  ScHandle read_only = OpenServiceW(manager, u"JOLVOSERVER", 0x4);
  ASSERT_NE(read_only, nullptr);
  EXPECT_FALSE(DeleteService(read_only));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ScHandle deleter = OpenServiceW(manager, u"JolvoServer", DELETE);
  EXPECT_TRUE(DeleteService(deleter));
  EXPECT_FALSE(sim::read_machine_file(machine.folder())["services"].contains("JolvoServer"));
  // The handle is still open but its service is gone, hence a different error from that of a bad
  // handle.
  EXPECT_FALSE(DeleteService(deleter));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info));

  for (ScHandle h : {read_only, deleter, service, manager}) EXPECT_TRUE(CloseServiceHandle(h));
  EXPECT_EQ(sim::open_handle_count(), handles);
  auto lines = sim::journal("services").lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "create JolvoServer \"C:\\bin\\x.exe\""), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "delete JolvoServer"), lines.end());
}

// Stands in table entries that must not be started; reaching it ends the test program.
void never_run(uint32_t, char16_t**) { std::abort(); }

TEST(SimServiceManagerTest, DispatcherOnlyConnectsAProcessStartedAsAnInstalledService) {
  sim::TestMachine machine;
  const ServiceTableEntry table[] = {{u"JolvoServer", never_run}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));  // run from a shell
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  AsService as("JolvoServer");
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));  // not installed
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandlerExW(u"JolvoServer", [](uint32_t, uint32_t, void*, void*) { return 0u; },
                                          nullptr),
            nullptr);
  EXPECT_FALSE(sim::send_service_control(SERVICE_CONTROL_STOP).has_value());
}

// What the service's handler and main saw.
struct Seen {
  std::thread::id dispatcher_thread, main_thread;
  std::atomic<int> stops{0}, interrogates{0}, device_events{0};
  std::atomic<bool> wrong_thread{false};
  std::string arrival_path;
  // Both start at values the test does not expect, so a call that was never made cannot pass for a
  // right answer.
  uint32_t refused_early = 0, interrogate_answer = 1;
  ServiceStatusHandle status = nullptr;
  bool stop_from_test = false;  // else a SIGTERM stops it
};
// The service's main receives only argc and argv, so it finds the record here; the handler gets it
// as its context.
Seen* g_seen;

uint32_t handler(uint32_t control, uint32_t event_type, void* data, void* context) {
  Seen& seen = *static_cast<Seen*>(context);
  // Device events arrive on the notification thread, so they return before the check that controls
  // run on the dispatcher's thread.
  if (control == SERVICE_CONTROL_DEVICEEVENT) {
    if (event_type == DBT_DEVICEARRIVAL) {
      auto* record = static_cast<const DevBroadcastDeviceInterfaceW*>(data);
      seen.arrival_path = utf16_to_utf8(record->dbcc_name);
    }
    // Counted after the path is stored, because service_main waits for this counter before it goes
    // on.
    ++seen.device_events;
    return NO_ERROR;
  }
  if (std::this_thread::get_id() != seen.dispatcher_thread) seen.wrong_thread = true;
  if (control == SERVICE_CONTROL_STOP) ++seen.stops;
  if (control == SERVICE_CONTROL_INTERROGATE) ++seen.interrogates;
  return NO_ERROR;
}

void report(ServiceStatusHandle h, uint32_t state, uint32_t controls, uint32_t check_point) {
  ServiceStatus s;
  s.service_type = SERVICE_WIN32_OWN_PROCESS;
  s.current_state = state;
  s.controls_accepted = controls;
  s.check_point = check_point;
  ASSERT_TRUE(SetServiceStatus(h, &s));
}

// Gives up after 5000 sleeps of 1 ms, at least five seconds, without reporting it; the
// expectations on the counters then fail instead of the test hanging.
void wait_for(const std::atomic<int>& counter, int value) {
  for (int i = 0; i < 5000 && counter < value; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void service_main(uint32_t argc, char16_t** argv) {
  Seen& seen = *g_seen;
  seen.main_thread = std::this_thread::get_id();
  if (argc != 1 || std::u16string_view(argv[0]) != u"JolvoServer") return;
  seen.status = RegisterServiceCtrlHandlerExW(u"JolvoServer", handler, &seen);
  if (!seen.status) return;
  report(seen.status, SERVICE_START_PENDING, 0, 1);
  // The report above accepts no controls, so this stop is refused before it reaches the queue and
  // `stops` stays 0.
  seen.refused_early = sim::send_service_control(SERVICE_CONTROL_STOP).value_or(0);
  report(seen.status, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_PRESHUTDOWN, 0);
  // Waits for the handler's answer. That works from here because the dispatcher handles controls
  // on another thread.
  seen.interrogate_answer = sim::send_service_control(SERVICE_CONTROL_INTERROGATE).value_or(1);

  HDevNotify notification =
      sim::testing::register_interface(seen.status, GUID_DEVINTERFACE_DISK, DEVICE_NOTIFY_SERVICE_HANDLE);
  sim::device_tree().raise({sim::DeviceEvent::arrival, GUID_DEVINTERFACE_DISK, "\\\\?\\disk#9"});
  wait_for(seen.device_events, 1);
  UnregisterDeviceNotification(notification);

  if (seen.stop_from_test) {
    // Sent from a thread of its own, as the call waits for an answer while service_main waits for
    // the counter.
    std::thread([] { sim::send_service_control(SERVICE_CONTROL_STOP); }).detach();
  }
  wait_for(seen.stops, 1);
  report(seen.status, SERVICE_STOPPED, 0, 0);
}

TEST(SimServiceManagerTest, DispatcherRunsTheServiceAndDeliversControlsOnItsOwnThread) {
  sim::TestMachine machine;
  install(u"JolvoServer");
  size_t handles = sim::open_handle_count();
  // Reports outlive a dispatcher, so those of an earlier test would upset the count of three
  // below.
  sim::clear_service_status_reports();
  Seen seen;
  g_seen = &seen;
  seen.dispatcher_thread = std::this_thread::get_id();
  seen.stop_from_test = true;
  // Spelled unlike the installed name on purpose: service_main returns early unless argv[0] is the
  // stored "JolvoServer".
  AsService as("jolvoserver");
  const ServiceTableEntry table[] = {{u"Other", never_run}, {u"JolvoServer", service_main}, {nullptr, nullptr}};
  ASSERT_TRUE(StartServiceCtrlDispatcherW(table));

  EXPECT_NE(seen.main_thread, seen.dispatcher_thread);
  EXPECT_EQ(seen.refused_early, ERROR_INVALID_SERVICE_CONTROL);  // stop not accepted while starting
  EXPECT_EQ(seen.interrogate_answer, NO_ERROR);
  EXPECT_EQ(seen.interrogates, 1);
  EXPECT_EQ(seen.stops, 1);
  EXPECT_FALSE(seen.wrong_thread);
  EXPECT_EQ(seen.device_events, 1);  // the arrival reaches the handler as a device event
  EXPECT_EQ(seen.arrival_path, "\\\\?\\disk#9");

  auto reports = sim::service_status_reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].current_state, SERVICE_START_PENDING);
  // 321 is stop (1) + power event (64) + pre-shutdown (256), the mask of the second report.
  EXPECT_EQ(reports[1].controls_accepted, 321u);
  EXPECT_EQ(reports[2].current_state, SERVICE_STOPPED);
  auto lines = sim::journal("services").lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "status state 4 controls 321 exit 0 specific 0 checkpoint 0 wait 0"),
            lines.end());
  // The service is gone: no more controls, and its status handle is closed.
  EXPECT_FALSE(sim::send_service_control(SERVICE_CONTROL_INTERROGATE).has_value());
  // The report itself is valid, so the refusal is due to the closed handle.
  EXPECT_FALSE(SetServiceStatus(seen.status, &reports[0]));
  EXPECT_EQ(sim::open_handle_count(), handles);
}

// The child of the test below: signals blocked first, then a service whose stop is a SIGTERM.
[[noreturn]] void sigterm_child() {
  // Comes before any thread is started here, since new threads inherit the signal mask; a thread
  // with SIGTERM unblocked could take the signal and end the process.
  PrepareProcessControl();
  sim::TestMachine machine;
  install(u"JolvoServer");
  Seen seen;
  g_seen = &seen;
  seen.dispatcher_thread = std::this_thread::get_id();
  setenv(sim::kServiceEnvironment, "JolvoServer", 1);
  std::thread([] {
    // Once the service accepts a stop, the signal arrives as one.
    while (sim::service_status_reports().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The second report is the one that accepts a stop. Sent earlier, the signal would be taken
    // but its stop refused, and service_main would wait in vain.
    kill(getpid(), SIGTERM);
  }).detach();
  const ServiceTableEntry table[] = {{u"JolvoServer", service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) std::_Exit(2);
  // Each failing step has its own exit code, so the death test's output tells which one it was.
  if (seen.stops != 1 || seen.wrong_thread) std::_Exit(3);
  auto lines = sim::journal("services").lines();
  if (std::find(lines.begin(), lines.end(), "control 1") == lines.end()) std::_Exit(4);
  lines = sim::journal("console").lines();
  // The signal must show up in both journals: as 15 (SIGTERM) at the console and as control 1
  // (stop) at the service.
  if (std::find(lines.begin(), lines.end(), "signal 15") == lines.end()) std::_Exit(5);
  std::_Exit(0);
}

TEST(SimServiceManagerTest, SigtermStopsAProcessInServiceMode) {
  // The "threadsafe" style runs the child as a fresh start of the test program, so it does not
  // inherit a copy of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sigterm_child(), testing::ExitedWithCode(0), "");
}

}  // namespace

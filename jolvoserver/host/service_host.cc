/*
 * Carries start, stop, status and device events between the platform and the running server. As a
 * service, service_main registers service_control_handler and enters run_server; as a console
 * program, console_ctrl_handler and a hidden window's message loop take that handler's place.
 * Either kind of stop first asks the service, then lets one caller win g_stop_begun, records
 * SERVICE_STOP_PENDING and shuts the gRPC server down. Device events of both modes meet in
 * HandleDeviceEvent and reach g_service under g_host_mutex, while status reports have a mutex of
 * their own. The server object may be released only after clear_api_server has returned.
 */
#include "jolvoserver/host/service_host.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <grpcpp/server.h>

#include "jolvoserver/host/api_async.h"
#include "jolvoserver/host/api_server.h"
#include "jolvoserver/platform/driver_event.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/service/service.h"
#include "port/os/console.h"
#include "port/os/device.h"
#include "port/os/eventlog.h"
#include "port/os/text.h"

std::mutex g_host_mutex;
JolvoService* g_service = nullptr;
grpc::Server* g_server = nullptr;
JolvoAsyncAPIService* g_async_service = nullptr;
HostOptions g_host_options;
std::atomic<uint32_t> g_service_state{os::SERVICE_STOPPED};

os::ServiceStatusHandle g_status_handle = nullptr;
std::atomic<os::HWnd> g_device_window{nullptr};

namespace {

// Wait hints are in milliseconds, so this is two minutes; service_main also registers it as the
// preshutdown timeout.
constexpr uint32_t kStartStopWaitHint = 120000;
// One minute, renewed by preshutdown() about every second, so a report is far from running out
// when the next one comes.
constexpr uint32_t kPreshutdownWaitHint = 60000;
// Device events need no bit here: they are delivered because of the registrations made in
// register_device_notifications.
constexpr uint32_t kAcceptedControls =
    os::SERVICE_ACCEPT_STOP | os::SERVICE_ACCEPT_POWEREVENT | os::SERVICE_ACCEPT_PRESHUTDOWN;
constexpr uint32_t kEventIdServiceStartFailed = 0xC0020001;

// The status record and its check point: every report is made under this mutex, so that the
// order of the recorded states is the order of the reports.
std::mutex g_status_mutex;
// The service type and the specific exit code are filled once by service_main; report_locked
// rewrites the other fields at each report.
os::ServiceStatus g_service_status;
// Starts at 1 because 0 is what the settled states report. It is not reset, so each pending report
// carries a higher number than the one before.
uint32_t g_check_point = 1;
// Set once a stop request has been accepted; later ones only report.
std::atomic<bool> g_stop_begun{false};

// Shutdowns still working on g_server (and g_async_service) outside g_host_mutex; guarded by it.
int g_server_stoppers = 0;
// Signalled when the count above falls back to zero; clear_api_server waits on it.
std::condition_variable g_server_unused;

std::atomic<os::HDevNotify> g_disk_notification{nullptr};
std::atomic<os::HDevNotify> g_driver_event_notification{nullptr};
std::thread g_window_thread;

// The caller holds g_status_mutex. A start that reports pending twice sends check points 1 and 2,
// then RUNNING sends 0 with no wait hint.
void report_locked(uint32_t state, uint32_t exit_code, uint32_t wait_hint) {
  g_service_state = state;
  // The state is already recorded at this point, even with nobody to report to:
  // report_running_unless_stopping compares against it in console mode too.
  if (g_host_options.console_mode || !g_status_handle) return;
  g_service_status.current_state = state;
  g_service_status.win32_exit_code = exit_code;
  g_service_status.wait_hint = state == os::SERVICE_RUNNING ? 0 : wait_hint;
  switch (state) {
    case os::SERVICE_STOPPED:
      g_service_status.controls_accepted = 0;
      g_service_status.check_point = 0;
      break;
    case os::SERVICE_START_PENDING:
    case os::SERVICE_STOP_PENDING:
      // Controls are accepted while pending as well, so a stop can arrive during start-up.
      g_service_status.controls_accepted = kAcceptedControls;
      g_service_status.check_point = g_check_point++;
      break;
    case os::SERVICE_RUNNING:
      g_service_status.controls_accepted = kAcceptedControls;
      g_service_status.check_point = 0;
      break;
    default:
      g_service_status.controls_accepted = 0;
      g_service_status.check_point = g_check_point++;
  }
  if (!os::SetServiceStatus(g_status_handle, &g_service_status))
    jolvo_log()->error("SetServiceStatus failed: {}", os::GetLastError());
}

// The state as it stands, reported again (interrogation, and a stop while stopping).
void report_current_state() {
  std::lock_guard lock(g_status_mutex);
  // Read under the mutex, so that an older state is not repeated after a newer one was reported.
  // In a pending state the repeat still advances the check point.
  uint32_t state = g_service_state;
  report_locked(state, 0, state == os::SERVICE_RUNNING ? 0 : kPreshutdownWaitHint);
}

// Asks the service whether it may stop; an absent service always may, and so does one whose
// answer met a platform error: a stop that was asked for is not lost to it.
bool service_agrees_to_stop() {
  // Held through the whole question, so that the server main cannot clear g_service and release
  // the object while prepare_shutdown runs on it.
  std::lock_guard lock(g_host_mutex);
  try {
    return !g_service || g_service->prepare_shutdown();
  } catch (const std::exception& e) {
    jolvo_log()->error("The check before the stop failed: {}; the server stops", e.what());
    return true;
  }
}

// Serves both the stop control and the end of preshutdown(). A refusal by the service leaves
// g_stop_begun false, so a later stop asks again.
void stop_sequence() {
  if (g_stop_begun) {
    report_current_state();
    return;
  }
  if (!service_agrees_to_stop()) return;
  // Two stops can both pass the first check while the service is being asked; the exchange lets
  // exactly one go on, and the other only reports.
  if (g_stop_begun.exchange(true)) {
    report_current_state();
    return;
  }
  // Recorded before any shutdown work, so that a start-up still in progress can no longer report
  // RUNNING. The notifications go next, ahead of the server.
  report_service_status(os::SERVICE_STOP_PENDING, 0, kStartStopWaitHint);
  unregister_device_notifications();
  shutdown_grpc_server();
}

// Holds the stop back for about twenty seconds: one report, then twenty more a second apart, each
// with a new check point that shows the service manager progress. After that it takes the same
// path as a plain stop.
void preshutdown() {
  report_service_status(os::SERVICE_STOP_PENDING, 0, kPreshutdownWaitHint);
  for (int i = 0; i < 20; ++i) {
    sleep_ms(1000);
    report_service_status(os::SERVICE_STOP_PENDING, 0, kPreshutdownWaitHint);
  }
  stop_sequence();
}

// The interface path of an arrival or removal, read no further than the record's own size.
std::string interface_path(const os::DevBroadcastDeviceInterfaceW* record) {
  constexpr size_t name_offset = offsetof(os::DevBroadcastDeviceInterfaceW, dbcc_name);
  // Besides catching a record without a name, this keeps the unsigned subtraction below from
  // wrapping to a huge count. With 20 bytes after the offset, at most 10 units are read.
  if (record->dbcc_size <= name_offset) return {};
  size_t units = (record->dbcc_size - name_offset) / sizeof(char16_t);
  std::string path;
  for (size_t i = 0; i < units && record->dbcc_name[i]; ++i) path.push_back(static_cast<char>(record->dbcc_name[i]));
  return path;
}

void dispatch_interface_event(uintptr_t event_type, const std::string& path) {
  jolvo_log()->debug("HandleDeviceEvent: evType {} devpath {}", event_type, path);
  std::lock_guard lock(g_host_mutex);
  // Events that come before the service is set or after it is cleared are dropped.
  if (!g_service) return;
  if (event_type == os::DBT_DEVICEREMOVECOMPLETE) {
    g_service->handle_disk_removed(path);
  } else if (event_type == os::DBT_DEVICEARRIVAL) {
    std::string id;
    uint32_t type = 0;
    // The subsystem is announced before its disk, and only if the id could be read; the disk is
    // announced by its path either way.
    if (get_disk_id_by_path(path, id, type) == 0) g_service->handle_nvme_subsys_added(id);
    g_service->handle_disk_added(path);
  }
}

// Body of g_window_thread. A window's messages go to the thread that created it, so creation,
// message loop and destruction all stay here.
void device_event_window_thread(os::Handle driver, std::promise<void>* window_ready) {
  auto log = jolvo_log();
  os::WndClass window_class;
  window_class.window_proc = device_event_wnd_proc;
  window_class.class_name = u"ConsoleRegisterDeviceEvents";
  // A window class outlives its windows, so a second start in the same process finds it registered
  // and can use it.
  if (!os::RegisterClassW(&window_class) && os::GetLastError() != os::ERROR_CLASS_ALREADY_EXISTS)
    log->error("RegisterClass failed: {}", os::GetLastError());
  os::HWnd window = os::CreateWindowExW(0, window_class.class_name, u"", os::WS_THICKFRAME, int(os::CW_USEDEFAULT),
                                        int(os::CW_USEDEFAULT), int(os::CW_USEDEFAULT), int(os::CW_USEDEFAULT),
                                        nullptr, nullptr, nullptr, nullptr);
  if (!window) {
    // The server runs on without device events; nothing waits for this thread's messages.
    log->error("CreateWindowEx failed: {}; the server runs without device events", os::GetLastError());
    // The starter has to be released on this path too, or it would wait for ever.
    window_ready->set_value();
    return;
  }
  // Published before the promise is fulfilled, so that a stop right after the start finds the
  // window, and before the registration below, which uses it as the recipient.
  g_device_window = window;
  window_ready->set_value();
  register_device_notifications(driver);
  os::Msg msg;
  // GetMessageW gives 0 for the quit message and -1 for an error; either ends the loop.
  while (os::GetMessageW(&msg, window, 0, 0) > 0) {
    os::TranslateMessage(&msg);
    os::DispatchMessageW(&msg);
  }
  // The reverse of the set-up: the notifications aimed at the window end first, then the handle is
  // withdrawn so that no one posts to it, and then the window goes.
  unregister_device_notifications();
  g_device_window = nullptr;
  os::DestroyWindow(window);
  // Its WM_DESTROY queued a quit message for this thread: take it, so that no later thread of
  // the same id finds it.
  os::GetMessageW(&msg, nullptr, os::WM_QUIT, os::WM_QUIT);
}

}  // namespace

void report_service_status(uint32_t state, uint32_t exit_code, uint32_t wait_hint) {
  std::lock_guard lock(g_status_mutex);
  report_locked(state, exit_code, wait_hint);
}

bool report_running_unless_stopping() {
  std::lock_guard lock(g_status_mutex);
  uint32_t expected = os::SERVICE_START_PENDING;
  // Only START_PENDING turns into RUNNING; a STOP_PENDING recorded meanwhile stays. The mutex is
  // held from this exchange through the report, so a stop's report cannot slip in between and be
  // followed by RUNNING.
  if (!g_service_state.compare_exchange_strong(expected, os::SERVICE_RUNNING)) return false;
  report_locked(os::SERVICE_RUNNING, 0, 0);
  return true;
}

void service_main(uint32_t, char16_t**) {
  auto log = jolvo_log();
  os::ScHandle manager = os::OpenSCManagerW(u"", u"", os::SC_MANAGER_ALL_ACCESS);
  os::ScHandle service = manager ? os::OpenServiceW(manager, kServiceName, os::SERVICE_ALL_ACCESS) : nullptr;
  // Two minutes, against the twenty seconds or so that preshutdown() spends before the stop
  // proper. Failing to set it is logged, and the start goes on.
  os::ServicePreshutdownInfo info{kStartStopWaitHint};
  if (!service || !os::ChangeServiceConfig2W(service, os::SERVICE_CONFIG_PRESHUTDOWN_INFO, &info))
    log->error("ChangeServiceConfig2 failed, LastError={}", os::GetLastError());
  if (service) os::CloseServiceHandle(service);
  if (manager) os::CloseServiceHandle(manager);

  // Has to come before the first report, since report_locked sends nothing without the handle.
  g_status_handle = os::RegisterServiceCtrlHandlerExW(kServiceName, service_control_handler, nullptr);
  if (!g_status_handle) {
    log->error("RegisterServiceCtrlHandlerEx failed: {}", os::GetLastError());
    report_to_event_log("RegisterServiceCtrlHandlerEx");
    return;
  }
  {
    // The handler is registered by now, so an interrogation may already be reporting from another
    // thread; hence the mutex for the fixed fields too.
    std::lock_guard lock(g_status_mutex);
    g_service_status.service_type = os::SERVICE_WIN32_OWN_PROCESS;
    g_service_status.service_specific_exit_code = 0;
    report_locked(os::SERVICE_START_PENDING, 0, kStartStopWaitHint);
  }
  run_server();
}

// Stop and preshutdown do their work inside this call, so it returns for them only when the
// shutdown is through or the service has refused it.
uint32_t service_control_handler(uint32_t control, uint32_t event_type, void* event_data, void*) {
  jolvo_log()->debug("Service control: {}", control);
  switch (control) {
    case os::SERVICE_CONTROL_INTERROGATE:
      if (!g_host_options.console_mode) report_current_state();
      break;
    case os::SERVICE_CONTROL_DEVICEEVENT:
      HandleDeviceEvent(event_type, event_data);
      break;
    case os::SERVICE_CONTROL_POWEREVENT:
      HandlePowerEvent(event_type, event_data);
      break;
    case os::SERVICE_CONTROL_PRESHUTDOWN:
      preshutdown();
      break;
    case os::SERVICE_CONTROL_STOP:
      stop_sequence();
      break;
    default:
      break;
  }
  return os::NO_ERROR;
}

// Returning 1 marks the event as handled, which keeps the default Ctrl+C handling from ending the
// process under a running server. After a refusal the next Ctrl+C asks the service again. Device
// notifications are left to the window thread, which ends them when its loop does.
int console_ctrl_handler(uint32_t control_type) {
  if (control_type != os::CTRL_C_EVENT) return 1;
  if (g_stop_begun) return 1;
  if (!service_agrees_to_stop()) {
    jolvo_log()->warn("prepare shutdown failed");
    return 1;
  }
  if (g_stop_begun.exchange(true)) return 1;
  // Recorded (console mode reports nothing) so that a stop during start-up is not lost: the
  // server main then skips its wait.
  report_service_status(os::SERVICE_STOP_PENDING, 0, kStartStopWaitHint);
  shutdown_grpc_server();
  return 1;
}

int service_console_ctrl_handler(uint32_t control_type) {
  jolvo_log()->warn("Console event {} ignored: a service has no console", control_type);
  return 1;
}

// Makes two registrations, one for disk interfaces and one for the driver's own events. In service
// mode they go to the control handler, otherwise to the hidden window, which must exist by then.
bool register_device_notifications(os::Handle driver) {
  auto log = jolvo_log();
  bool service_mode = !g_host_options.console_mode && g_status_handle;
  os::Handle recipient = service_mode ? g_status_handle : g_device_window.load();
  uint32_t flags = service_mode ? os::DEVICE_NOTIFY_SERVICE_HANDLE : os::DEVICE_NOTIFY_WINDOW_HANDLE;

  os::DevBroadcastDeviceInterfaceW disks{};
  disks.dbcc_size = os::kDevBroadcastDeviceInterfaceWSize;
  disks.dbcc_devicetype = os::DBT_DEVTYP_DEVICEINTERFACE;
  disks.dbcc_classguid = os::GUID_DEVINTERFACE_DISK;
  os::HDevNotify disk_notification = os::RegisterDeviceNotificationW(recipient, &disks, flags);
  if (!disk_notification) {
    uint32_t error = os::GetLastError();
    log->error("Failed register disk device interface notify: {}", error);
    os::SetLastError(error);  // the caller reports it too
    return false;
  }
  // Stored at once, so that unregister_device_notifications can release it even if the second
  // registration fails.
  g_disk_notification = disk_notification;

  // Tied to the open driver handle rather than to a device class. Its events arrive as
  // DBT_CUSTOMEVENT records, which dispatch_device_event checks for this same GUID.
  os::DevBroadcastHandle events{};
  events.dbch_size = sizeof events;
  events.dbch_devicetype = os::DBT_DEVTYP_HANDLE;
  events.dbch_handle = driver;
  events.dbch_eventguid = os::GUID_JOLVO_DRIVER_EVENT;
  events.dbch_nameoffset = -1;
  os::HDevNotify driver_notification = os::RegisterDeviceNotificationW(recipient, &events, flags);
  if (!driver_notification) {
    uint32_t error = os::GetLastError();
    log->error("Failed register device interface notify: {}", error);
    os::SetLastError(error);  // the caller reports it too
    return false;
  }
  g_driver_event_notification = driver_notification;
  return true;
}

// Each exchange hands a registration to one caller only, so the stop path and the window thread
// may both call this; whoever comes second finds null and does nothing.
void unregister_device_notifications() {
  if (os::HDevNotify n = g_driver_event_notification.exchange(nullptr)) os::UnregisterDeviceNotification(n);
  if (os::HDevNotify n = g_disk_notification.exchange(nullptr)) os::UnregisterDeviceNotification(n);
}

void start_device_event_window_thread(os::Handle driver) {
  // The thread gets a pointer to this local promise, so the function may not return before the
  // thread has fulfilled it.
  std::promise<void> window_ready;
  std::future<void> ready = window_ready.get_future();
  g_window_thread = std::thread(device_event_window_thread, driver, &window_ready);
  // The quit message of the stop needs the window; a stop during start-up must find it.
  ready.wait();
}

void stop_device_event_window_thread() {
  // Nothing to do if the thread was not started or was already joined. If it gave up for lack of a
  // window, no message is posted and the join returns at once.
  if (!g_window_thread.joinable()) return;
  if (os::HWnd window = g_device_window) os::PostMessageW(window, os::WM_QUIT, 0, 0);
  g_window_thread.join();
}

intptr_t device_event_wnd_proc(os::HWnd window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  switch (message) {
    case os::WM_DESTROY:
      os::PostQuitMessage(0);
      return 0;
    case os::WM_POWERBROADCAST:
      HandlePowerEvent(wparam, reinterpret_cast<const void*>(lparam));
      return 0;
    case os::WM_DEVICECHANGE:
      // Other device changes may come without a record behind lparam, so only these three are
      // passed on.
      if (wparam == os::DBT_DEVICEARRIVAL || wparam == os::DBT_DEVICEREMOVECOMPLETE || wparam == os::DBT_CUSTOMEVENT)
        HandleDeviceEvent(wparam, reinterpret_cast<const void*>(lparam));
      return 0;
    default:
      return os::DefWindowProcW(window, message, wparam, lparam);
  }
}

namespace {

// The common header is read first because its device type decides which record layout the data may
// be cast to. Decoding and path extraction happen before g_host_mutex is taken, which keeps the
// time under it short.
void dispatch_device_event(uintptr_t event_type, const void* event_data) {
  if (!event_data) return;
  const auto* header = static_cast<const os::DevBroadcastHdr*>(event_data);
  if (header->dbch_devicetype == os::DBT_DEVTYP_HANDLE) {
    const auto* record = static_cast<const os::DevBroadcastHandle*>(event_data);
    if (event_type != os::DBT_CUSTOMEVENT || !(record->dbch_eventguid == os::GUID_JOLVO_DRIVER_EVENT)) return;
    std::optional<DriverEvent> event = decode_driver_event(record);
    if (!event) return;
    std::lock_guard lock(g_host_mutex);
    if (g_service) g_service->handle_driver_event(event->code, event->nqn);
  } else if (header->dbch_devicetype == os::DBT_DEVTYP_DEVICEINTERFACE) {
    dispatch_interface_event(event_type,
                             interface_path(static_cast<const os::DevBroadcastDeviceInterfaceW*>(event_data)));
  }
}

}  // namespace

void HandleDeviceEvent(uintptr_t event_type, const void* event_data) {
  // The event thread serves every later event: a platform error ends this one only, and what it
  // was about stays as it is until its next event or the next start.
  try {
    dispatch_device_event(event_type, event_data);
  } catch (const std::exception& e) {
    jolvo_log()->error("A device event failed: {}; the drives stay as they are until the next event or start",
                       e.what());
  }
}

// Power changes do not alter the server's state: suspend and resume are logged, and other events
// are ignored.
void HandlePowerEvent(uintptr_t event_type, const void*) {
  if (event_type == os::PBT_APMSUSPEND) jolvo_log()->debug("HandlePowerEvent PBT_APMSUSPEND");
  else if (event_type == os::PBT_APMRESUMESUSPEND) jolvo_log()->debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
}

void shutdown_grpc_server() {
  std::unique_lock lock(g_host_mutex);
  grpc::Server* server = g_server;
  // Null before the server main has set the pointer and after clear_api_server; there is nothing
  // to shut down then.
  if (!server) return;
  JolvoAsyncAPIService* async_service = g_async_service;
  // Counted before the mutex is released: until the matching decrement clear_api_server blocks, so
  // the two copied pointers stay valid while the mutex is free.
  ++g_server_stoppers;
  // The wait for running calls takes up to its deadline; device events must not queue behind it.
  lock.unlock();
  stop_api_server(*server, async_service);
  lock.lock();
  // Shutdowns may overlap: with two at work the count goes from 2 to 1 to 0, and only the last one
  // wakes the waiter.
  if (--g_server_stoppers == 0) g_server_unused.notify_all();
}

void clear_api_server() {
  std::unique_lock lock(g_host_mutex);
  // Cleared before the wait, so that later shutdowns turn back and the count can only fall. The
  // wait gives up the mutex, which the running shutdowns need for their decrement.
  g_server = nullptr;
  g_server_unused.wait(lock, [] { return g_server_stoppers == 0; });
}

void report_to_event_log(const char* call_name) {
  // Read before anything else, since the calls below may overwrite the thread's last error.
  uint32_t error = os::GetLastError();
  os::Handle source = os::RegisterEventSourceW(u"", kServiceName);
  if (!source) return;
  char text[80];
  std::snprintf(text, sizeof text, "%s failed with %d", call_name, static_cast<int>(error));
  os::ReportEventW(source, os::EVENTLOG_ERROR_TYPE, 0, kEventIdServiceStartFailed, nullptr,
                   {std::u16string(kServiceName), os::utf8_to_utf16(text)}, nullptr, 0);
  os::DeregisterEventSource(source);
}

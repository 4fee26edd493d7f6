// How the server process is tied to the platform: as the service JolvoServer (control handler,
// status reports) or as a console program ("debug": the Ctrl+C handler and a hidden window), and
// how device notifications of either mode reach the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "port/os/notifications.h"
#include "port/os/service.h"
#include "port/os/window.h"

namespace grpc {
class Server;
}
class JolvoAsyncAPIService;
class JolvoService;

inline constexpr const char16_t* kServiceName = u"JolvoServer";

// Process-wide state shared by the entry, the server main and the control paths. g_service and
// g_server are read by the control handlers and the device-event dispatch only under
// g_host_mutex, and the server main clears them under it before it releases the objects; a
// shutdown that works on the server outside the mutex is waited for by clear_api_server.
extern std::mutex g_host_mutex;
extern JolvoService* g_service;
extern grpc::Server* g_server;
// Its streams are ended before the gRPC server shuts down.
extern JolvoAsyncAPIService* g_async_service;
extern std::atomic<uint32_t> g_service_state;

// The command line's choices: filled by the entry before the server main or the control handlers
// run, and only read after that.
struct HostOptions {
  // TCP port of the management API on the loopback address ("-p").
  int listen_port = 50056;
  // Started with "debug": a console program, not a service.
  bool console_mode = false;
};
extern HostOptions g_host_options;

extern os::ServiceStatusHandle g_status_handle;
extern std::atomic<os::HWnd> g_device_window;

// The server main (the entry's file). 0 after an orderly stop; a failed start gives kErrNoDevice
// (no kernel interface), kErrBadFile (no configuration store), kErrInvalid (device notifications
// not registered, service mode) or kErrAddrInUse (the gRPC server did not start on the port). A
// stop that finds the GPU asserted does not return: the process ends with exit code 1, as the
// service's threads cannot be stopped.
int run_server();

void service_main(uint32_t argc, char16_t** argv);
uint32_t service_control_handler(uint32_t control, uint32_t event_type, void* event_data, void* context);
int console_ctrl_handler(uint32_t control_type);
// Service mode: a service has no console, so console events are logged and dropped (the service
// manager's stop comes as a control).
int service_console_ctrl_handler(uint32_t control_type);

// Records the state and, in service mode, reports it.
void report_service_status(uint32_t state, uint32_t exit_code, uint32_t wait_hint);
// Start-up is over: RUNNING is recorded and reported unless a stop has begun meanwhile; false
// when one has (the server main then skips its wait).
bool report_running_unless_stopping();

bool register_device_notifications(os::Handle driver);
void unregister_device_notifications();

// The console mode's window thread: the hidden window, its notifications and its message loop.
void start_device_event_window_thread(os::Handle driver);
// Ends the message loop and waits for the thread.
void stop_device_event_window_thread();

intptr_t device_event_wnd_proc(os::HWnd window, uint32_t message, uintptr_t wparam, intptr_t lparam);
void HandleDeviceEvent(uintptr_t event_type, const void* event_data);
void HandlePowerEvent(uintptr_t event_type, const void* event_data);

// Ends the open resource-change streams, then shuts the server down; running calls get a few
// seconds before the library cancels them.
void shutdown_grpc_server();
// Clears g_server and waits until no shutdown still works on it; the server may then go.
void clear_api_server();
void report_to_event_log(const char* call_name);

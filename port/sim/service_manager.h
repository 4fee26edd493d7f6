// The service control manager of the simulated machine. Installed services live in machine.json
// "services": {"<name>": {"display_name", "binary_path", "service_type", "start_type",
// "error_control", "start_name", "preshutdown_timeout"}}. A process runs as a service when it was
// started with $JOLVO_SIM_SERVICE naming an installed service: then its control dispatcher
// connects, and a SIGTERM reaches the service's handler as a stop. Every call and status report
// is journalled ("services").
// Failures: sim::faults() with fn "OpenSCManagerW", "CreateServiceW", "OpenServiceW",
// "DeleteService", "ChangeServiceConfig2W", "StartServiceCtrlDispatcherW",
// "RegisterServiceCtrlHandlerExW", "SetServiceStatus" (path: the service's name where it has one).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "port/os/service.h"

namespace sim {

inline constexpr const char* kServiceEnvironment = "JOLVO_SIM_SERVICE";

// Hands a control to the running dispatcher, as the service manager does, and waits for the
// handler's answer. Empty when no service of this process is connected. A control that the last
// status report does not accept (stop, power event, pre-shutdown) is refused with
// ERROR_INVALID_SERVICE_CONTROL without reaching the handler.
std::optional<uint32_t> send_service_control(uint32_t control, uint32_t event_type = 0, void* event_data = nullptr);

// The same without waiting for the answer (a control that carries no record); false when no
// service of this process is connected or the control is not accepted now.
bool post_service_control(uint32_t control, uint32_t event_type = 0);

// The status reports of this process, oldest first.
std::vector<os::ServiceStatus> service_status_reports();
void clear_service_status_reports();

class Module;
// The module "services" of jolvo-sim's live verbs (listed in make_modules()).
std::unique_ptr<Module> make_services_module();

}  // namespace sim

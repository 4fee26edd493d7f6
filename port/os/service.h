// The service control manager: installing and removing a service, and the life of a service
// process (the control dispatcher, the control handler and status reports). Our own declarations,
// shaped like the platform's.
#pragma once

#include <cstdint>
#include <string_view>

#include "port/os/types.h"

namespace os {

using ScHandle = void*;
using ServiceStatusHandle = void*;

enum : uint32_t {
  SC_MANAGER_ALL_ACCESS = 0xF003F,
  SERVICE_ALL_ACCESS = 0xF01FF,
  DELETE = 0x10000,

  SERVICE_WIN32_OWN_PROCESS = 0x10,
  SERVICE_DEMAND_START = 3,
  SERVICE_ERROR_NORMAL = 1,

  // Service states.
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,

  // Accepted controls.
  SERVICE_ACCEPT_STOP = 0x1,
  SERVICE_ACCEPT_POWEREVENT = 0x40,
  SERVICE_ACCEPT_PRESHUTDOWN = 0x100,

  // Controls (SERVICE_CONTROL_DEVICEEVENT is in notifications.h).
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_POWEREVENT = 13,
  SERVICE_CONTROL_PRESHUTDOWN = 15,

  SERVICE_CONFIG_PRESHUTDOWN_INFO = 7,

  NO_ERROR = 0,
  ERROR_SERVICE_SPECIFIC_ERROR = 1066,
  ERROR_INVALID_SERVICE_CONTROL = 1052,
  ERROR_SERVICE_DOES_NOT_EXIST = 1060,
  ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063,
  ERROR_SERVICE_ALREADY_RUNNING = 1056,
  ERROR_SERVICE_EXISTS = 1073,
  ERROR_INVALID_SERVICE_ACCOUNT = 1057,
};

struct ServiceStatus {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

struct ServicePreshutdownInfo {
  uint32_t preshutdown_timeout;  // milliseconds
};

using ServiceMainFunction = void (*)(uint32_t argc, char16_t** argv);
// The table ends with an entry whose name is null.
struct ServiceTableEntry {
  const char16_t* service_name;
  ServiceMainFunction service_proc;
};
// Answers NO_ERROR, or an error for a control it does not take.
using HandlerFunctionEx = uint32_t (*)(uint32_t control, uint32_t event_type, void* event_data, void* context);

// Handles are closed with CloseServiceHandle. Null on failure (last error).
ScHandle OpenSCManagerW(std::u16string_view machine_name, std::u16string_view database_name, uint32_t access);
// Empty texts stand for the platform's null arguments; an empty start name is the local system
// account. ERROR_SERVICE_EXISTS when a service of that name is installed.
ScHandle CreateServiceW(ScHandle manager, std::u16string_view service_name, std::u16string_view display_name,
                        uint32_t access, uint32_t service_type, uint32_t start_type, uint32_t error_control,
                        std::u16string_view binary_path_name, std::u16string_view load_order_group,
                        uint32_t* tag_id, std::u16string_view dependencies, std::u16string_view service_start_name,
                        std::u16string_view password);
// ERROR_SERVICE_DOES_NOT_EXIST for an unknown name.
ScHandle OpenServiceW(ScHandle manager, std::u16string_view service_name, uint32_t access);
bool DeleteService(ScHandle service);
bool ChangeServiceConfig2W(ScHandle service, uint32_t info_level, const void* info);
bool CloseServiceHandle(ScHandle handle);

// Connects the process to the service manager and runs the table's service main on a thread of its
// own; the controls for the service's handler are then delivered on the calling thread, one after
// the other. Returns when the service has reported SERVICE_STOPPED and its main has returned.
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started as that service.
bool StartServiceCtrlDispatcherW(const ServiceTableEntry* table);
ServiceStatusHandle RegisterServiceCtrlHandlerExW(std::u16string_view service_name, HandlerFunctionEx handler,
                                                  void* context);
bool SetServiceStatus(ServiceStatusHandle status_handle, const ServiceStatus* status);

}  // namespace os

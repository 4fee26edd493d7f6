/*
 * Moves an NVMe controller to the product's driver or back to the inbox one by installing an entry
 * from the device's compatible-driver list. bind_nqn, unbind_nqn and unbind_device go through
 * switch_around, which holds bind_lock and runs commands before and after switch_disk_driver. That
 * function owns the device set and passes it to switch_steps, which compares the current driver
 * with the wanted one and calls install_wanted if they differ. unbind_unconfigured_drives calls
 * switch_disk_driver directly, without the commands.
 */
#include "jolvoserver/platform/driver_binding.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/os_exec.h"
#include "jolvoserver/platform/task_group.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/text_compare.h"
#include "port/os/device.h"
#include "port/os/device_install.h"
#include "jolvoserver/platform/errors.h"

namespace {

// Serves twice: to recognise the current driver and to pick the entry to install. Apart from case,
// it must equal the driver's own description.
constexpr const char* kJolvoController = "Jolvo NVMe Controller";
constexpr const char* kInboxInf = "C:\\Windows\\INF\\stornvme.inf";

// room counts UTF-16 units, not bytes. It keeps a fixed array without a terminator from being read
// past its end.
std::string narrow(const char16_t* w, size_t room) {
  size_t n = 0;
  while (n < room && w[n]) ++n;
  return wstring_to_string(std::u16string_view(w, n));
}

// The body of a switch once the device is known; the compatible-driver list is released here.
int install_wanted(os::HDevInfo set, os::SpDevInfoData* device, bool bind) {
  auto log = jolvo_log();
  if (!os::SetupDiBuildDriverInfoList(set, device, os::SPDIT_COMPATDRIVER)) {
    log->error("SetupDiBuildDriverInfoList failed: {}", os::GetLastError());
    return kErrInvalid;
  }
  int result = 0;
  for (uint32_t index = 0;; ++index) {
    os::SpDrvInfoDataW driver;
    if (!os::SetupDiEnumDriverInfoW(set, device, os::SPDIT_COMPATDRIVER, index, &driver)) break;
    uint32_t required = 0;
    os::SetupDiGetDriverInfoDetailW(set, device, &driver, nullptr, 0, &required);
    os::SpDrvInfoDetailDataW detail;
    if (!os::SetupDiGetDriverInfoDetailW(set, device, &driver, &detail, sizeof detail, &required)) {
      log->error("SetupDiGetDriverInfoDetail failed: {}", os::GetLastError());
      result = kErrInvalid;
      // Leaves the loop instead of returning, so that the driver list is still released below.
      break;
    }
    std::string description = narrow(driver.Description, 256);
    std::string inf = narrow(detail.InfFileName, 260);
    log->debug("Compat Driver: {}", description);
    // Binding picks by description, unbinding by INF path, which is why the detail record is
    // fetched for each entry.
    bool wanted = bind ? iequal(description, kJolvoController) : iequal(inf, kInboxInf);
    if (!wanted) continue;
    log->debug("Set driver to {}", description);
    bool reboot = false;
    bool installed;
    try {
      installed = os::DiInstallDevice(nullptr, set, device, &driver, 0, &reboot);
    } catch (...) {
      // A platform error passes to the caller; the list goes first.
      os::SetupDiDestroyDriverInfoList(set, device, os::SPDIT_COMPATDRIVER);
      throw;
    }
    if (installed) {
      // A pending reboot is only logged; the switch still counts as done.
      if (reboot) log->info("Please reboot to finish!!!\n");
    } else {
      log->error("DiInstallDevice failed: {}", os::GetLastError());
      result = kErrInvalid;
    }
    // The first wanted entry is the only one tried, whether or not its installation worked.
    break;
  }
  os::SetupDiDestroyDriverInfoList(set, device, os::SPDIT_COMPATDRIVER);
  return result;
}

int switch_steps(os::HDevInfo set, const std::u16string& path, bool bind) {
  auto log = jolvo_log();
  os::SpDeviceInterfaceData iface;
  if (!os::SetupDiOpenDeviceInterfaceW(set, path, 0, &iface)) {
    log->error("SetupDiOpenDeviceInterface failed: {}", os::GetLastError());
    return kErrNotFound;
  }
  os::SpDevInfoData device;
  uint32_t required = 0;
  // Made for the sake of device, not the path: without a buffer the call is expected to fail with
  // ERROR_INSUFFICIENT_BUFFER, yet it fills in the device. Another error ends the switch.
  if (!os::SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, &device) &&
      os::GetLastError() != os::ERROR_INSUFFICIENT_BUFFER) {
    log->error("SetupDiGetDeviceInterfaceDetail failed: {}", os::GetLastError());
    return kErrInvalid;
  }
  // Only the interface entry goes; the device itself stays in the set for the steps below.
  os::SetupDiDeleteDeviceInterfaceData(set, &iface);
  std::vector<uint8_t> buffer(8192, 0);
  uint32_t type = 0;
  if (!os::SetupDiGetDevicePropertyW(set, &device, &os::DEVPKEY_Device_DriverDesc, &type, buffer.data(), 8192, nullptr,
                                     0) ||
      type != os::DEVPROP_TYPE_STRING) {
    log->error("SetupDiGetDeviceProperty failed: {}", os::GetLastError());
    return kErrInvalid;
  }
  // The 8192 bytes hold 4096 UTF-16 units.
  std::string current = narrow(reinterpret_cast<const char16_t*>(buffer.data()), 4096);
  // A description other than the product's counts as unbound. "Standard NVM Express Controller"
  // gives false, so an unbind returns 0 at once while a bind goes on to the installation.
  bool bound = iequal(current, kJolvoController);
  log->debug("Current driver '{}'; jolvo_binded={}, {}", current, bound, bind ? "bind to jolvo" : "unbind from jolvo");
  if (bound == bind) {
    log->debug("Driver already binded");
    return 0;
  }
  return install_wanted(set, &device, bind);
}

// The redirections are the interpreter's: started directly, the programs would take them as
// arguments and do nothing.
void run_quietly(const char* command) {
  // Output and result are both dropped: a command that fails, such as taskkill finding no such
  // process, does not hold up the switch.
  std::string out;
  os_exec_shell(command, out);
}

// The commands around a switch, all under the lock so no other bind interleaves.
int switch_around(const std::string& nqn, const std::string& path, bool bind) {
  int rc;
  {
    std::lock_guard lock(bind_lock());
    run_quietly("diskperf.exe -N >nul 2>&1");
    run_quietly("taskkill /F /IM taskmgr* >nul 2>&1");
    run_quietly("taskkill /F /IM wmiapsrv* >nul 2>&1");
    // The result is kept, not returned at once, so that diskperf -Y also follows a switch that
    // reports an error.
    rc = switch_disk_driver(string_to_wstring(path), bind);
    run_quietly("diskperf.exe -Y >nul 2>&1");
  }
  auto log = jolvo_log();
  if (rc < 0) {
    if (bind) log->error("bind {} failed", nqn);
    else log->error("unbind {} failed", nqn);
  } else {
    if (bind) log->debug("bind {} done", nqn);
    else log->debug("unbind {} done", nqn);
  }
  return rc;
}

}  // namespace

// Recursive, so a thread that already holds it can still call the bind functions. As a local
// static it is constructed on first use.
std::recursive_mutex& bind_lock() {
  static std::recursive_mutex lock;
  return lock;
}

int switch_disk_driver(std::u16string path, bool bind) {
  auto log = jolvo_log();
  os::HDevInfo set = os::SetupDiCreateDeviceInfoList(nullptr);
  if (set == os::INVALID_HANDLE_VALUE) {
    log->error("SetupDiCreateDeviceInfoList failed: {}", os::GetLastError());
    return kErrNotFound;
  }
  auto done = [&] {
    os::SetupDiDestroyDeviceInfoList(set);
    // Even a failed switch may have moved the controller part way.
    nvme_inventory_controller_changed(wstring_to_string(path));
  };
  int rc;
  // The set must outlive switch_steps, whose device data belong to it, so done runs only after the
  // steps have returned or thrown.
  try {
    rc = switch_steps(set, path, bind);
  } catch (...) {
    done();
    throw;
  }
  done();
  if (rc == 0) log->debug("Setting driver done");
  else log->debug("Setting driver failed");
  return rc;
}

// Looks first among controllers not on the product's driver, and only if that fails among the
// bound ones, where a hit means there is nothing to do and no command runs. If both fail, the
// first lookup's code is returned.
int bind_nqn(const std::string& nqn) {
  auto log = jolvo_log();
  log->debug("bind {}", nqn);
  std::string path;
  int rc = get_devpath_by_nqn(nqn, path, false);
  if (rc == 0) return switch_around(nqn, path, true);
  std::string bound;
  if (get_devpath_by_nqn(nqn, bound, true) == 0) {
    log->debug("nqn {} binded to jolvo", nqn);
    return 0;
  }
  log->error("Failed to get devpath of nqn {}", nqn);
  return rc;
}

// Unlike in bind_nqn, a controller already in the wanted state is an error here, because only
// bound ones are searched.
int unbind_nqn(const std::string& nqn) {
  auto log = jolvo_log();
  log->debug("unbind {}", nqn);
  std::string path;
  if (int rc = get_devpath_by_nqn(nqn, path, true); rc < 0) {
    log->error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  return switch_around(nqn, path, false);
}

// For callers that already know the path; nqn only appears in the log lines.
int unbind_device(const std::string& nqn, const std::string& path) {
  jolvo_log()->debug("unbind {}", nqn);
  return switch_around(nqn, path, false);
}

int unbind_unconfigured_drives(const std::vector<std::string>& configured) {
  std::set<std::string> wanted;
  // Configured names may carry trailing spaces, which would keep them from equalling the
  // controller's NQN. With an empty list, each bound controller that can be identified is given
  // back.
  for (const auto& n : configured) wanted.insert(trim_trailing_spaces(n));
  std::set<std::string> listed;
  // A platform error is the start's line, not its end: what is not given back now stays bound
  // until the next start.
  const int rc = platform_error_as_result("Failed to list the controllers of the product's driver; none is given "
                                          "back to the inbox driver",
                                          [&] { return jolvo_os_nvme_list(listed, true); });
  if (rc < 0) return rc;
  for (const auto& path : listed) {
    // The switch's result is not checked: it has logged its failure, and the start goes on.
    platform_error_as_result(
        "Failed to give " + path + " back to the inbox driver; it stays bound until the next start", [&] {
          // Only a controller that says who it is, and is not configured, goes back: one that cannot
          // be identified now may still carry a configured drive.
          std::string nqn, model, serial, firmware, transport;
          uint64_t size = 0;
          if (jolvo_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport) < 0) {
            jolvo_log()->debug("jolvo_os_nvme_get_info failed: {}", path);
            return 0;
          }
          if (wanted.count(nqn)) return 0;
          return switch_disk_driver(string_to_wstring(path), false);
        });
  }
  return 0;
}

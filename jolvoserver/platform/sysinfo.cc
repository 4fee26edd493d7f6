/*
 * Answers questions about the host: vendor, model and firmware strings through WMI, the hardware
 * GPU scheduling setting in the registry and the processor's brand text through cpuid. get_sysinfo
 * turns a key into a WMI class and property and passes them to wmi_query_property, which starts
 * COM, connects through wmi_connect, reads the value and takes it all down again in reverse order.
 * The WMI functions return 0 or -1 and log the cause, while the scheduling function reports
 * through its flag.
 */
#include "jolvoserver/platform/sysinfo.h"

#include <cstring>

#include "jolvoserver/platform/log.h"
#include "port/os/cpu.h"
#include "port/os/registry.h"
#include "port/os/text.h"
#include "port/os/wmi.h"

namespace {

constexpr const char* kGraphicsDriversKey = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
constexpr const char* kHwSchMode = "HwSchMode";

// Ties a caller's key to the WMI class and property that answer it. The property is UTF-16 because
// it goes to WMI unconverted.
struct SysinfoSource {
  const char* key;
  const char* cls;
  const char16_t* property;
};

constexpr SysinfoSource kSources[] = {
    {"sys_vendor", "Win32_ComputerSystem", u"Manufacturer"},
    {"product_name", "Win32_ComputerSystem", u"Model"},
    {"product_version", "Win32_ComputerSystemProduct", u"Version"},
    {"bios_version", "Win32_BIOS", u"SMBIOSBIOSVersion"},
};

}  // namespace

// Needs COM to be running on the calling thread. The outputs are set only when every step has
// worked, and the caller then has to release both; on failure they are untouched and whatever was
// made so far is released here.
int wmi_connect(os::Handle& locator, os::Handle& services, const std::u16string& name_space) {
  auto log = jolvo_log();
  os::Handle loc = nullptr;
  os::HRESULT hr = os::CoCreateWbemLocator(os::CLSCTX_INPROC_SERVER, &loc);
  if (os::FAILED(hr)) {
    log->error("Failed to create IWbemLocator object. Error code = 0x{0:x}", static_cast<uint32_t>(hr));
    return -1;
  }
  os::Handle svc = nullptr;
  hr = os::WbemConnectServer(loc, name_space, &svc);
  if (os::FAILED(hr)) {
    log->error("Could not connect. Error code = 0x{0:x}", static_cast<uint32_t>(hr));
    os::WbemRelease(loc);
    return -1;
  }
  // WMI providers act on behalf of the caller, so the connection must allow impersonation before
  // queries are sent over it.
  hr = os::CoSetProxyBlanket(svc, os::RPC_C_AUTHN_WINNT, os::RPC_C_AUTHZ_NONE, os::RPC_C_AUTHN_LEVEL_CALL,
                             os::RPC_C_IMP_LEVEL_IMPERSONATE, os::EOAC_NONE);
  if (os::FAILED(hr)) {
    log->error("Could not set proxy blanket. Error code = 0x{0:x}", static_cast<uint32_t>(hr));
    os::WbemRelease(svc);
    os::WbemRelease(loc);
    return -1;
  }
  locator = loc;
  services = svc;
  return 0;
}

int wmi_query_property(const std::u16string& name_space, const std::u16string& property, const std::string& cls,
                       std::string& out) {
  auto log = jolvo_log();
  // A thread that already runs COM in this mode gets a success code and still owes a matching
  // CoUninitialize, so the returns below make that call. A thread in a single-threaded apartment
  // fails here and owes none.
  os::HRESULT hr = os::CoInitializeEx(os::COINIT_MULTITHREADED);
  if (os::FAILED(hr)) {
    log->error("Failed to initialize COM library. Error code = 0x{0:x}", static_cast<uint32_t>(hr));
    return -1;
  }
  // Process security can be set once only; every query after the first is told it is too late,
  // which leaves the security of the first in force.
  hr = os::CoInitializeSecurity(os::RPC_C_AUTHN_LEVEL_DEFAULT, os::RPC_C_IMP_LEVEL_IMPERSONATE, os::EOAC_NONE);
  if (os::FAILED(hr) && hr != os::RPC_E_TOO_LATE) {
    log->error("Failed to initialize security. Error code = 0x{0:x}", static_cast<uint32_t>(hr));
    os::CoUninitialize();
    return -1;
  }
  os::Handle locator = nullptr, services = nullptr;
  if (wmi_connect(locator, services, name_space) != 0) {
    os::CoUninitialize();
    return -1;
  }
  os::Handle enumerator = nullptr;
  // With these flags the call comes back before the results are ready, so a query can still fail
  // later, in WbemNext. The class name goes into the query text as it stands.
  hr = os::WbemExecQuery(services, u"WQL", os::utf8_to_utf16("SELECT * FROM " + cls),
                         os::WBEM_FLAG_FORWARD_ONLY | os::WBEM_FLAG_RETURN_IMMEDIATELY, &enumerator);
  if (os::FAILED(hr)) {
    log->error("Query for operating system name failed.. Error code = 0x{0:x}", static_cast<uint32_t>(hr));
    os::WbemRelease(services);
    os::WbemRelease(locator);
    os::CoUninitialize();
    return -1;
  }
  for (;;) {
    os::Handle object = nullptr;
    uint32_t returned = 0;
    hr = os::WbemNext(enumerator, os::WBEM_INFINITE, &object, &returned);
    // The end of the results and an error both show up as zero objects. If there was none from the
    // start, `out` keeps the caller's value and the function still returns 0.
    if (returned == 0) break;
    os::Variant value;
    hr = os::WbemGet(object, property, &value);
    // A property that is missing or not a string gives an empty result. With several objects, the
    // last one decides.
    out = (!os::FAILED(hr) && value.vt == os::VT_BSTR) ? os::utf16_to_utf8(value.bstr) : std::string();
    os::WbemRelease(object);
  }
  os::WbemRelease(enumerator);
  os::WbemRelease(services);
  os::WbemRelease(locator);
  os::CoUninitialize();
  return 0;
}

int get_sysinfo(std::string& out, const std::string& key) {
  // A key that is not in the table is taken as a property of this class, so "Domain" would be
  // looked up under that very name.
  const char* cls = "Win32_ComputerSystem";
  std::u16string property = os::utf8_to_utf16(key);
  for (const auto& s : kSources) {
    if (key == s.key) {
      cls = s.cls;
      property = s.property;
      break;
    }
  }
  if (wmi_query_property(u"ROOT\\CIMV2", property, cls, out) != 0) {
    jolvo_log()->error("Failed to get sysinfo {} error: {}", key, os::GetLastError());
    return -1;
  }
  return 0;
}

void enable_hw_gpu_scheduling(bool& reboot_needed) {
  auto log = jolvo_log();
  reboot_needed = false;
  uint32_t value = 0;
  uint32_t size = sizeof value;
  os::LSTATUS rc = os::RegGetValueA(os::HKEY_LOCAL_MACHINE, kGraphicsDriversKey, kHwSchMode, os::RRF_RT_REG_DWORD,
                                    nullptr, &value, &size);
  // A value that does not exist yet also lands here; it counts as 0 and is therefore written
  // below.
  if (rc != 0) {
    log->debug("Failed to read reg HwSchMode. rc={}", rc);
    value = 0;
  }
  // Already on: returning with the flag still false avoids asking for a needless restart.
  if (value == 2) return;
  os::HKey key = nullptr;
  // Opens the key or creates it, and asks for no more than the right to set values.
  rc = os::RegCreateKeyExA(os::HKEY_LOCAL_MACHINE, kGraphicsDriversKey, os::REG_OPTION_NON_VOLATILE, os::KEY_SET_VALUE,
                           &key, nullptr);
  if (rc != 0) {
    log->error("Failed to open reg HwSchMode. rc={}", rc);
    return;
  }
  uint32_t on = 2;
  rc = os::RegSetValueExA(key, kHwSchMode, os::REG_DWORD, &on, sizeof on);
  // Closed before the result is checked, so that both outcomes release the key.
  os::RegCloseKey(key);
  if (rc != 0) {
    log->error("Failed to set reg HwSchMode. rc={}", rc);
    return;
  }
  // Reached only when this call has changed the setting, which takes effect after a restart.
  reboot_needed = true;
}

// Three cpuid leaves, 0x80000002 to 0x80000004, give 16 bytes each, 48 in all; the 49th byte of
// the buffer stays zero. The text may be shorter and padded with zeros, so its length is measured
// within those 48 bytes.
std::string cpu_brand_string() {
  char brand[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t regs[4];
    os::cpuid(0x80000002u + i, regs);
    std::memcpy(brand + 16 * i, regs, 16);
  }
  return std::string(brand, strnlen(brand, 48));
}

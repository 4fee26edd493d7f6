// NVMe controllers through the device-information calls and the storage queries.
#include "jolvoserver/platform/nvme_inventory.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/text_compare.h"
#include "port/os/device.h"
#include "port/os/device_install.h"
#include "port/os/file.h"
#include "port/os/volume.h"
#include "schema/jvapi_text.h"
#include "jolvoserver/platform/errors.h"

namespace {

// Finds NVMe controllers by the driver bound to them, reads who they are with Identify commands,
// and leads from an NQN back to an interface path and on to PCI address and NUMA node. Most of
// that passes through get_devpath_by_nqn, which lists the controllers and identifies them until
// one matches. While an NvmeInventoryScope is open, lookups share one table of NQNs under a mutex;
// without a scope each lookup reads anew. Refused drives are remembered in a second table with its
// own mutex, which limits repeated log lines and keeps the reason for callers.
constexpr const char* kJolvoController = "Jolvo NVMe Controller";
// How the disks of NVMe controllers are named.
constexpr const char* kNvmeDiskPrefix = "\\\\?\\scsi#disk&ven_nvme";

// The two bindings are told apart by different properties: the driver's description for this
// product's driver, the INF file for the one that comes with Windows.
bool has_binding(const std::string& desc, const std::string& inf, bool driver_bound) {
  return driver_bound ? iequal(desc, kJolvoController) : iequal(inf, "stornvme.inf");
}

// Identify text has a fixed width and no terminator, so all `n` bytes are taken by count.
std::string text_field(const uint8_t* p, size_t n) {
  return jvapi::valid_utf8(std::string(reinterpret_cast<const char*>(p), n));
}

// The device record of an interface path in a new list (its caller destroys `set`).
int device_of_path(const std::string& path, os::HDevInfo& set, os::SpDevInfoData& device, const char* detail_level) {
  auto log = jolvo_log();
  // `set` is assigned before anything can fail, so on error the caller compares it with
  // INVALID_HANDLE_VALUE to know whether there is a list to destroy.
  set = os::SetupDiCreateDeviceInfoList(nullptr);
  if (set == os::INVALID_HANDLE_VALUE) {
    log->error("SetupDiCreateDeviceInfoList failed: {}", os::GetLastError());
    return kErrNotFound;
  }
  os::SpDeviceInterfaceData iface;
  if (!os::SetupDiOpenDeviceInterfaceW(set, string_to_wstring(path), 0, &iface)) {
    log->error("SetupDiOpenDeviceInterface failed: {}", os::GetLastError());
    return kErrNotFound;
  }
  uint32_t required = 0;
  // Only the device record is wanted, so no detail buffer is passed. ERROR_INSUFFICIENT_BUFFER is
  // then the expected outcome and `device` is filled all the same.
  if (!os::SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, &device) &&
      os::GetLastError() != os::ERROR_INSUFFICIENT_BUFFER) {
    log->error("SetupDiGetDeviceInterfaceDetail failed: {}", os::GetLastError());
    return kErrInvalid;
  }
  (void)detail_level;
  return 0;
}

}  // namespace

// Adds to `paths` without clearing it. When the class query itself fails, the result is 0 with
// nothing added.
int jolvo_os_nvme_list(std::set<std::string>& paths, bool driver_bound) {
  auto log = jolvo_log();
  os::HDevInfo set =
      os::SetupDiGetClassDevsW(&os::GUID_DEVINTERFACE_STORAGEPORT, {}, os::DIGCF_PRESENT | os::DIGCF_DEVICEINTERFACE);
  if (set == os::INVALID_HANDLE_VALUE) return 0;
  for (uint32_t index = 0;; ++index) {
    os::SpDevInfoData device;
    if (!os::SetupDiEnumDeviceInfo(set, index, &device)) break;
    auto desc = string_property(set, &device, os::DEVPKEY_Device_DriverDesc, 4096);
    auto inf = string_property(set, &device, os::DEVPKEY_Device_DriverInfPath, 4096);
    // Both properties must be readable, although has_binding compares just one of them.
    if (!desc || !inf) continue;
    if (!has_binding(*desc, *inf, driver_bound)) continue;
    os::SpDeviceInterfaceData iface;
    // Index 0: only the first storage port interface of a device is looked at.
    if (!os::SetupDiEnumDeviceInterfaces(set, &device, &os::GUID_DEVINTERFACE_STORAGEPORT, 0, &iface)) {
      log->error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    if (!(iface.Flags & os::SPINT_ACTIVE)) {
      log->debug("Skip inactive interface");
      continue;
    }
    uint32_t required = 0;
    // Asks for the size alone. This call is expected to fail for want of a buffer, so its result
    // is not tested; a real failure shows in `required` staying too small.
    os::SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr);
    if (required < os::kSpDeviceInterfaceDetailDataWSize) {
      log->debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    std::vector<uint8_t> buffer(required, 0);
    auto* detail = reinterpret_cast<os::SpDeviceInterfaceDetailDataW*>(buffer.data());
    // The API wants the size of the fixed structure here, not that of the buffer, and refuses the
    // call otherwise.
    detail->cbSize = os::kSpDeviceInterfaceDetailDataWSize;
    if (!os::SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, nullptr, nullptr)) {
      log->debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    // The path ends at its zero or at the end of the detail, whichever comes first.
    const char16_t* p = reinterpret_cast<const char16_t*>(buffer.data() + 4);
    // Counted in 16-bit characters, behind the 4 bytes of cbSize.
    size_t room = (buffer.size() - 4) / 2, n = 0;
    while (n < room && p[n] != 0) ++n;
    paths.insert(wstring_to_string(std::u16string(p, n)));
  }
  os::SetupDiDestroyDeviceInfoList(set);
  return 0;
}

namespace {

// Controllers that could not be opened or were refused for their identity, by interface path,
// with what was found: each is said when it appears or what is found changes, not at every
// reading (any local user may list drives).
struct RefusedIdentities {
  struct Said {
    // Compared, not shown: "open 5", "namespace -5", or the name of the cut field followed by all
    // the Identify bytes.
    std::string found;
    std::string why;  // a refused identity's reason, for the caller that named the drive
  };
  std::mutex mutex;
  std::map<std::string, Said> said;
};

RefusedIdentities& refused_identities() {
  static RefusedIdentities refused;
  return refused;
}

// Whether the refusal of `path` for `found` is news: it is then kept as said.
bool refusal_is_news(const std::string& path, const std::string& found, const std::string& why = {}) {
  auto& refused = refused_identities();
  std::lock_guard lock(refused.mutex);
  // try_emplace leaves an existing entry as it is, so the old cause can still be compared. "open
  // 5" twice is news once; "open 32" after it is news again and replaces both cause and reason.
  auto [it, fresh] = refused.said.try_emplace(path, RefusedIdentities::Said{found, why});
  if (fresh || it->second.found == found) return fresh;
  it->second = {found, why};
  return true;
}

// Opens the controller at `path` and reads its Identify Controller data into `id`; the handle
// stays open for the caller on success.
int identify_controller_at(const std::string& path, std::vector<uint8_t>& id, os::Handle& h) {
  h = os::CreateFileW(string_to_wstring(path), os::GENERIC_READ | os::GENERIC_WRITE,
                      os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL);
  if (h == os::INVALID_HANDLE_VALUE) {
    // Read at once, before another call can replace the thread's last error.
    uint32_t error = os::GetLastError();
    if (refusal_is_news(path, "open " + std::to_string(error)))
      jolvo_log()->error("Failed to CreateFile {}: {}", path, error);
    // The negated system error is not one of the kErr values: access denied (5) comes back as -5,
    // the same number as kErrIo. Callers can rely on the sign only.
    return -static_cast<int>(error);
  }
  id.assign(kNvmeIdentifySize, 0);
  int rc = nvme_identify_controller(h, id.data());
  // On failure the handle is closed here, so a caller closes it only after success.
  if (rc < 0) os::CloseHandle(h);
  return rc;
}

}  // namespace

// Forgets what was said about `path`, in whatever case it was recorded. The next refusal there is
// news again.
void nvme_identity_gone(const std::string& path) {
  auto& refused = refused_identities();
  std::lock_guard lock(refused.mutex);
  std::erase_if(refused.said, [&](const auto& entry) { return iequal(entry.first, path); });
}

// Empty both for a path that was not refused and for one that could not be opened, because only a
// refused identity is recorded with a reason.
std::string nvme_identity_refusal(const std::string& path) {
  auto& refused = refused_identities();
  std::lock_guard lock(refused.mutex);
  for (const auto& [known, said] : refused.said)
    if (iequal(known, path)) return said.why;
  return {};
}

// Output texts are set once the identity is accepted but before the namespace is read. After an
// error they may therefore be filled while `size` is not, and callers must go by the result.
int jolvo_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model, std::string& serial,
                           std::string& firmware, uint64_t& size, std::string& transport,
                           NvmeCapabilityInfo* capability) {
  auto log = jolvo_log();
  if (capability) *capability = NvmeCapabilityInfo{};
  os::Handle h = os::INVALID_HANDLE_VALUE;
  std::vector<uint8_t> id;
  int rc = identify_controller_at(path, id, h);
  if (rc < 0) return rc;
  // Tested before the NQN is built: nqn_from_identify would stop at the zero and return a
  // shortened name that other drives could share.
  if (const char* field = nqn_cut_field(id)) {
    const std::string why = fmt::format("a zero byte inside its {} cuts its NQN; the drive is not used", field);
    // The Identify bytes are part of the cause, so another refused drive at the same path is
    // reported even if the same field is at fault.
    if (refusal_is_news(path, std::string(field) + '\n' + std::string(id.begin(), id.end()), why))
      log->warn("nvme {}: {}", path, why);
    os::CloseHandle(h);
    return kErrInvalid;
  }
  // The identity is accepted from here on, so an earlier refusal and its reason no longer hold.
  nvme_identity_gone(path);
  nqn = jvapi::valid_utf8(nqn_from_identify(id));
  model = text_field(id.data() + 24, 40);
  serial = text_field(id.data() + 4, 20);
  firmware = text_field(id.data() + 64, 8);
  transport = "pcie";
  // The namespace data overwrites the controller data in `id`; every controller field has to be
  // copied out before this call.
  rc = nvme_identify_namespace(h, 1, id.data());
  if (rc < 0) {
    if (refusal_is_news(path, "namespace " + std::to_string(rc))) log->error("Failed to identify {} ns: {}", path, rc);
    os::CloseHandle(h);
    return rc;
  }
  size = namespace_size_from_identify(id);
  os::CloseHandle(h);
  return 0;
}

namespace {

// The controllers the open scopes have read. Everything here is guarded by `mutex`, which a
// lookup holds while it lists and identifies, so concurrent lookups wait for one reading instead
// of each sending their own identify commands.
struct SharedReading {
  std::mutex mutex;
  // The table below is used and filled only while this is above 0.
  int scopes = 0;
  // NQN of every controller identified since the last change, by interface path, per binding.
  std::map<std::string, std::string> nqns[2];
};

SharedReading& shared_reading() {
  static SharedReading reading;
  return reading;
}

// Runs the full reading, so a controller whose namespace 1 cannot be identified fails here too,
// even though `nqn` may already be set.
int identify_nqn(const std::string& path, std::string& nqn) {
  std::string model, serial, firmware, transport;
  uint64_t size = 0;
  // A failure is said by the reading itself, once per cause.
  return jolvo_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport);
}

// Whether the controller interface at `path` is present and active under that driver now.
bool still_bound(const std::string& path, bool driver_bound) {
  // Checks presence and driver only; the drive is not asked for its NQN again. A changed identity
  // at an unchanged path has to be announced through the nvme_inventory_changed functions.
  os::HDevInfo set = os::SetupDiCreateDeviceInfoList(nullptr);
  if (set == os::INVALID_HANDLE_VALUE) return false;
  bool ok = false;
  os::SpDeviceInterfaceData iface;
  os::SpDevInfoData device;
  uint32_t required = 0;
  if (os::SetupDiOpenDeviceInterfaceW(set, string_to_wstring(path), 0, &iface) && (iface.Flags & os::SPINT_ACTIVE) &&
      (os::SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, &device) ||
       os::GetLastError() == os::ERROR_INSUFFICIENT_BUFFER)) {
    auto desc = string_property(set, &device, os::DEVPKEY_Device_DriverDesc, 4096);
    auto inf = string_property(set, &device, os::DEVPKEY_Device_DriverInfPath, 4096);
    ok = desc && inf && has_binding(*desc, *inf, driver_bound);
  }
  os::SetupDiDestroyDeviceInfoList(set);
  return ok;
}

// If several paths report one NQN, the first in path order wins. The pointer leads into the map
// and is good only until that entry is erased.
const std::string* known_path(const std::map<std::string, std::string>& nqns, const std::string& nqn) {
  for (const auto& [path, found] : nqns)
    if (found == nqn) return &path;
  return nullptr;
}

// A lookup inside a scope that the reading could not answer: the controllers of that binding
// are listed again and the new ones identified. `reading` is locked.
int shared_lookup(SharedReading& reading, const std::string& nqn, std::string& path, bool driver_bound) {
  // The flag serves as the index: 0 for false, 1 for true.
  auto& nqns = reading.nqns[driver_bound];
  std::set<std::string> paths;
  if (int rc = jolvo_os_nvme_list(paths, driver_bound); rc < 0) {
    jolvo_log()->error("jolvo_os_nvme_list failed: {}", rc);
    return rc;
  }
  // Controllers that have left go first, or the search below could return the path of a drive that
  // is no longer there.
  std::erase_if(nqns, [&](const auto& entry) { return !paths.contains(entry.first); });
  for (const auto& p : paths) {
    if (nqns.contains(p)) continue;
    // A controller that cannot say who it is is asked again by the next miss.
    if (std::string found; identify_nqn(p, found) == 0) nqns.emplace(p, found);
  }
  // Searched only after every new controller was identified, so the next lookups in the scope find
  // their drives without another listing.
  if (const std::string* p = known_path(nqns, nqn)) {
    path = *p;
    return 0;
  }
  return kErrNotFound;
}

}  // namespace

NvmeInventoryScope::NvmeInventoryScope() {
  std::lock_guard lock(shared_reading().mutex);
  ++shared_reading().scopes;
}

// The last scope to close empties the table, so a later scope starts with a fresh reading. Scopes
// may nest or overlap between threads.
NvmeInventoryScope::~NvmeInventoryScope() {
  auto& reading = shared_reading();
  std::lock_guard lock(reading.mutex);
  if (--reading.scopes > 0) return;
  for (auto& nqns : reading.nqns) nqns.clear();
}

// The scope count stays as it is: scopes that are open go on and refill the table at their next
// lookup.
void nvme_inventory_changed() {
  auto& reading = shared_reading();
  std::lock_guard lock(reading.mutex);
  for (auto& nqns : reading.nqns) nqns.clear();
}

void nvme_inventory_controller_changed(const std::string& path) {
  auto& reading = shared_reading();
  std::lock_guard lock(reading.mutex);
  // A path that is in neither table may be a new controller or a known one under another name.
  // Nothing then tells which entry is stale, so both tables are emptied.
  bool known = false;
  for (auto& nqns : reading.nqns)
    known |= std::erase_if(nqns, [&](const auto& entry) { return iequal(entry.first, path); }) > 0;
  if (!known)
    for (auto& nqns : reading.nqns) nqns.clear();
}

int get_devpath_by_nqn(const std::string& wanted, std::string& path, bool driver_bound) {
  auto log = jolvo_log();
  // NQNs from nqn_from_identify have no trailing blanks, so the wanted one must lose its own
  // before they can be equal.
  std::string nqn = trim_trailing_spaces(wanted);
  auto& reading = shared_reading();
  std::unique_lock lock(reading.mutex);
  if (reading.scopes > 0) {
    if (const std::string* known = known_path(reading.nqns[driver_bound], nqn)) {
      // Confirmed without the lock: the drives of a start look theirs up side by side.
      std::string candidate = *known;
      // `candidate` is a copy because another thread may erase the entry as soon as the lock is
      // released.
      lock.unlock();
      if (still_bound(candidate, driver_bound)) {
        path = candidate;
        return 0;
      }
      lock.lock();
      // The last scope may have closed while the lock was released. Filling the table then would
      // leave entries behind that no scope owns, so the lookup goes on without it.
      if (reading.scopes > 0) {
        reading.nqns[driver_bound].erase(candidate);
        return shared_lookup(reading, nqn, path, driver_bound);
      }
    } else {
      return shared_lookup(reading, nqn, path, driver_bound);
    }
  }
  // Each way to this point holds the lock; unlocking a unique_lock that does not own its mutex
  // would throw. What follows uses locals only.
  lock.unlock();
  std::set<std::string> paths;
  if (int rc = jolvo_os_nvme_list(paths, driver_bound); rc < 0) {
    log->error("jolvo_os_nvme_list failed: {}", rc);
    return rc;
  }
  for (const auto& p : paths) {
    std::string found;
    // One controller that does not answer must not hide the others, so the search goes on.
    if (identify_nqn(p, found) < 0) continue;
    if (found == nqn) {
      path = p;
      return 0;
    }
  }
  return kErrNotFound;
}

// Finds the bytes the driver knows a controller by when `nqn` went through UTF-8 repair. A serial
// byte 0xFF, for example, appears in `nqn` as U+FFFD, and the returned text has the 0xFF again. If
// no controller matches, `nqn` comes back unchanged.
std::string driver_nqn(const std::string& nqn) {
  // A repair only ever brings U+FFFD in: a text without one is the controller's own bytes.
  if (nqn.find("\xEF\xBF\xBD") == std::string::npos) return nqn;
  const std::string wanted = trim_trailing_spaces(nqn);
  for (bool driver_bound : {true, false}) {
    std::string path;
    if (get_devpath_by_nqn(wanted, path, driver_bound) < 0) continue;
    os::Handle h = os::INVALID_HANDLE_VALUE;
    std::vector<uint8_t> id;
    // The lookup yields only a path and compares repaired texts, so the Identify data is read once
    // more for the raw bytes.
    if (identify_controller_at(path, id, h) < 0) continue;
    os::CloseHandle(h);
    std::string raw = nqn_from_identify(id);
    // Repairing the raw text again confirms that the drive at this path is still the one asked
    // for.
    if (jvapi::valid_utf8(raw) == wanted) return raw;
  }
  return nqn;
}

namespace {

// `failure` is a format string with one placeholder for the system error. It arrives at run time,
// hence fmt::runtime. `warn` only selects the log level; the result is kErrInvalid either way.
int location_into(os::HDevInfo set, os::SpDevInfoData* device, uint64_t& address, const char* failure,
                  bool warn) {
  std::vector<uint8_t> buffer(512, 0);
  uint32_t type = 0;
  if (!os::SetupDiGetDevicePropertyW(set, device, &os::DEVPKEY_Device_LocationInfo, &type, buffer.data(), 512,
                                     nullptr, 0) ||
      type != os::DEVPROP_TYPE_STRING) {
    if (warn) jolvo_log()->warn(fmt::runtime(failure), os::GetLastError());
    else jolvo_log()->error(fmt::runtime(failure), os::GetLastError());
    return kErrInvalid;
  }
  // A text that is no PCI location still ends in success, with `address` 0.
  parse_pci_location(wide_of(buffer), address);
  return 0;
}

}  // namespace

int get_bdf_by_nqn(const std::string& nqn, uint64_t& address, bool driver_bound) {
  std::string path;
  if (int rc = get_devpath_by_nqn(nqn, path, driver_bound); rc < 0) {
    jolvo_log()->error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  os::HDevInfo set = nullptr;
  os::SpDevInfoData device;
  int rc = device_of_path(path, set, device, "error");
  if (rc == 0) rc = location_into(set, &device, address, "SetupDiGetDeviceProperty failed: {}", false);
  // Destroyed only now because `device` is a record within this list and the location is read
  // through it.
  if (set != os::INVALID_HANDLE_VALUE) os::SetupDiDestroyDeviceInfoList(set);
  return rc;
}

// Reports the address of the controller's parent device in the device tree, where get_bdf_by_nqn
// reports the controller's own. It opens the controller to learn its parent's instance id, then
// opens the parent in a second list.
int get_slot_bdf_by_nqn(const std::string& nqn, uint64_t& address, bool driver_bound) {
  auto log = jolvo_log();
  std::string path;
  if (int rc = get_devpath_by_nqn(nqn, path, driver_bound); rc < 0) {
    log->error("[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  os::HDevInfo set = nullptr;
  os::SpDevInfoData device;
  int rc = device_of_path(path, set, device, "error");
  if (rc != 0) {
    if (set != os::INVALID_HANDLE_VALUE) os::SetupDiDestroyDeviceInfoList(set);
    return rc;
  }
  std::vector<uint8_t> parent(512, 0);
  uint32_t type = 0;
  if (!os::SetupDiGetDevicePropertyW(set, &device, &os::DEVPKEY_Device_Parent, &type, parent.data(), 512, nullptr, 0) ||
      type != os::DEVPROP_TYPE_STRING) {
    log->warn("SetupDiGetDeviceProperty failed: {}", os::GetLastError());
    os::SetupDiDestroyDeviceInfoList(set);
    return kErrInvalid;
  }
  // `parent` holds its own copy of the instance id, so the first list is no longer needed and
  // `set` can be used again.
  os::SetupDiDestroyDeviceInfoList(set);
  set = os::SetupDiCreateDeviceInfoList(nullptr);
  if (set == os::INVALID_HANDLE_VALUE) {
    log->error("SetupDiCreateDeviceInfoList failed: {}", os::GetLastError());
    return kErrNotFound;
  }
  os::SpDevInfoData parent_device;
  // The parent is known by device instance id, not by interface path, so it is opened with a
  // different call than in device_of_path.
  if (!os::SetupDiOpenDeviceInfoW(set, wide_of(parent), 0, &parent_device)) {
    log->error("SetupDiOpenDeviceInfoW failed: {}", os::GetLastError());
    os::SetupDiDestroyDeviceInfoList(set);
    return kErrNotFound;
  }
  rc = location_into(set, &parent_device, address, "Get parent device location info failed: {}", true);
  os::SetupDiDestroyDeviceInfoList(set);
  return rc;
}

// `node` is written on every path, as -1 when the device cannot be opened or the query fails.
int get_device_numa_node(const std::string& path, int32_t& node) {
  os::Handle h = os::CreateFileW(string_to_wstring(path), os::GENERIC_READ | os::GENERIC_WRITE,
                                 os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL);
  if (h == os::INVALID_HANDLE_VALUE) {
    uint32_t error = os::GetLastError();
    jolvo_log()->error("Failed to CreateFile {}: {}", path, error);
    node = -1;
    return -static_cast<int>(error);
  }
  uint16_t n = 0;
  int rc = 0;
  if (os::GetNumaNodeNumberFromHandle(h, &n)) {
    node = n;
  } else {
    node = -1;
    rc = -static_cast<int>(os::GetLastError());
  }
  os::CloseHandle(h);
  return rc;
}

int get_numa_node_by_nqn(const std::string& nqn, int32_t& node) {
  std::string path;
  // The second binding is tried only if the first has no such controller. When both fail, `node`
  // is left as the caller set it.
  if (get_devpath_by_nqn(nqn, path, false) < 0 && get_devpath_by_nqn(nqn, path, true) < 0) {
    jolvo_log()->error("Failed to get devpath of nqn {}", nqn);
    return kErrNotFound;
  }
  return get_device_numa_node(path, node);
}

int list_nvme_disks(NvmeSubsystemList& list) {
  auto log = jolvo_log();
  // Every disk's address and node are looked up by NQN: one reading of the controllers serves all.
  NvmeInventoryScope inventory;
  std::set<std::string> paths;
  if (int rc = list_disk_paths(paths, false, true); rc < 0) {
    log->error("Failed to list disks");
    return rc;
  }
  // A refused disk that has left is said again when it returns.
  {
    auto& refused = refused_identities();
    std::lock_guard lock(refused.mutex);
    // Limited to disk paths: the table also holds controller interface paths, which are not in
    // this listing and would otherwise be forgotten at each call.
    std::erase_if(refused.said, [&](const auto& entry) {
      return prefix_ci(entry.first, kNvmeDiskPrefix) &&
             std::none_of(paths.begin(), paths.end(), [&](const std::string& p) { return iequal(p, entry.first); });
    });
  }
  for (const auto& path : paths) {
    std::string nqn, model, serial, firmware, transport;
    uint64_t size = 0;
    // A failure is said by the reading itself, once per cause.
    if (jolvo_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport) < 0) continue;
    uint64_t address = 0;
    // The disk and its controller have different interface paths. The NQN joins them: it was read
    // through the disk and is now looked up among the controllers.
    if (get_bdf_by_nqn(nqn, address, false) < 0) {
      log->warn("Failed to get slot bdf: {}", nqn);
      continue;
    }
    int32_t numa = -1;
    // A missing node does not keep the disk out of the list; `numa` is then -1.
    get_numa_node_by_nqn(nqn, numa);
    NvmeControllerInfo ctrl{"ctrl",
                            format_bdf(bdf_domain(address), bdf_bus(address), bdf_device(address), bdf_function(address)),
                            transport, path, numa};
    std::string wwid, scsi_model;
    uint64_t disk_size = 0;
    bool flag = false;
    if (scsi_get_dev_info(path, wwid, scsi_model, disk_size, flag) < 0) {
      log->warn("Failed to get disk info: {}", path);
      continue;
    }
    // The model from the SCSI query takes precedence; the Identify model stays only where that one
    // is empty.
    if (!scsi_model.empty()) model = scsi_model;
    // Drives with cloned identities exist: the inventory keys by NQN, so only one of them is listed.
    if (auto seen = list.subsystems.find(nqn); seen != list.subsystems.end() && !seen->second.namespaces.empty())
      log->warn("Drives {} and {} report one identity {}; only {} is listed", seen->second.namespaces.begin()->second.dev_path,
                path, nqn, path);
    NvmeSubsystemInfo& s = list.subsystems[nqn];
    s.name.clear();
    s.nqn = nqn;
    s.model = model;
    s.serial = serial;
    s.firmware = firmware;
    // Both maps are assigned whole, not added to, so of two drives with one NQN the later path
    // replaces the earlier. Each subsystem gets exactly one namespace, numbered 1, and one
    // controller.
    s.namespaces = {{1, NvmeNamespaceInfo{"ns", 1, wwid, disk_size, path}}};
    s.controllers = {{"ctrl", ctrl}};
    list.wwids[wwid] = NvmeNamespaceRef{nqn, 1};
  }
  return 0;
}

// The prefix of the path decides what `id` is: the NQN for an NVMe disk, the id from
// scsi_get_dev_info for others. `type` is set before the drive is read, so it is valid even if the
// reading fails. Disks with the jolvo vendor prefix are refused, with `id` and `type` untouched.
int get_disk_id_by_path(const std::string& path, std::string& id, uint32_t& type) {
  int rc;
  if (prefix_ci(path, kNvmeDiskPrefix)) {
    type = 1;  // PDT_NVME_PCI
    std::string model, serial, firmware, transport;
    uint64_t size = 0;
    rc = jolvo_os_nvme_get_info(path, id, model, serial, firmware, size, transport);
  } else if (prefix_ci(path, "\\\\?\\scsi#disk&ven_jolvo")) {
    return kErrInvalid;
  } else {
    type = 3;  // PDT_SCSI
    std::string model;
    uint64_t size = 0;
    bool flag = false;
    rc = scsi_get_dev_info(path, id, model, size, flag);
  }
  // Callers see 0 or a negative error; a positive result counts as success.
  return rc > 0 ? 0 : rc;
}

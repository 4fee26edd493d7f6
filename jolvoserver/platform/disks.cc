// Disk listing and SCSI-level identity over the device-information and storage control calls.
#include "jolvoserver/platform/disks.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <memory>
#include <vector>

#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/text_compare.h"
#include "port/os/device.h"
#include "port/os/file.h"
#include "jolvoserver/platform/errors.h"

namespace {

// One buffer carries both request and reply, so this also limits how much of a reply can arrive.
constexpr uint32_t kQueryBufferSize = 1036;

// The caller must close the handle; INVALID_HANDLE_VALUE means the open failed. Sharing read and
// write lets other users keep the disk open meanwhile.
os::Handle open_disk(const std::string& path) {
  return os::CreateFileW(string_to_wstring(path), os::GENERIC_READ | os::GENERIC_WRITE,
                         os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL);
}

// One storage property query in a zeroed 1036-byte buffer; the bytes the device returned.
bool property_query(os::Handle disk, uint32_t property, std::vector<uint8_t>& buffer, uint32_t* received) {
  buffer.assign(kQueryBufferSize, 0);
  // Property id, then query type 0, the standard query. The reply overwrites both in the same
  // buffer.
  uint32_t q[2] = {property, 0};
  std::memcpy(buffer.data(), q, sizeof q);
  return os::DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, buffer.data(), kQueryBufferSize, buffer.data(),
                             kQueryBufferSize, received, nullptr);
}

}  // namespace

// Paths are added to the set, which is not cleared, so several calls can be combined. A device
// without a friendly name or a readable path is left out, and the result is 0 even if the device
// list cannot be opened.
int list_disk_paths(std::set<std::string>& paths, bool own, bool nvme) {
  auto log = jolvo_log();
  os::HDevInfo set = os::SetupDiGetClassDevsW(&os::GUID_DEVINTERFACE_DISK, {}, os::DIGCF_PRESENT | os::DIGCF_DEVICEINTERFACE);
  if (set == os::INVALID_HANDLE_VALUE) return 0;
  for (uint32_t index = 0;; ++index) {
    os::SpDevInfoData device;
    if (!os::SetupDiEnumDeviceInfo(set, index, &device)) break;
    auto name = string_property(set, &device, os::DEVPKEY_Device_FriendlyName, 8192);
    if (!name) continue;
    // The friendly name decides ownership: "jolvo Virtual Drive SCSI Disk Device" is the product's
    // own, in any case.
    bool is_own = prefix_ci(*name, "jolvo");
    if (is_own != own) continue;
    os::SpDeviceInterfaceData iface;
    if (!os::SetupDiEnumDeviceInterfaces(set, &device, &os::GUID_DEVINTERFACE_DISK, 0, &iface)) {
      log->error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    uint32_t required = 0;
    // Given no buffer, this call only reports the size needed. The four spare bytes below leave
    // room for cbSize even if that size is 0, since cbSize is written before the check.
    os::SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr);
    std::vector<uint8_t> buffer(required + 4, 0);
    auto* detail = reinterpret_cast<os::SpDeviceInterfaceDetailDataW*>(buffer.data());
    // SetupAPI expects the size of the fixed structure here, not the length of the buffer, and
    // refuses the call otherwise.
    detail->cbSize = os::kSpDeviceInterfaceDetailDataWSize;
    if (required == 0 ||
        !os::SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, static_cast<uint32_t>(buffer.size()), nullptr, nullptr)) {
      log->debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    std::string path = wstring_to_string(detail->DevicePath);
    bool is_nvme = path.find("ven_nvme") != std::string::npos || path.find("VEN_NVME") != std::string::npos;
    if (is_nvme == nvme) paths.insert(path);
  }
  os::SetupDiDestroyDeviceInfoList(set);
  return 0;
}

// The two listings together cover NVMe and other disks that are not the product's own. Testing the
// prefix first saves walking the device list for other kinds of path.
bool is_present_disk_path(std::string_view path) {
  if (!is_interface_path(path)) return false;
  std::set<std::string> paths;
  list_disk_paths(paths, false, false);
  list_disk_paths(paths, false, true);
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return iequal(p, path); });
}

int list_scsi_disk_paths(std::set<std::string>& paths) {
  list_disk_paths(paths, false, false);
  return 0;
}

int scsi_get_dev_model(os::Handle disk, std::string& model) {
  std::vector<uint8_t> buffer;
  uint32_t received = 0;
  if (!property_query(disk, 0, buffer, &received)) {
    jolvo_log()->error("scsi_get_dev_model: DeviceIoControl failed: {}", os::GetLastError());
    return kErrInvalid;
  }
  // The parser sees no more than the device returned, so the zeroed rest of the buffer cannot pass
  // for data.
  return parse_product_id(std::span<const uint8_t>(buffer.data(), std::min<size_t>(received, buffer.size())), model);
}

int scsi_get_dev_wwid(os::Handle disk, std::string& wwid) {
  std::vector<uint8_t> buffer;
  uint32_t received = 0;
  // Property 2 asks for the identification descriptors, where scsi_get_dev_model's 0 asks for the
  // device descriptor.
  if (!property_query(disk, 2, buffer, &received)) {
    jolvo_log()->error("scsi_get_dev_wwid: DeviceIoControl failed: {}", os::GetLastError());
    return kErrInvalid;
  }
  return parse_device_wwid(std::span<const uint8_t>(buffer.data(), std::min<size_t>(received, buffer.size())), wwid);
}

int scsi_get_dev_size(os::Handle disk, uint64_t& size) {
  int64_t length = 0;
  uint32_t returned = 0;
  // A reply shorter than the 64-bit length counts as a failure too, and size is then left as it
  // was.
  if (!os::DeviceIoControl(disk, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr) ||
      returned < sizeof length) {
    jolvo_log()->error("scsi_get_dev_size: DeviceIoControl failed: {}", os::GetLastError());
    return kErrIo;
  }
  size = static_cast<uint64_t>(length);
  return 0;
}

// Only a failed open or a failed length query makes this fail. If the WWID or model cannot be
// read, the caller's string is not replaced, so pass in empty strings where old text would
// mislead.
int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model, uint64_t& size, bool& flag) {
  auto log = jolvo_log();
  os::Handle disk = open_disk(path);
  if (disk == os::INVALID_HANDLE_VALUE) {
    // Taken before logging, which could overwrite the thread's last error. Windows error 2, file
    // not found, comes back as -2.
    uint32_t error = os::GetLastError();
    log->error("Failed to CreateFile {}: {}", path, error);
    return -static_cast<int>(error);
  }
  if (int rc = scsi_get_dev_wwid(disk, wwid); rc < 0) log->warn("Faid to get WWID of {}: {}", path, rc);
  if (int rc = scsi_get_dev_model(disk, model); rc < 0) log->warn("Faid to get model of {}: {}", path, rc);
  int rc = scsi_get_dev_size(disk, size);
  if (rc < 0) log->error("Faid to get size of {}: {}", path, rc);
  flag = false;
  os::CloseHandle(disk);
  return rc < 0 ? rc : 0;
}

// The comparison is exact, including case, and the first match in path order wins. On failure path
// keeps its old value.
int find_disk_path_by_wwid(const std::string& wwid, std::string& path) {
  std::set<std::string> paths;
  list_disk_paths(paths, false, false);
  for (const auto& p : paths) {
    os::Handle disk = open_disk(p);
    if (disk == os::INVALID_HANDLE_VALUE) continue;
    std::string found;
    int rc = scsi_get_dev_wwid(disk, found);
    jolvo_log()->info("scsi_get_dev_wwid: {}: {}", p, found);
    os::CloseHandle(disk);
    // A failed query leaves found empty; testing rc keeps that from matching an empty wwid.
    if (rc == 0 && found == wwid) {
      path = p;
      return 0;
    }
  }
  return kErrNotFound;
}

int get_vd_physical_drive_name(const std::string& vd_id, std::string& name) {
  std::set<std::string> paths;
  list_disk_paths(paths, true, false);
  for (const auto& p : paths) {
    os::Handle disk = open_disk(p);
    if (disk == os::INVALID_HANDLE_VALUE) continue;
    std::string wwid;
    // Equality would not do: a disk may report "iqn." where the drive id begins with "nqn.".
    if (scsi_get_dev_wwid(disk, wwid) == 0 && match_vd_wwid(wwid, vd_id)) {
      name.clear();
      // Device type, device number and partition number, in that order. A number[1] of 7 gives
      // \\.\PHYSICALDRIVE7.
      uint32_t number[3] = {};
      uint32_t returned = 0;
      if (os::DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, number, sizeof number, &returned,
                              nullptr))
        name = "\\\\.\\PHYSICALDRIVE" + std::to_string(number[1]);
      else
        jolvo_log()->error("error: {}", os::GetLastError());
      if (name.empty()) name = p;
      os::CloseHandle(disk);
      return 0;
    }
    os::CloseHandle(disk);
  }
  // Unlike find_disk_path_by_wwid, a failed lookup overwrites the output.
  name = "N/A";
  return kErrNotFound;
}

/*
 * Gives the restore command its Windows device layer: moving storage adapters off a named driver,
 * listing physical disks, and reading size and data from an open handle. Driver removal walks the
 * present storage ports, and each one whose description matches the keyword is handed over for a
 * replacement driver. Disk listing turns interface paths into PhysicalDrive paths by opening each
 * disk for its number. The handle helpers leave opening and closing to the caller. Driver and
 * per-disk problems are only logged, while the functions returning Error report failure to the
 * caller.
 */
#include "jolvoctl/internal/subcmd/restore/windowslib.h"

#include <cstring>

#include "jolvoctl/pkg/common/streams.h"
#include "port/os/cfgmgr.h"
#include "port/os/device_install.h"
#include "port/os/file.h"
#include "port/os/text.h"
#include "port/os/volume.h"

namespace jolvoctl::restore {
namespace {

constexpr uint32_t kIoctlStorageGetDeviceNumber = 0x2D1080;
constexpr uint32_t kDiInstallShowSearch = 1;

// Folds ASCII letters only, so "VioStor" equals "viostor" but accented letters must match exactly.
bool equal_fold(std::u16string_view a, std::u16string_view b) {
  auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Stops at room when no terminator is found, so a completely filled array is not overrun. The
// result points into the caller's buffer and must not outlive it.
std::u16string_view zero_terminated(const char16_t* text, size_t room) {
  size_t n = 0;
  while (n < room && text[n] != u'\0') ++n;
  return {text, n};
}

// Unbinds by replacement: installs the first compatible driver whose description differs from
// keyword. If every candidate matches, the device keeps its current driver.
void UnbindDriverByDevice(os::HDevInfo set, os::SpDevInfoData* device, const std::u16string& keyword) {
  if (!os::SetupDiBuildDriverInfoList(set, device, os::SPDIT_COMPATDRIVER)) {
    Out() << "SetupDiBuildDriverInfoList() failed, err=" << WindowsErrorText(os::GetLastError()) << "\n";
    return;
  }
  os::SpDrvInfoDataW driver;
  for (uint32_t i = 0; os::SetupDiEnumDriverInfoW(set, device, os::SPDIT_COMPATDRIVER, i, &driver); ++i) {
    if (equal_fold(zero_terminated(driver.Description, std::size(driver.Description)), keyword)) continue;
    bool reboot = false;
    if (!os::DiInstallDevice(nullptr, set, device, &driver, kDiInstallShowSearch, &reboot))
      Out() << "DiInstallDevice() failed. errmsg=" << WindowsErrorText(os::GetLastError()) << "\n";
    // Ends after one attempt, even a failed one; later candidates are not tried.
    break;
  }
  os::SetupDiDestroyDriverInfoList(set, device, os::SPDIT_COMPATDRIVER);
}

// The disk's "\\.\PhysicalDrive%d" path, or empty when it cannot be opened or numbered.
std::string QueryPhysicalDriveByName(std::u16string_view interface_path) {
  os::Handle h = os::CreateFileW(interface_path, os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                                 os::OPEN_EXISTING, 0);
  if (h == os::INVALID_HANDLE_VALUE) {
    Out() << "CreateFile() failed, errmsg = " << WindowsErrorText(os::GetLastError()) << "\n";
    return "";
  }
  // Windows fills three 32-bit fields: device type, device number, partition number. Index 1 is
  // therefore the disk, and a value of 2 gives \\.\PhysicalDrive2.
  uint32_t number[3] = {};
  uint32_t returned = 0;
  bool ok = os::DeviceIoControl(h, kIoctlStorageGetDeviceNumber, nullptr, 0, number, sizeof number, &returned,
                                nullptr) &&
            returned >= sizeof number;
  os::CloseHandle(h);
  return ok ? Sprintf("\\\\.\\PhysicalDrive%u", number[1]) : "";
}

}  // namespace

// Codes outside the table still give usable text: 32 becomes "Windows error 32".
std::string WindowsErrorText(uint32_t code) {
  switch (code) {
    case os::ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case os::ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case os::ERROR_ACCESS_DENIED: return "Access is denied.";
    case os::ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case os::ERROR_NOT_READY: return "The device is not ready.";
    case os::ERROR_CRC: return "Data error (cyclic redundancy check).";
    case os::ERROR_SEEK: return "The drive cannot locate a specific area or track on the disk.";
    case os::ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case os::ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case os::ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case os::ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case os::ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case os::ERROR_DEVICE_NOT_CONNECTED: return "The device is not connected.";
    default: return Sprintf("Windows error %u", code);
  }
}

// Call straight after the failing call, since another system call in between may replace the
// thread's error code.
Error LastError() { return Error::Plain(WindowsErrorText(os::GetLastError())); }

void FindAndUnbindDriver(const std::string& keyword) {
  os::HDevInfo set = os::SetupDiGetClassDevsW(&os::GUID_DEVINTERFACE_STORAGEPORT, {},
                                              os::DIGCF_PRESENT | os::DIGCF_DEVICEINTERFACE);
  if (set == os::INVALID_HANDLE_VALUE) {
    Out() << "SetupDiGetClassDevsEx() failed, err=" << WindowsErrorText(os::GetLastError()) << "\n";
    return;
  }
  const std::u16string wanted = os::utf8_to_utf16(keyword);
  os::SpDevInfoData device;
  uint32_t index = 0;
  for (; os::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    char16_t description[256] = {};
    uint32_t type = 0, required = 0;
    // The size passed is one character short of the array, so the zero-filled last element
    // survives as a terminator.
    if (!os::SetupDiGetDevicePropertyW(set, &device, &os::DEVPKEY_Device_DriverDesc, &type, description,
                                       sizeof description - sizeof(char16_t), &required, 0)) {
      Out() << "SetupDiGetDeviceProperty() failed. err=" << WindowsErrorText(os::GetLastError()) << "\n";
      continue;
    }
    if (equal_fold(zero_terminated(description, std::size(description)), wanted))
      UnbindDriverByDevice(set, &device, wanted);
  }
  // Enumeration also ends by returning false, so the code tells a normal end from a failure. It is
  // read before the set is destroyed, which could overwrite it.
  uint32_t error = os::GetLastError();
  if (error != os::ERROR_NO_MORE_ITEMS)
    Out() << "SetupDiEnumDeviceInfo() failed. err=" << WindowsErrorText(error) << "\n";
  os::SetupDiDestroyDeviceInfoList(set);
}

// Clears paths first, so an error leaves it empty. Disks that cannot be opened or numbered are
// left out without failing the call.
Error EnumPhysicalDrives(std::vector<std::string>* paths) {
  paths->clear();
  std::u16string list;
  // The list can grow between the size call and the read (a disk arriving): ask again.
  for (int attempt = 0;; ++attempt) {
    uint32_t length = 0;
    uint32_t cr = os::CM_Get_Device_Interface_List_SizeW(&length, &os::GUID_DEVINTERFACE_DISK, {},
                                                         os::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (cr != os::CR_SUCCESS) return Error::Plain(Sprintf("CM_Get_Device_Interface_List_Size failed, cr=0x%x", cr));
    list.assign(length, u'\0');
    cr = os::CM_Get_Device_Interface_ListW(&os::GUID_DEVINTERFACE_DISK, {}, list.data(), length,
                                           os::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (cr == os::CR_SUCCESS) break;
    // Only a too-small buffer is retried, and attempts 0 to 3 allow four tries in total.
    if (cr != os::CR_BUFFER_SMALL || attempt == 3)
      return Error::Plain(Sprintf("CM_Get_Device_Interface_List failed, cr=0x%x", cr));
  }
  // The list is a run of terminated strings closed by an empty one. For "A\0B\0\0", at goes 0, 2,
  // 4 and stops on the final terminator.
  for (size_t at = 0; at < list.size() && list[at] != u'\0';) {
    size_t end = list.find(u'\0', at);
    if (end == std::u16string::npos) end = list.size();
    std::string drive = QueryPhysicalDriveByName(std::u16string_view(list).substr(at, end - at));
    if (!drive.empty()) paths->push_back(drive);
    at = end + 1;
  }
  return {};
}

Error QueryDiskSizeByHandle(os::Handle disk, DiskSize* size) {
  uint8_t answer[32] = {};
  uint32_t version = sizeof answer;
  // The request expects its version field, the first four bytes, to hold the structure's size,
  // here 32.
  std::memcpy(answer, &version, 4);
  uint32_t returned = 0;
  if (!os::DeviceIoControl(disk, os::IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, answer, sizeof answer, &returned,
                           nullptr)) {
    // Captured before logging, so that output cannot change the error returned.
    Error e = LastError();
    Out() << "IOCTL_STORAGE_READ_CAPACITY failed. errmsg=" << e.message() << "\n";
    return e;
  }
  // Block length sits at offset 8; the 64-bit count is aligned to 16, leaving four bytes of
  // padding after the length. size is written only on success.
  std::memcpy(&size->block_length, answer + 8, 4);
  std::memcpy(&size->block_count, answer + 16, 8);
  return {};
}

// The offset is absolute from the start, whatever the current position.
Error SeekFile(os::Handle file, int64_t offset) {
  if (!os::SetFilePointerEx(file, offset, nullptr, os::FILE_BEGIN)) return LastError();
  return {};
}

// Loops because one read may deliver less than asked. A size of 0 succeeds without reading.
Error ReadFull(os::Handle file, void* buffer, uint32_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    uint32_t got = 0;
    if (!os::ReadFile(file, p + done, size - done, &got)) return LastError();
    // Zero bytes means end of data; without this exit the loop would never finish. If 1024 of 4096
    // bytes arrived, the message is "short read: 1024 of 4096 bytes".
    if (got == 0) return Error::Plain(Sprintf("short read: %u of %u bytes", done, size));
    done += got;
  }
  return {};
}

}  // namespace jolvoctl::restore

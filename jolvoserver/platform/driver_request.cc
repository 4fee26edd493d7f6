/*
 * Finds the driver's storage port among the present devices, opens it and sends it enveloped
 * device-control requests. open_kernel_interface takes the first active interface whose device
 * description matches, and opens it overlapped, which driver_ioctl relies on: that call starts a
 * request with an event of its own, waits for it and returns only when it is complete, so several
 * threads can share one handle. JolvoWinHandle closes the handle when the last shared pointer to
 * it goes.
 */
#include "jolvoserver/platform/driver_request.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/text_compare.h"
#include "port/os/device.h"
#include "port/os/file.h"
#include "port/os/text.h"

JolvoWinHandle::~JolvoWinHandle() {
  // Null and INVALID_HANDLE_VALUE both stand for no handle, since Windows calls differ in which
  // one they return on failure.
  if (handle_ && handle_ != os::INVALID_HANDLE_VALUE) os::CloseHandle(handle_);
}

namespace {

constexpr const char* kDriverDescription = "Jolvo Virtual NVMe Controller";

// Wide text of a property buffer, up to its first zero or the end of what was read.
std::string wide_buffer_text(const char16_t* buffer, size_t units) {
  size_t n = 0;
  while (n < units && buffer[n] != 0) ++n;
  return os::utf16_to_utf8(std::u16string_view(buffer, n));
}

}  // namespace

std::shared_ptr<JolvoHandle> open_kernel_interface() {
  auto log = jolvo_log();
  os::HDevInfo set = os::SetupDiGetClassDevsW(&os::GUID_DEVINTERFACE_STORAGEPORT, {},
                                              os::DIGCF_PRESENT | os::DIGCF_DEVICEINTERFACE);
  std::u16string path;
  bool found = false;
  if (set != os::INVALID_HANDLE_VALUE) {
    os::SpDevInfoData device;
    // A device that fails a step below is skipped, not fatal: the loop ends at the first usable
    // one or when the enumeration runs out.
    for (uint32_t index = 0; os::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
      char16_t description[260] = {};
      uint32_t type = 0;
      if (!os::SetupDiGetDevicePropertyW(set, &device, &os::DEVPKEY_Device_DeviceDesc, &type, description,
                                         sizeof description, nullptr, 0))
        continue;
      // The property call took the buffer's size in bytes, 520; the text helper counts 16-bit
      // units, 260.
      if (!iequal(wide_buffer_text(description, 260), kDriverDescription)) continue;
      os::SpDeviceInterfaceData interface_data;
      if (!os::SetupDiEnumDeviceInterfaces(set, &device, &os::GUID_DEVINTERFACE_STORAGEPORT, 0, &interface_data)) {
        log->error("SetupDiEnumDeviceInterfaces failed");
        continue;
      }
      if (!(interface_data.Flags & os::SPINT_ACTIVE)) {
        log->debug("Skip inactive interface");
        continue;
      }
      alignas(8) uint8_t detail_buffer[1024] = {};
      auto* detail = reinterpret_cast<os::SpDeviceInterfaceDetailDataW*>(detail_buffer);
      // Windows wants the fixed size of the structure here, not that of the whole buffer, and
      // refuses the call otherwise.
      detail->cbSize = os::kSpDeviceInterfaceDetailDataWSize;
      if (!os::SetupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, sizeof detail_buffer, nullptr,
                                                nullptr)) {
        log->debug("SetupDiGetDeviceInterfaceDetail failed");
        continue;
      }
      // DevicePath starts after the 4-byte cbSize, which leaves (1024 - 4) / 2 = 510 units for the
      // path.
      size_t units = (sizeof detail_buffer - 4) / 2;
      const char16_t* p = detail->DevicePath;
      size_t n = 0;
      while (n < units && p[n] != 0) ++n;
      path.assign(p, n);
      log->debug("found path: {}", os::utf16_to_utf8(path));
      found = true;
      break;
    }
    // path is already a copy, so the list can be released before the device is opened.
    os::SetupDiDestroyDeviceInfoList(set);
  }
  if (!found) {
    log->error("No jolvo kernel devif found....");
    return nullptr;
  }
  os::Handle h = os::CreateFileW(path, os::GENERIC_READ | os::GENERIC_WRITE, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                                 os::OPEN_EXISTING, os::FILE_FLAG_OVERLAPPED);
  if (h == os::INVALID_HANDLE_VALUE) {
    log->error("Failed to CreateFile: {}", os::GetLastError());
    return nullptr;
  }
  return std::make_shared<JolvoWinHandle>(h);
}

std::shared_ptr<JolvoHandle> open_device_handle(const std::string& path) {
  os::Handle h = os::CreateFileA(path, os::GENERIC_READ | os::GENERIC_WRITE, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                                 os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL);
  if (h == os::INVALID_HANDLE_VALUE) {
    jolvo_log()->error("Failed to CreateFile() {}: {}", path, os::GetLastError());
    return nullptr;
  }
  return std::make_shared<JolvoWinHandle>(h);
}

bool driver_ioctl(os::Handle handle, uint32_t command, const void* input, uint32_t input_size, void* output,
                  uint32_t output_size, int* error) {
  std::vector<uint8_t> envelope(size_t{input_size} + 16, 0);
  // The envelope may carry key material (the SED challenge): cleared on every way out.
  struct Wipe {
    std::vector<uint8_t>& bytes;
    ~Wipe() { explicit_bzero(bytes.data(), bytes.size()); }  // not left out as a dead store
  } wipe{envelope};
  // A 4-byte input gives {20, command, 4}. The header takes 12 bytes and the input follows, so the
  // last 4 bytes keep the zeros they were constructed with.
  uint32_t header[3] = {input_size + 16, command, input_size};
  std::memcpy(envelope.data(), header, sizeof header);
  if (input_size) std::memcpy(envelope.data() + 12, input, input_size);

  os::Overlapped overlapped;
  // One event for each request: a wait on the shared file handle could wake on another thread's
  // completion.
  overlapped.hEvent = os::CreateEventW(false, false);
  if (!overlapped.hEvent) {
    *error = static_cast<int>(os::GetLastError());
    return false;
  }
  bool ok = os::DeviceIoControl(handle, os::IOCTL_MINIPORT_PROCESS_SERVICE_IRP, envelope.data(),
                                static_cast<uint32_t>(envelope.size()), output, output_size, nullptr, &overlapped);
  if (!ok) {
    uint32_t e = os::GetLastError();
    // Pending is not a failure: the outcome comes from the blocking wait below. Returning before
    // it would leave the driver with pointers to this frame's overlapped structure and envelope.
    if (e == os::ERROR_IO_PENDING) {
      uint32_t transferred = 0;
      ok = os::GetOverlappedResult(handle, &overlapped, &transferred, true);
      if (!ok) *error = static_cast<int>(os::GetLastError());
    } else {
      *error = static_cast<int>(e);
      jolvo_log()->debug("DeviceIoControl() err={}", e);
    }
  }
  os::CloseHandle(overlapped.hEvent);
  return ok;
}

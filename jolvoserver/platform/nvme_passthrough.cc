// NVMe commands on open handles and by path, disk length and positioned raw I/O.
#include "jolvoserver/platform/nvme_passthrough.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/log.h"
#include "port/os/device.h"
#include "port/os/file.h"
#include "jolvoserver/platform/errors.h"

namespace {

constexpr uint32_t kPropertyProtocolSpecific = 49;
constexpr uint32_t kProtocolNvme = 3;
// The type decides how the next two request fields are read: for identify, 1 or 0 and then the
// namespace id; for a log page, its number; for a feature, its id and then cdw11 or the new value.
constexpr uint32_t kTypeIdentify = 1, kTypeLogPage = 2, kTypeFeature = 3;

// Copies in the machine's byte order and needs no alignment of `at`, but at + 4 must lie within
// the buffer.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// An 8-byte query header is followed by a 40-byte protocol block, so data starts at byte 48. The
// totals follow from that: 48 + 4096 = 4144 for identify, 48 + 512 = 560 for SMART and 48 + 4 = 52
// for a feature. Fields not written here stay zero.
std::vector<uint8_t> query_buffer(uint32_t type, uint32_t value, uint32_t sub_value, uint32_t length, size_t total) {
  std::vector<uint8_t> b(total, 0);
  put32(b, 0, kPropertyProtocolSpecific);
  put32(b, 8, kProtocolNvme);
  put32(b, 12, type);
  put32(b, 16, value);
  put32(b, 20, sub_value);
  // This data offset counts from the protocol block at byte 8, not from the start of the buffer: 8
  // + 40 = 48.
  put32(b, 24, 40);
  put32(b, 28, length);
  return b;
}

// Sends the buffer both ways; the reply as received, or nullopt with the Windows error.
bool send(os::Handle device, uint32_t code, std::vector<uint8_t>& b, std::span<const uint8_t>* reply) {
  // The reply overwrites the request in `b`, and the span points into `b`, so the vector must
  // outlive it and not be resized. Its length is capped at the buffer size whatever count the
  // driver returns. On failure the span is left alone.
  uint32_t returned = 0;
  auto size = static_cast<uint32_t>(b.size());
  if (!os::DeviceIoControl(device, code, b.data(), size, b.data(), size, &returned, nullptr)) return false;
  *reply = std::span<const uint8_t>(b.data(), std::min<size_t>(returned, b.size()));
  return true;
}

// Sharing for read and write lets the open succeed while others hold the device open.
os::Handle open_path(const std::string& path) {
  return os::CreateFileW(string_to_wstring(path), os::GENERIC_READ | os::GENERIC_WRITE,
                         os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL);
}

// Passes the path bytes on without widening them. Its two callers report a failed open as
// kErrAccess, whereas with_path returns the negated Windows error.
os::Handle open_ansi(const std::string& path) {
  return os::CreateFileA(path, os::GENERIC_READ | os::GENERIC_WRITE, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                         os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL);
}

// Opens the path, runs `body` and closes; the open failure is logged and negated.
template <class F>
int with_path(const std::string& path, F body) {
  os::Handle h = open_path(path);
  if (h == os::INVALID_HANDLE_VALUE) {
    // Read before logging, because the logger may make system calls that replace the last error.
    uint32_t error = os::GetLastError();
    jolvo_log()->error("Failed to CreateFile {}: {}", path, error);
    // A missing file, Windows error 2, comes back as -2.
    return -static_cast<int>(error);
  }
  // The handle belongs to this function: the body must neither close it nor keep it.
  int rc = body(h);
  os::CloseHandle(h);
  return rc;
}

}  // namespace

int nvme_identify_controller(os::Handle device, uint8_t* out) {
  auto b = query_buffer(kTypeIdentify, 1, 0, kNvmeIdentifySize, 4144);
  std::span<const uint8_t> reply;
  if (!send(device, IOCTL_STORAGE_QUERY_PROPERTY, b, &reply)) {
    jolvo_log()->error("Identify Controller: DeviceIoControl failed: {}", os::GetLastError());
    return kErrInvalid;
  }
  return check_protocol_reply(ProtocolCommand::identify_controller, reply, out, nullptr);
}

// The namespace id travels as the sub-value; the value 0 is what tells this request from Identify
// Controller, which sends 1.
int nvme_identify_namespace(os::Handle device, uint32_t nsid, uint8_t* out) {
  auto b = query_buffer(kTypeIdentify, 0, nsid, kNvmeIdentifySize, 4144);
  std::span<const uint8_t> reply;
  if (!send(device, IOCTL_STORAGE_QUERY_PROPERTY, b, &reply)) {
    jolvo_log()->error("Identify Namespace: DeviceIoControl failed");
    return kErrInvalid;
  }
  return check_protocol_reply(ProtocolCommand::identify_namespace, reply, out, nullptr);
}

// Log page 2 is the SMART / health information page.
int nvme_get_smart_log(os::Handle device, uint8_t* out) {
  auto b = query_buffer(kTypeLogPage, 2, 0, kNvmeSmartLogSize, 560);
  std::span<const uint8_t> reply;
  if (!send(device, IOCTL_STORAGE_QUERY_PROPERTY, b, &reply)) {
    jolvo_log()->error("Get SMART: DeviceIoControl failed: {}", os::GetLastError());
    return kErrInvalid;
  }
  return check_protocol_reply(ProtocolCommand::smart_log, reply, out, nullptr);
}

// The feature's value comes back in dw0 of the completion, so no output buffer is passed to the
// reply check.
int nvme_get_feature(os::Handle device, uint32_t fid, uint32_t cdw11, uint32_t& dw0) {
  auto b = query_buffer(kTypeFeature, fid, cdw11, 4, 52);
  std::span<const uint8_t> reply;
  if (!send(device, IOCTL_STORAGE_QUERY_PROPERTY, b, &reply)) {
    jolvo_log()->error("nvme_get_feature: DeviceIoControl failed: {}", os::GetLastError());
    return kErrIo;
  }
  return check_protocol_reply(ProtocolCommand::get_feature, reply, nullptr, &dw0);
}

int nvme_set_feature(os::Handle device, uint32_t fid, uint32_t value) {
  auto b = query_buffer(kTypeFeature, fid, value, 4, 76);
  std::span<const uint8_t> reply;
  if (!send(device, IOCTL_STORAGE_SET_PROPERTY, b, &reply)) {
    jolvo_log()->error("nvme_set_feature: DeviceIoControl failed: {}", os::GetLastError());
    return kErrIo;
  }
  uint32_t version = 0, size = 0;
  // A reply shorter than 8 bytes leaves both at 0 and so fails the check below, even though the
  // control call succeeded.
  if (reply.size() >= 8) {
    std::memcpy(&version, reply.data(), 4);
    std::memcpy(&size, reply.data() + 4, 4);
  }
  // The descriptor is two 32-bit words plus the 40-byte protocol block, 48 bytes, and both words
  // must carry that number.
  if (version != 48 || size != 48) {
    jolvo_log()->error("nvme_set_featulre: Data descriptor header not valid.");
    return kErrInvalid;
  }
  return 0;
}

int nvme_dealloc(os::Handle device) {
  // Seven 32-bit words, the first holding the structure's own size. The last four stay zero, so no
  // block ranges are passed and a caller cannot limit the request to part of the device.
  std::vector<uint8_t> b(28, 0);
  put32(b, 0, 28);
  put32(b, 4, 1);
  put32(b, 8, 0x80000001u);
  uint32_t returned = 0;
  if (!os::DeviceIoControl(device, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, b.data(), 28, b.data(), 28, &returned,
                           nullptr)) {
    jolvo_log()->error("nvme_dealloc: DeviceIoControl failed");
    return kErrInvalid;
  }
  return 0;
}

int nvme_identify_by_path(const std::string& path, uint64_t& features) {
  return with_path(path, [&](os::Handle h) {
    // Cleared only after the open, so a path that cannot be opened leaves the caller's value. If
    // the namespace step fails, the controller's bits are already set.
    features = 0;
    // One buffer serves both replies, so the controller's features must be taken before the
    // namespace reply overwrites it.
    std::vector<uint8_t> id(kNvmeIdentifySize);
    if (int rc = nvme_identify_controller(h, id.data()); rc < 0) {
      jolvo_log()->error("Failed to identify {}: {}", path, rc);
      return rc;
    }
    features |= nvme_controller_features(id);
    if (int rc = nvme_identify_namespace(h, 1, id.data()); rc < 0) {
      jolvo_log()->error("Failed to identify {} ns: {}", path, rc);
      return rc;
    }
    // The low three bits of byte 33 tell what deallocated blocks read as, and 1 means zeroes. 0x09
    // & 7 is 1 and sets the feature; 0x02 does not.
    if ((id[33] & 0x7) == 1) features |= NVME_FEAT_DEALLOC_ZEROES;
    return 0;
  });
}

int nvme_get_smart_by_path(const std::string& path, uint8_t* out) {
  return with_path(path, [&](os::Handle h) {
    // Read into a local buffer first, so `out` changes only on success.
    std::vector<uint8_t> log(kNvmeSmartLogSize);
    int rc = nvme_get_smart_log(h, log.data());
    if (rc == 0) std::memcpy(out, log.data(), kNvmeSmartLogSize);
    return rc;
  });
}

int nvme_get_vwc_by_path(const std::string& path, bool& enabled) {
  return with_path(path, [&](os::Handle h) {
    uint32_t dw0 = 0;
    // Feature 6 is the volatile write cache. On failure `enabled` keeps the caller's value.
    int rc = nvme_get_feature(h, 6, 0, dw0);
    if (rc == 0) enabled = dw0 != 0;
    return rc;
  });
}

int nvme_set_vwc_by_path(const std::string& path, bool enable) {
  return with_path(path, [&](os::Handle h) { return nvme_set_feature(h, 6, enable ? 1 : 0); });
}

int nvme_dealloc_by_path(const std::string& path) {
  return with_path(path, [&](os::Handle h) { return nvme_dealloc(h); });
}

int get_disk_size(const std::string& path, uint64_t& size) {
  auto log = jolvo_log();
  os::Handle h = open_ansi(path);
  if (h == os::INVALID_HANDLE_VALUE) {
    log->error("Failed to CreateFile {}: {}", path, os::GetLastError());
    return kErrAccess;
  }
  int rc = scsi_get_dev_size(h, size);
  os::CloseHandle(h);
  if (rc < 0) {
    log->error("Faid to get size of {}: {}", path, rc);
    return rc;
  }
  log->debug("Got total size of {} => {}", path, size);
  return 0;
}

int disk_rw_at(const std::string& path, void* buffer, uint64_t offset, uint64_t length, bool read) {
  auto log = jolvo_log();
  // One request moves at most 4 GiB - 1 bytes; cut to 32 bits a longer one would move a few KiB.
  if (length > UINT32_MAX) {
    log->error("Failed to {} offset({})-({})bytes => transfer too large", read ? "read" : "write", offset, length);
    return kErrIo;
  }
  os::Handle h = open_ansi(path);
  if (h == os::INVALID_HANDLE_VALUE) {
    log->error("Failed to CreateFile {}: {}", path, os::GetLastError());
    return kErrAccess;
  }
  // A newly opened handle stands at position 0, so only other offsets need a seek.
  if (offset != 0) {
    // Stays -1 in the log when the seek fails without reporting a position.
    int64_t position = -1;
    if (!os::SetFilePointerEx(h, static_cast<int64_t>(offset), &position, os::FILE_BEGIN) ||
        static_cast<uint64_t>(position) != offset) {
      log->error("SetFilePointer failed. desired offset({}), actual offset({})", offset, position);
      os::CloseHandle(h);
      return kErrIo;
    }
  }
  // Loses nothing, since longer requests were turned away above.
  auto size = static_cast<uint32_t>(length);
  std::vector<uint8_t> bounce;
  void* data = buffer;
  uint32_t transfer = size;
  // Small transfers go through a zeroed block of their own so the device sees a whole sector.
  if (size <= 4095) {
    // A read of 100 bytes fetches 4096 and hands back 100. A write of 100 bytes stores them
    // followed by 3996 zeroes, so it replaces the whole 4096 bytes from the offset. From 4096
    // bytes up the caller's buffer is used directly.
    bounce.assign(4096, 0);
    if (!read) std::memcpy(bounce.data(), buffer, size);
    data = bounce.data();
    transfer = 4096;
  }
  uint32_t moved = 0;
  bool ok = read ? os::ReadFile(h, data, transfer, &moved) : os::WriteFile(h, data, transfer, &moved);
  // Taken before CloseHandle, which may overwrite the last error.
  uint32_t error = ok ? 0 : os::GetLastError();
  os::CloseHandle(h);
  if (!ok || moved != transfer) {
    // A transfer that moved less than asked is a failure too: the caller's data is incomplete.
    if (ok) error = os::ERROR_HANDLE_EOF;
    if (read) log->error("Failed to read offset({})-({})bytes => {}", offset, transfer, error);
    else log->error("Failed to write offset({})-({})bytes => {}", offset, transfer, error);
    return kErrIo;
  }
  // Reached only after a full transfer, so a failed small read leaves the caller's buffer as it
  // was.
  if (read && !bounce.empty()) std::memcpy(buffer, bounce.data(), size);
  return 0;
}

/*
 * Matches volumes to physical disks by disk number and changes the disk attributes around them.
 * The attribute setters open the disk, collect handles of its volumes, lock and dismount these
 * where the change needs it, set the attribute and then unlock and close everything. A lock
 * belongs to the handle that took it, so the same handles serve the whole sequence. Separately,
 * the identifiers of the disk holding Windows are worked out from the Windows directory and kept
 * in a set shared by all threads.
 */
#include "jolvoserver/platform/volumes.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/platform/log.h"
#include "port/os/device.h"
#include "port/os/file.h"
#include "port/os/volume.h"
#include "jolvoserver/platform/errors.h"

namespace {

constexpr uint32_t kNameSize = 1024;

// Guards the set below and is held for the whole computation, so threads asking at the same time
// wait for one result.
std::mutex g_rootfs_mutex;
std::set<std::string> g_rootfs_disk_ids;

// The reply is three 32-bit values: device type, device number, partition number. On failure
// `number` keeps its old value.
bool device_number(os::Handle h, uint32_t& number) {
  uint32_t v[3] = {};
  uint32_t returned = 0;
  if (!os::DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, v, sizeof v, &returned, nullptr)) return false;
  number = v[1];
  return true;
}

// Disk numbers of a volume's extents; false when they could not be read.
bool extent_disks(os::Handle volume, std::vector<uint32_t>& disks) {
  std::vector<uint8_t> buffer(1024, 0);
  uint32_t returned = 0;
  if (!os::DeviceIoControl(volume, os::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                           static_cast<uint32_t>(buffer.size()), &returned, nullptr))
    return false;
  uint32_t count;
  std::memcpy(&count, buffer.data(), 4);
  // The reply is an 8-byte header with the count, then 24 bytes per extent that begin with the
  // disk number. The bound stops at what was really returned: with 32 bytes extent 0 fits (8 + 24
  // = 32), while extent 1 would need 56. The 1024-byte buffer has room for 42 extents.
  for (uint32_t i = 0; i < count && 8 + 24 * (i + 1) <= std::min<size_t>(returned, buffer.size()); ++i) {
    uint32_t disk;
    std::memcpy(&disk, buffer.data() + 8 + 24 * i, 4);
    disks.push_back(disk);
  }
  return true;
}

// Visits every volume name of the machine, without its trailing backslash.
template <class F>
bool each_volume(F visit) {
  char name[kNameSize] = {};
  os::Handle find = os::FindFirstVolumeA(name, kNameSize);
  if (find == os::INVALID_HANDLE_VALUE) return false;
  do {
    std::string n(name);
    // With the trailing backslash CreateFileA would open the root directory of the volume; without
    // it, the volume device that the IOCTLs need.
    if (!n.empty() && n.back() == '\\') n.pop_back();
    visit(n);
  } while (os::FindNextVolumeA(find, name, kNameSize));
  os::FindVolumeClose(find);
  return true;
}

os::Handle open_rw(const std::string& path) {
  return os::CreateFileA(path, os::GENERIC_READ | os::GENERIC_WRITE, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                         os::OPEN_EXISTING, 0);
}

// Leaves the handles open, since set_disk_offline locks the same volumes a second time. The drive
// query after each unlock is made for the call alone; its result is dropped.
void unlock_all(const std::vector<os::Handle>& volumes) {
  for (auto v : volumes) {
    uint32_t returned = 0;
    os::DeviceIoControl(v, os::FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    os::GetLogicalDrives();
  }
}

void close_all(const std::vector<os::Handle>& volumes) {
  for (auto v : volumes) os::CloseHandle(v);
}

// `failure` is a format string picked at run time, hence fmt::runtime; it must take the path and
// the error code in that order. A failure is only logged, so the caller goes on to unlock and
// close its volumes.
void attribute(os::Handle disk, uint64_t mask, bool set, const char* failure, const std::string& path) {
  if (!set_disk_attributes(disk, mask, set))
    jolvo_log()->error(fmt::runtime(failure), path, os::GetLastError());
}

}  // namespace

// The mask names the bits to change and `attributes` their new values, so other attributes stay as
// they are. Setting read-only (0x2) sends 0x2 with mask 0x2; clearing it sends 0x0 with mask 0x2.
// Bytes 4 to 7, which include the persist flag, stay zero, so the change does not outlast a
// restart.
bool set_disk_attributes(os::Handle disk, uint64_t mask, bool set) {
  uint8_t record[40] = {};
  uint32_t version = 40;
  uint64_t attributes = set ? mask : 0;
  std::memcpy(record, &version, 4);
  std::memcpy(record + 8, &attributes, 8);
  std::memcpy(record + 16, &mask, 8);
  uint32_t returned = 0;
  return os::DeviceIoControl(disk, os::IOCTL_DISK_SET_DISK_ATTRIBUTES, record, sizeof record, nullptr, 0, &returned,
                             nullptr);
}

// Tries the lock up to five times without a pause. When all fail it warns and dismounts anyway,
// which cuts off handles that programs still have open on the volume.
void lock_and_dismount_volume(os::Handle volume) {
  uint32_t returned = 0;
  bool locked = false;
  for (int i = 0; i < 5 && !locked; ++i)
    locked = os::DeviceIoControl(volume, os::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
  if (!locked) jolvo_log()->warn("lock volume failed. last error = 0x{:08X}", os::GetLastError());
  os::DeviceIoControl(volume, os::FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
}

std::vector<os::Handle> get_disk_volumes(os::Handle disk) {
  std::vector<os::Handle> out;
  uint32_t number = 0;
  // Without the disk's number nothing can be matched, so the caller gets an empty list, the same
  // as for a disk without volumes.
  if (!device_number(disk, number)) return out;
  auto log = jolvo_log();
  each_volume([&](const std::string& name) {
    os::Handle v = os::CreateFileA(name, os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, os::OPEN_EXISTING, 0);
    if (v == os::INVALID_HANDLE_VALUE) {
      log->error("open {} failed. last error = 0x{:08X}", name, os::GetLastError());
      return;
    }
    std::vector<uint32_t> disks;
    if (!extent_disks(v, disks)) log->error("{} IOCTL failed. last error = 0x{:08X}", name, os::GetLastError());
    // A matching handle passes to the caller. When the extents could not be read the list is
    // empty, so the handle is closed here.
    if (std::find(disks.begin(), disks.end(), number) != disks.end()) out.push_back(v);
    else os::CloseHandle(v);
  });
  return out;
}

bool disk_has_volume(const std::string& path) {
  auto log = jolvo_log();
  std::set<uint32_t> used;
  each_volume([&](const std::string& name) {
    // No access rights are requested: asking for the extents needs none.
    os::Handle v = os::CreateFileA(name, 0, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, os::OPEN_EXISTING,
                                   os::FILE_FLAG_BACKUP_SEMANTICS);
    if (v == os::INVALID_HANDLE_VALUE) {
      log->error("open {} failed. last error = 0x{:08X}", name, os::GetLastError());
      return;
    }
    std::vector<uint32_t> disks;
    if (!extent_disks(v, disks)) {
      log->error("{} IOCTL failed. last error = 0x{:08X}", name, os::GetLastError());
    }
    used.insert(disks.begin(), disks.end());
    os::CloseHandle(v);
  });
  os::Handle disk = os::CreateFileA(path, os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, os::OPEN_EXISTING, 0);
  if (disk == os::INVALID_HANDLE_VALUE) {
    log->error("open {} failed. last error = 0x{:08X}", path, os::GetLastError());
    return true;
  }
  uint32_t number = 0;
  bool known = device_number(disk, number);
  // Logged before CloseHandle, which could replace the last error.
  if (!known) log->error("{} IOCTL failed. last error = 0x{:08X}", path, os::GetLastError());
  os::CloseHandle(disk);
  // A disk whose number cannot be read might carry a volume: count it as busy.
  if (!known) return true;
  return used.count(number) > 0;
}

// Returns kErrAgain only when the disk cannot be opened. A failed attribute call is logged and the
// result is still 0, so 0 does not prove that the disk changed state.
int set_disk_offline(const std::string& path, bool offline) {
  os::Handle disk = open_rw(path);
  if (disk == os::INVALID_HANDLE_VALUE) {
    jolvo_log()->debug("failed to open devpath[{}] LastError={}", path, os::GetLastError());
    return kErrAgain;
  }
  auto volumes = get_disk_volumes(disk);
  if (offline) {
    for (auto v : volumes) lock_and_dismount_volume(v);
    attribute(disk, os::DISK_ATTRIBUTE_READ_ONLY, true, "Set {} readonly failed. last error = 0x{:08X}", path);
    unlock_all(volumes);
    // Once unlocked, a volume can be mounted again by the next access, so the lock and dismount
    // are repeated before the disk goes offline.
    for (auto v : volumes) lock_and_dismount_volume(v);
    attribute(disk, os::DISK_ATTRIBUTE_OFFLINE, true, "Set {} offline failed. last error = 0x{:08X}", path);
    unlock_all(volumes);
  } else {
    attribute(disk, os::DISK_ATTRIBUTE_READ_ONLY, false, "Clear {} readonly failed. last error = 0x{:08X}", path);
    attribute(disk, os::DISK_ATTRIBUTE_OFFLINE, false, "Set {} online failed. last error = 0x{:08X}", path);
  }
  close_all(volumes);
  os::CloseHandle(disk);
  return 0;
}

// The order depends on the direction. Read-only is set while the volumes are locked and
// dismounted, so no file system is writing at that moment. Writable is set first and the volumes
// are dismounted afterwards, so that the next mount finds a writable disk.
int set_disk_readonly(const std::string& path, bool readonly) {
  os::Handle disk = open_rw(path);
  if (disk == os::INVALID_HANDLE_VALUE) {
    jolvo_log()->debug("failed to open devpath[{}] LastError={}", path, os::GetLastError());
    return kErrAgain;
  }
  auto volumes = get_disk_volumes(disk);
  if (!readonly)
    attribute(disk, os::DISK_ATTRIBUTE_READ_ONLY, false, "Clear {} readonly failed. last error = 0x{:08X}", path);
  for (auto v : volumes) lock_and_dismount_volume(v);
  if (readonly)
    attribute(disk, os::DISK_ATTRIBUTE_READ_ONLY, true, "Set {} readonly failed. last error = 0x{:08X}", path);
  unlock_all(volumes);
  close_all(volumes);
  os::CloseHandle(disk);
  return 0;
}

std::set<std::string> get_rootfs_disk_ids() {
  std::lock_guard lock(g_rootfs_mutex);
  // One identifier is enough to end the search for good; an empty set means that nothing was found
  // yet, and the steps below run again.
  if (!g_rootfs_disk_ids.empty()) return g_rootfs_disk_ids;
  auto log = jolvo_log();
  char16_t buffer[260] = {};
  if (os::GetWindowsDirectoryW(buffer, 260) == 0) {
    log->error("Failed to get Windows directory");
    return g_rootfs_disk_ids;
  }
  log->debug("win path: {}\n", wstring_to_string(buffer));
  char16_t mount[260] = {};
  if (!os::GetVolumePathNameW(buffer, mount, 260)) {
    log->error("Failed to get windows volume path: {}", os::GetLastError());
    return g_rootfs_disk_ids;
  }
  log->debug("vol path: {}", wstring_to_string(mount));
  char16_t volume[260] = {};
  // Needs a mount point that ends in a backslash, which GetVolumePathNameW delivers, e.g. "C:\".
  if (!os::GetVolumeNameForVolumeMountPointW(mount, volume, 260)) {
    log->error("Failed to get windows volume name: {}", os::GetLastError());
    return g_rootfs_disk_ids;
  }
  std::u16string name(volume);
  // Drops the trailing backslash of the volume name, so that the queries below open the volume and
  // not its root directory.
  if (!name.empty()) name.pop_back();
  std::string vol = wstring_to_string(name);
  log->debug("vol name: {}", vol);
  std::string nqn, model, serial, firmware, transport;
  uint64_t size = 0;
  if (jolvo_os_nvme_get_info(vol, nqn, model, serial, firmware, size, transport) == 0) {
    log->debug("got nqn {}", nqn);
    g_rootfs_disk_ids.insert(nqn);
  }
  std::string wwid;
  bool flag = false;
  // The call succeeds on a readable length alone; an empty WWID names no disk and must not
  // fill the set, or it would never be computed again.
  if (scsi_get_dev_info(vol, wwid, model, size, flag) == 0 && !wwid.empty()) {
    log->debug("got wwid {}", wwid);
    g_rootfs_disk_ids.insert(wwid);
  }
  return g_rootfs_disk_ids;
}

void reset_rootfs_disk_ids() {
  std::lock_guard lock(g_rootfs_mutex);
  g_rootfs_disk_ids.clear();
}

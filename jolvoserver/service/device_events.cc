// Device events: disk arrivals and removals from the device tree and the kernel driver's custom
// events. They reach the service one at a time on the host's device-event thread; each entry
// handler takes the service mutex itself and acts only while the service is ready.
#include <algorithm>
#include <cctype>

#include "jolvoserver/persistence/event_codes.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/driver_binding.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/platform/task_group.h"
#include "jolvoserver/platform/volumes.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/nvme_pci_drive.h"
#include "jolvoserver/storage/resource_notifier.h"
#include "port/os/device.h"
#include "port/os/file.h"

namespace {

// Written in lower case, because handle_disk_added lowers the path before it searches for this.
constexpr const char* kVdDiskMark = "scsi#disk&ven_jolvo&prod_virtual_drive";
// Put before the interface path of a local NVMe disk, this forms the key under which `pds` may
// hold it.
constexpr const char* kBlkPrefix = "jolvo.blk:";

// "\\.\PHYSICALDRIVEn" of an arrived disk, empty when its device number cannot be read.
std::string disk_path_of(const std::string& path) {
  auto log = jolvo_log();
  os::Handle disk = os::CreateFileW(string_to_wstring(path), os::GENERIC_READ,
                                    os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, os::OPEN_EXISTING, 0);
  if (disk == os::INVALID_HANDLE_VALUE) {
    log->debug("Failed to open devpath[{}] LastError={}", path, os::GetLastError());
    return {};
  }
  uint32_t number[3] = {};
  uint32_t returned = 0;
  bool ok = os::DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, number, sizeof number, &returned,
                                nullptr);
  // Saved before CloseHandle, which could overwrite the last error.
  uint32_t error = ok ? 0 : os::GetLastError();
  os::CloseHandle(disk);
  if (!ok) {
    log->debug("Failed to get drive number. LastError={}", error);
    return {};
  }
  return "\\\\.\\PHYSICALDRIVE" + std::to_string(number[1]);
}

}  // namespace

// Text made of blanks alone gives npos and so an empty string; "abc \r\n" gives "abc".
std::string trim_right(std::string_view text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1));
}

// Serves two kinds of arrival: the disk of one of our virtual drives, whose postponed work is
// finished, and a physical disk, which is passed to handle_pd_added under its identifier. The
// inventory is marked as changed before the mutex and the ready test, so that this happens even
// when the service does not act on the event.
void JolvoService::handle_disk_added(const std::string& path) {
  auto log = jolvo_log();
  log->debug("{}: {}", "JolvoService::handle_disk_added", path);
  nvme_inventory_changed();
  std::lock_guard lock(service_mutex);
  NvmeInventoryScope controllers;  // the drive's bring-up looks its controller up several times
  if (!ready) return;
  // Any arrival may bring work; a stopped kernel is asked to look.
  if (adaptive_gpu_kernel) {
    adaptive_request = true;
    if (gpu_kernel_stopped) kick_gpu_thread(false);
  }

  std::string disk_path = disk_path_of(path);
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!disk_path.empty() && lower.find(kVdDiskMark) != std::string::npos) finish_vd_disks(disk_path);

  std::string id;
  uint32_t type = 0;
  if (get_disk_id_by_path(path, id, type) >= 0) {
    log->debug("event thread: guid '{}' ({}) added", id, path);
    if (type == jvapi::PDT_NVME_PCI) {
      log->debug("event thread: got local nvme disk added");
      std::string key = kBlkPrefix + path;
      // Only an NVMe disk already registered under its block path is taken further. Any other
      // local NVMe disk ends here and never reaches handle_pd_added, which would try to unbind an
      // unknown one.
      if (!pds.count(key)) {
        log->debug("ignore nvme disk");
        return;
      }
      log->debug("event thread: convert guid {} to {}", id, key);
      id = key;
    } else if (type == jvapi::PDT_NVME_FABRIC) {
      log->debug("Ignore disk added event from NVMe-of disk");
      return;
    }
    // False tells handle_pd_added that the event came from the device tree, which makes it treat a
    // drive not yet marked missing as removed and plugged in again.
    if (handle_pd_added(id, false)) kick_gpu_thread(false);
  }
  log->debug("{} exit", "JolvoService::handle_disk_added");
}

// Goes through every virtual drive, not just the arrived one, since their device paths may have
// changed. Drives of a rescue or read-only group are all set read-only and skip the rest, so their
// pending clean or cache work stays queued. For the others only the drive whose path equals
// `disk_path` is finished.
void JolvoService::finish_vd_disks(const std::string& disk_path) {
  auto log = jolvo_log();
  for (auto& [dg_id, dg] : dgs) {
    bool readonly = (dg->flags & (jvapi::DGF_RESCUE | jvapi::DGF_READONLY)) != 0;
    for (auto& [vd_id, vd] : dg->vds) {
      // Must come first: both the read-only call and the comparison below use the refreshed path.
      vd.refresh_dev_path();
      if (notifier) notifier->notify({jvapi::JOLVO_VD});
      if (readonly) {
        if (set_disk_readonly(vd.get_dev_path(), true) != 0)
          log->warn("Failed to set readonly {} of DG{}/VD{}", true, vd.dg_id, vd.vd_id);
        continue;
      }
      if (vd.get_dev_path() != disk_path) continue;
      // Each is tried once; the VD operations log their own failures.
      std::pair<int, int> key{vd.dg_id, vd.vd_id};
      // erase returns how many entries it removed, so the test also takes the drive off the
      // pending set before the work starts. The clean runs before the write-back cache is turned
      // on.
      if (vd_clean_pending.erase(key)) vd.CleanVirtualDisk();
      if (vd_cache_pending.erase(key)) vd.enable_write_back_cache();
    }
  }
}

// Finds the drive by its device path, not by identifier, since a disk that is gone can no longer
// be asked for one. Without a match nothing but the NVMe bookkeeping changes.
void JolvoService::handle_disk_removed(const std::string& path) {
  auto log = jolvo_log();
  log->debug("{}: {}", "JolvoService::handle_disk_removed", path);
  nvme_inventory_changed();
  nvme_identity_gone(path);
  std::lock_guard lock(service_mutex);
  if (!ready) return;
  for (auto& [guid, pd] : pds) {
    if (pd->dev_path != path) continue;
    if (pd->pd_type == jvapi::PDT_NVME_FABRIC) {
      log->debug("Ignore disk removed event from NVMe-of disk");
    } else {
      // The key, not the drive's own field: the removal below may run through anything.
      std::string key = guid;
      if (handle_pd_removed(key)) kick_gpu_thread(false);
      log->debug("event thread: guid '{}' ({}) got removed", key, path);
    }
    // Leaves at the first match. The loop must not go on, because handle_pd_removed may have
    // changed `pds`.
    return;
  }
  log->debug("{} exit", "JolvoService::handle_disk_removed");
}

void JolvoService::handle_driver_event(uint32_t code, const std::string& nqn_text) {
  auto log = jolvo_log();
  std::string nqn = nqn_text;
  // For a name of blanks alone, or an empty one, find_last_not_of gives npos; adding 1 wraps to 0
  // and the whole string is erased.
  nqn.erase(nqn.find_last_not_of(' ') + 1);
  // Codes 0 and 1 are the arrival and removal of a controller; the inventory is marked before the
  // scope below is opened.
  if (code == 0 || code == 1) nvme_inventory_changed();
  std::lock_guard lock(service_mutex);
  NvmeInventoryScope controllers;
  // Code 4 is left out of the info log; it only starts the adaptive check.
  if (code != 4) log->info("jolvo event {} nqn {}", code, nqn);
  if (!ready) return;
  switch (code) {
    case 0:
      if (handle_pd_added(nqn, true)) kick_gpu_thread(false);
      break;
    case 1:
      if (handle_pd_removed(nqn)) kick_gpu_thread(false);
      break;
    case 2:
      log->debug("{}", "JolvoService::handle_pd_reset");
      break;
    case 3:
      log->debug("{}", "JolvoService::handle_pd_error");
      break;
    case 4:
      adaptive_check();
      break;
    default:
      break;
  }
}

// Rebinds a known local NVMe drive to our driver when its controller shows up. It changes no drive
// state itself. Unknown identifiers and drives of other types are left alone.
void JolvoService::handle_nvme_subsys_added(const std::string& identifier) {
  auto log = jolvo_log();
  std::string id = trim_right(identifier);
  nvme_inventory_changed();
  std::lock_guard lock(service_mutex);
  NvmeInventoryScope controllers;
  log->debug("{}: {}", "JolvoService::handle_nvme_subsys_added", id);
  if (!ready) return;
  auto it = pds.find(id);
  if (it == pds.end() || it->second->pd_type != jvapi::PDT_NVME_PCI) return;
  // Kernel memory is forced before the binding, so that our driver takes the controller with it.
  // The unlock needs a drive of our driver (a drive number to unlock through): it follows in
  // handle_pd_added once the drive is back.
  if (it->second->dblfwd_forced) ioctl_forcekmem_set(driver, driver_nqn(id));
  platform_error_as_result("Failed to bind " + id + " to the product's driver; it stays as it is until its next "
                           "event or the next start",
                           [&] { return bind_nqn(id); });
}

// Expects the service mutex to be held, as both event handlers here do. The result tells the
// caller whether to wake the GPU thread: true once a detach or an attach has been queued. An
// unknown identifier is given back to the inbox driver and yields false.
bool JolvoService::handle_pd_added(const std::string& guid, bool from_driver_event) {
  auto log = jolvo_log();
  log->debug("{}", "JolvoService::handle_pd_added");
  auto it = pds.find(guid);
  if (it == pds.end()) {
    log->debug("Got PD added event of unknown NVMe: {}", guid);
    platform_error_as_result("Failed to give " + guid + " back to the inbox driver; it stays as it is until its "
                             "next event or the next start",
                             [&] { return unbind_nqn(guid); });
    return false;
  }
  auto pd = it->second;
  const int pd_id = pd->pd_id, dg_id = pd->dg_id;
  bool relaunch = false;
  // A drive that is not missing was never reported as removed. From our driver this is taken as a
  // repeated event and ignored. From the device tree it means that the removal was missed, so it
  // is made up for here before the drive is plugged in.
  if (pd->state != jvapi::PDS_MISSING) {
    if (from_driver_event) {
      log->debug("PD{}: ignore hotplug event in state {}", pd_id, pd_state_to_string(pd->state));
      return false;
    }
    log->warn("PD{}: hotplugged while not removed previously; remove it first", pd_id);
    if (int rc = pd->hot_removed(); rc < 0) {
      log->warn("PD {}: hot-remove failed: {}", pd_id, rc);
      return false;
    }
    log->info("PD{} hot-removed", pd_id);
    config->update_pd(JolvoPhysicalDrive::view_of(pd));
    save_config();
    if (dg_id >= 0) {
      // The group still works with the old instance of the drive. The detach is queued before the
      // attach further down, and `relaunch` remembers it so that later failures still wake the
      // thread.
      detach_pending.push_back(pd);
      relaunch = true;
    }
  }
  if (int rc = pd->hot_plugged(); rc < 0) {
    log->warn("PD{}: hotplug failed: {}", pd_id, rc);
    // Not simply false: if the missed removal queued a detach above, the thread must run even
    // though the drive did not come back.
    return relaunch;
  }
  // Only a local NVMe drive with a stored key is unlocked, and this happens before the drive is
  // recorded as plugged in or queued for its group.
  if (pd->pd_type == jvapi::PDT_NVME_PCI && !pd->sed_key.empty()) {
    auto* nvme = dynamic_cast<NVMePCIDrive*>(pd.get());
    if (nvme && nvme->sed_unlock() != 0) {
      // A locked drive serves nothing: it stays missing, as at creation.
      log->error("{}: SED unlock failed", guid);
      pd->hot_removed();
      return relaunch;
    }
  }
  record_pd_event(kEventPdHotPlugged, pd_id);
  auto dg = dg_id >= 0 ? dgs.find(dg_id) : dgs.end();
  // A drive outside any group, or one whose group is not found, is saved as present but not queued
  // for attaching. The result is then true only if a detach was queued.
  if (dg == dgs.end()) {
    if (dg_id >= 0) log->warn("PD{}: DG{} not found; handled as a drive outside any DG", pd_id, dg_id);
    config->update_pd(JolvoPhysicalDrive::view_of(pd));
    save_config();
    return relaunch;
  }
  // A resync already under way starts again from position 0, since the part it has passed did not
  // include the returning drive.
  if (dg->second->state == jvapi::DGS_RESYNC) {
    dg->second->sync_pos = 0;
    dg->second->resync_restart = true;
  }
  attach_pending.push_back(pd);
  config->update_dg(dg->second->view());
  save_config();
  return true;
}

// Takes the key of `pds`. Unknown and already missing drives give false, so a removal reported by
// both the device tree and our driver is recorded and queued only once.
bool JolvoService::handle_pd_removed(const std::string& guid) {
  auto log = jolvo_log();
  log->debug("{}: guid '{}'", "JolvoService::handle_pd_removed", guid);
  auto it = pds.find(guid);
  if (it == pds.end()) return false;
  // A copy of the shared pointer keeps the drive alive for the calls below, whatever happens to
  // the map entry.
  auto pd = it->second;
  if (pd->state == jvapi::PDS_MISSING) {
    log->warn("PD{}: already missing", pd->pd_id);
    return false;
  }
  if (int rc = pd->hot_removed(); rc < 0) {
    log->warn("PD{}: hot-remove failed: {}", pd->pd_id, rc);
    return false;
  }
  return pd_went_missing(pd);
}

// Expects the drive to be marked missing already, because the saved view is taken from its present
// state. It records the event, stores the state and, for a member of a group, queues the detach.
// True asks the caller to wake the GPU thread; a drive outside any group needs no such work.
bool JolvoService::pd_went_missing(const PhysicalDrivePtr& pd) {
  record_pd_event(kEventPdHotRemoved, pd->pd_id);
  config->update_pd(JolvoPhysicalDrive::view_of(pd));
  save_config();
  if (pd->dg_id < 0) return false;
  detach_pending.push_back(pd);
  return true;
}

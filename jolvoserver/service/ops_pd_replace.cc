// Replacement of a failed, offline or missing DG member by a new device: checks that change
// nothing, then the old PD leaves its slot and its record, the new device is created under the
// old id and takes the slot; when it cannot be created the old PD is put back.
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/platform/volumes.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/service/ops_pd.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/other_drives.h"
#include "jolvoserver/storage/physical_drive.h"

namespace {

constexpr uint64_t kMetadataBytes = 0x4000000;  // 64 MiB at the end of a drive with metadata
constexpr uint64_t kFakeSectors = 0x80000000;

grpc::Status failed(grpc::StatusCode code, const std::string& text) {
  jolvo_log()->error("PDReplace: {}", text);
  return grpc::Status(code, text);
}

grpc::Status refused(grpc::StatusCode code, const std::string& text) { return grpc::Status(code, text); }

// The usable sectors of an NVMe namespace: what lies before the metadata area. A namespace no
// larger than that area has none.
uint64_t nvme_usable_sectors(uint64_t bytes, bool metadata) {
  if (!metadata) return bytes / 512;
  return bytes > kMetadataBytes ? (bytes - kMetadataBytes) / 512 : 0;
}

}  // namespace

grpc::Status JolvoService::PhysicalDriveReplace(Ctx* /*context*/, const jvapi::PhysicalDriveReplaceRequest* request,
                                                jvapi::PhysicalDriveReplaceReply* /*reply*/) {
  auto log = jolvo_log();
  const std::string text = trim_right(request->new_dev());
  const int old_id = request->old_pd_id();
  const std::string old_word = "PD" + std::to_string(old_id);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  std::lock_guard hold(service_mutex);
  NvmeInventoryScope controllers;

  // --- the new device
  std::string guid, path;
  int type = jvapi::PDT_UNKNOWN;
  NvmeSubsystemList inventory;
  if (is_interface_path(text)) {
    path = text;
    uint32_t found_type = 0;
    if (get_disk_id_by_path(path, guid, found_type) != 0)
      return failed(grpc::StatusCode::NOT_FOUND, "Not found device path " + path);
    type = static_cast<int>(found_type);
  } else {
    if (list_nvme_disks(inventory) != 0) return failed(grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
    guid = text;
    if (resolve_wwid(guid, path, type, &inventory) != 0)
      return failed(grpc::StatusCode::NOT_FOUND, "Not found device guid " + guid);
    // Only a disk of the machine, never a file the caller names.
    if (type == jvapi::PDT_GENERIC_BLK && !is_present_disk_path(path)) {
      const std::string why = "Invalid device path " + text;
      log->warn("PDReplace: {}", why);
      return refused(grpc::StatusCode::INVALID_ARGUMENT, why);
    }
  }
  if (disk_has_volume(path)) {
    const std::string why = "Device " + guid + " is busy";
    log->warn("PDReplace: {}", why);
    return refused(grpc::StatusCode::FAILED_PRECONDITION, why);
  }

  // --- the old PD and its group
  auto record_it = config->message().pd_map_v3().find(old_id);
  if (record_it == config->message().pd_map_v3().end())
    return refused(grpc::StatusCode::NOT_FOUND, old_word + " not found");
  const jvapi::PhysicalDriveConfig old_record = record_it->second;
  auto pd_it = pds.find(old_record.guid());
  if (pd_it == pds.end()) return refused(grpc::StatusCode::NOT_FOUND, old_word + " not found");
  PhysicalDrivePtr old_pd = pd_it->second;
  log->info("PD{}: Replace with {}", old_id, text);

  if (old_pd->pd_type != type)
    return failed(grpc::StatusCode::UNAVAILABLE, "New device " + path + " type " + pd_type_to_string(type) + " not match PD" +
                                                     std::to_string(old_id) + " type " + pd_type_to_string(old_pd->pd_type));
  const int dg_id = old_pd->dg_id;
  if (dg_id < 0)
    return refused(grpc::StatusCode::FAILED_PRECONDITION,
                   "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" "
                   "command to create desired PD");
  auto dg_it = dgs.find(dg_id);
  if (dg_it == dgs.end() || !is_dg_state_active(dg_it->second->state))
    return refused(grpc::StatusCode::FAILED_PRECONDITION,
                   "DG" + std::to_string(dg_id) + " not active; Replacing PD of it does not make sense.");
  std::shared_ptr<JolvoDriveGroup> dg = dg_it->second;
  const bool no_metadata = old_pd->flags & jvapi::PDF_NO_METADATA;

  // --- its size
  uint64_t sectors = 0;
  switch (type) {
    case jvapi::PDT_NVME_PCI: {
      std::string nqn, model, serial, firmware, transport;
      uint64_t bytes = 0;
      NvmeCapabilityInfo capability;
      if (jolvo_os_nvme_get_info(path, nqn, model, serial, firmware, bytes, transport, &capability) != 0)
        return failed(grpc::StatusCode::NOT_FOUND, "Failed to get info of " + path);
      if (std::string reason = check_nvme_capabilities(capability); !reason.empty())
        return failed(grpc::StatusCode::FAILED_PRECONDITION, "New device " + text + " " + reason);
      sectors = nvme_usable_sectors(bytes, !no_metadata);
      break;
    }
    case jvapi::PDT_NVME_FABRIC: {
      if (inventory.subsystems.empty() && list_nvme_disks(inventory) != 0)
        return failed(grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
      auto ref = inventory.wwids.find(guid);
      if (ref == inventory.wwids.end()) return failed(grpc::StatusCode::NOT_FOUND, "Failed to find " + path);
      auto subsystem = inventory.subsystems.find(ref->second.nqn);
      if (subsystem != inventory.subsystems.end()) {
        auto ns = subsystem->second.namespaces.find(ref->second.nsid);
        if (ns != subsystem->second.namespaces.end()) sectors = ns->second.size / 512;
      }
      break;
    }
    case jvapi::PDT_SCSI:
    case jvapi::PDT_GENERIC_BLK: {
      uint64_t bytes = 0;
      if (get_disk_size(path, bytes) != 0) return failed(grpc::StatusCode::NOT_FOUND, "Failed to get size of " + path);
      sectors = bytes / 512;
      break;
    }
    case jvapi::PDT_FAKE: sectors = kFakeSectors; break;
    default: return failed(grpc::StatusCode::FAILED_PRECONDITION, "Unknown new device type " + pd_type_to_string(type));
  }
  const uint64_t required = dg->pd_required_sectors();
  if (sectors < required)
    return failed(grpc::StatusCode::FAILED_PRECONDITION, "New device " + text + " is too small (" +
                                                             std::to_string(sectors) + " < " +
                                                             std::to_string(required) + ")");
  if (pds.contains(guid))
    return failed(grpc::StatusCode::ALREADY_EXISTS, "New device " + text + " has already created");
  if (old_pd->state != jvapi::PDS_FAILED && old_pd->state != jvapi::PDS_OFFLINE && old_pd->state != jvapi::PDS_MISSING)
    return refused(grpc::StatusCode::FAILED_PRECONDITION, old_word + " not in FAILED|OFFLINE|MISSING state");
  const std::set<std::string> rootfs = get_rootfs_disk_ids();
  if (rootfs.contains(guid))
    return failed(grpc::StatusCode::FAILED_PRECONDITION, "New device " + text + " is used by rootfs.");

  // --- from here on the old PD leaves its slot
  const int index = dg->detach_pd(old_pd);
  if (index < 0) {
    const std::string why = "Failed to remove " + old_word + " from DG" + std::to_string(dg_id);
    log->error("DGReplace: {}", why);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, why);
  }
  const std::string old_guid = old_pd->guid;
  const auto old_type = old_pd->pd_type;
  const uint32_t old_flags = old_pd->flags;
  const bool old_dblfwd = old_pd->dblfwd_forced;
  const uint32_t old_timeout = old_pd->timeout_ms;
  const uint64_t old_restricted = old_pd->restricted_nr_sects;
  const uint64_t old_uuid = old_pd->uuid;
  old_pd.reset();

  jvapi::PhysicalDriveDeleteParameter removal;
  removal.add_pd_ids(static_cast<uint32_t>(old_id));
  jvapi::PhysicalDriveDeleteReply removed;
  if (grpc::Status s = delete_pds_locked(removal, &removed, true); !s.ok()) {
    log->error("PDReplace: Failed to delete PD{}", old_id);
    return s;
  }
  if (removed.failed_pds_size() != 0) {
    // A platform error kept the old PD: back into its slot, and the new device is left alone.
    if (auto back = pds.find(old_guid); back != pds.end()) {
      dg->attach_replacement_pd(back->second, index);
      config->update_pd(JolvoPhysicalDrive::view_of(back->second));
    }
    config->update_dg(dg->view());
    save_config();
    return failed(grpc::StatusCode::UNAVAILABLE, removed.failed_pds(0).error_message());
  }

  jvapi::PhysicalDriveCreateParameter creation;
  creation.add_nvme_devs(guid);
  creation.set_door_bell_forward(old_dblfwd);
  creation.add_pd_ids(old_id);
  creation.set_no_metadata(no_metadata);
  creation.set_uuid(old_uuid);
  jvapi::PhysicalDriveCreateReply created;
  grpc::Status outcome = create_pds_locked(creation, rootfs, &created, true);
  if (!outcome.ok() || created.pds_size() == 0) {
    log->error("PDReplace: Unexpected error to create PD with new device {}", text);
    if (outcome.ok()) outcome = grpc::Status(grpc::StatusCode::UNKNOWN, "Cannot find new created PD" + std::to_string(old_id));
  } else if (created.pds(0).code() != 0) {
    log->error("PDReplace: Failed to create PD with new device {}", text);
    outcome = grpc::Status(static_cast<grpc::StatusCode>(created.pds(0).code()), created.pds(0).error_message());
  } else if (auto it = pds.find(guid); it == pds.end()) {
    outcome = failed(grpc::StatusCode::UNKNOWN, "Cannot find new created PD" + std::to_string(old_id));
  } else {
    dg->attach_replacement_pd(it->second, index);
    attach_pending.push_back(it->second);
    kick_gpu_thread(false);
    config->update_dg(dg->view());
    grpc::Status saved = save_config_answer("PDReplace: ");
    log->info("PD{}: Replace with {} successfully", old_id, text);
    return saved;
  }

  // --- the new device did not come up: the old PD goes back into its slot
  log->error("PDReplace: Replace failed, trying to recover previous PD {}", old_guid);
  config->add_pd(old_guid, old_type, old_flags, old_id, old_timeout, old_restricted, old_record.uuid());
  auto back = config->message().pd_map_v3().find(old_id);
  PhysicalDrivePtr restored;
  if (back != config->message().pd_map_v3().end())
    restored = create_physical_drive(storage, dma, gpu, back->second);
  if (!restored) {
    log->error("PDReplace: Failed to recover previous PD {}", old_guid);
    save_config();
    return outcome;
  }
  pds.emplace(old_guid, restored);
  dg->attach_replacement_pd(restored, index);
  if (old_type == jvapi::PDT_NVME_PCI && ioctl_pd_replace(driver, driver_nqn(old_guid), dg_id) < 0)
    log->warn(
        "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since we don't use this PD any "
        "more");
  config->update_pd(JolvoPhysicalDrive::view_of(restored));
  save_config();
  return outcome;
}

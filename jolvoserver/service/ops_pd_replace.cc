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

// The device that takes the member's place, as the caller named it.
struct ReplacementDevice {
  // The caller's text supplies one of the two and the lookup supplies the other. The guid is the
  // key under which the new PD is later found in pds.
  std::string guid, path;
  int type = jvapi::PDT_UNKNOWN;
  // Filled when the caller gives a GUID. After an interface path it is still empty, and the size
  // step scans for itself if it needs it.
  NvmeSubsystemList inventory;
};

// The member that leaves: found by the checks, then what its put-back needs once it is gone.
struct ReplacedMember {
  int id = -1;
  int dg_id = -1;
  // A copy, because the deletion removes the entry from the configuration.
  jvapi::PhysicalDriveConfig record;
  // Held only until the values below are copied; the swap lets go of it before the deletion.
  PhysicalDrivePtr pd;
  std::shared_ptr<JolvoDriveGroup> dg;
  bool no_metadata = false;
  // Read once by the checks and passed on to the creation, so both judge the new device by the
  // same set.
  std::set<std::string> rootfs;
  int index = -1;  // its slot in the DG
  // From here down, the values are read from the live PD after it has left its slot, while it
  // still exists.
  std::string guid;
  jvapi::PhysicalDriveType type = jvapi::PDT_UNKNOWN;
  uint32_t flags = 0;
  bool dblfwd = false;
  uint32_t timeout_ms = 0;
  uint64_t restricted_sects = 0;
  uint64_t uuid = 0;
};

namespace {

constexpr uint64_t kMetadataBytes = 0x4000000;  // 64 MiB at the end of a drive with metadata
// A fake drive has no size to read, so it counts as 2147483648 sectors of 512 bytes, which is 1
// TiB.
constexpr uint64_t kFakeSectors = 0x80000000;

// Logs the error as well as returning it, unlike refused() below, which leaves any logging to its
// caller.
grpc::Status failed(grpc::StatusCode code, const std::string& text) {
  jolvo_log()->error("PDReplace: {}", text);
  return grpc::Status(code, text);
}

grpc::Status refused(grpc::StatusCode code, const std::string& text) { return grpc::Status(code, text); }

// The usable sectors of an NVMe namespace: what lies before the metadata area. A namespace no
// larger than that area has none.
uint64_t nvme_usable_sectors(uint64_t bytes, bool metadata) {
  // For 4 GiB, this gives 8388608 sectors without metadata and 8257536 with it, as the 64 MiB area
  // takes 131072 sectors.
  if (!metadata) return bytes / 512;
  // The comparison comes first because the subtraction is unsigned: a namespace smaller than the
  // area would wrap round to a huge size and pass the fit check.
  return bytes > kMetadataBytes ? (bytes - kMetadataBytes) / 512 : 0;
}

// The device a replacement names: by interface path, or by GUID through the inventory, which
// the size step reuses. A refusal when it is not a usable disk of this machine.
std::optional<grpc::Status> find_new_device(const std::string& text, ReplacementDevice& device) {
  auto log = jolvo_log();
  if (is_interface_path(text)) {
    device.path = text;
    uint32_t found_type = 0;
    if (get_disk_id_by_path(device.path, device.guid, found_type) != 0)
      return failed(grpc::StatusCode::NOT_FOUND, "Not found device path " + device.path);
    device.type = static_cast<int>(found_type);
  } else {
    // A failed scan is answered as UNAVAILABLE, to keep it apart from a GUID that the scan did not
    // find.
    if (list_nvme_disks(device.inventory) != 0) return failed(grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
    device.guid = text;
    if (resolve_wwid(device.guid, device.path, device.type, &device.inventory) != 0)
      return failed(grpc::StatusCode::NOT_FOUND, "Not found device guid " + device.guid);
    // Only a disk of the machine, never a file the caller names.
    if (device.type == jvapi::PDT_GENERIC_BLK && !is_present_disk_path(device.path)) {
      const std::string why = "Invalid device path " + text;
      log->warn("PDReplace: {}", why);
      return refused(grpc::StatusCode::INVALID_ARGUMENT, why);
    }
  }
  // Covers both ways of naming the device. create_pds_locked skips its own volume check during a
  // replacement, so a disk with a volume has to be stopped here.
  if (disk_has_volume(device.path)) {
    const std::string why = "Device " + device.guid + " is busy";
    log->warn("PDReplace: {}", why);
    return refused(grpc::StatusCode::FAILED_PRECONDITION, why);
  }
  return std::nullopt;
}

// The sectors the new device offers a DG member, metadata area left out when it keeps one.
std::optional<grpc::Status> new_device_sectors(const std::string& text, ReplacementDevice& device, bool no_metadata,
                                               uint64_t& sectors) {
  const std::string& path = device.path;
  // Set to zero first, so a path that finds no size offers no sectors.
  sectors = 0;
  switch (device.type) {
    case jvapi::PDT_NVME_PCI: {
      std::string nqn, model, serial, firmware, transport;
      uint64_t bytes = 0;
      NvmeCapabilityInfo capability;
      if (jolvo_os_nvme_get_info(path, nqn, model, serial, firmware, bytes, transport, &capability) != 0)
        return failed(grpc::StatusCode::NOT_FOUND, "Failed to get info of " + path);
      // The creation makes the same check, but by then the old PD is gone. Refusing here leaves
      // the group untouched.
      if (std::string reason = check_nvme_capabilities(capability); !reason.empty())
        return failed(grpc::StatusCode::FAILED_PRECONDITION, "New device " + text + " " + reason);
      sectors = nvme_usable_sectors(bytes, !no_metadata);
      return std::nullopt;
    }
    case jvapi::PDT_NVME_FABRIC: {
      NvmeSubsystemList& inventory = device.inventory;
      // The inventory is empty when the device was named by path, so it is scanned now; after a
      // GUID, the earlier scan is reused.
      if (inventory.subsystems.empty() && list_nvme_disks(inventory) != 0)
        return failed(grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
      // The size takes two steps: the GUID gives an NQN and a namespace id, and those lead to the
      // namespace entry. If either is absent, sectors stays 0 and the caller's size check turns
      // the device down for any group that requires space.
      auto ref = inventory.wwids.find(device.guid);
      if (ref == inventory.wwids.end()) return failed(grpc::StatusCode::NOT_FOUND, "Failed to find " + path);
      auto subsystem = inventory.subsystems.find(ref->second.nqn);
      if (subsystem != inventory.subsystems.end()) {
        auto ns = subsystem->second.namespaces.find(ref->second.nsid);
        if (ns != subsystem->second.namespaces.end()) sectors = ns->second.size / 512;
      }
      return std::nullopt;
    }
    case jvapi::PDT_SCSI:
    case jvapi::PDT_GENERIC_BLK: {
      uint64_t bytes = 0;
      if (get_disk_size(path, bytes) != 0) return failed(grpc::StatusCode::NOT_FOUND, "Failed to get size of " + path);
      sectors = bytes / 512;
      return std::nullopt;
    }
    case jvapi::PDT_FAKE: sectors = kFakeSectors; return std::nullopt;
    // A type that the lookup left at PDT_UNKNOWN ends here too.
    default:
      return failed(grpc::StatusCode::FAILED_PRECONDITION, "Unknown new device type " + pd_type_to_string(device.type));
  }
}

}  // namespace

grpc::Status JolvoService::PhysicalDriveReplace(Ctx* /*context*/, const jvapi::PhysicalDriveReplaceRequest* request,
                                                jvapi::PhysicalDriveReplaceReply* /*reply*/) {
  const std::string text = trim_right(request->new_dev());
  const int old_id = request->old_pd_id();
  // Held through the checks, the deletion and the creation, so no other call that takes this mutex
  // sees the group between the two drives. That is why the swap calls the _locked forms, which do
  // not take it themselves.
  std::lock_guard hold(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  NvmeInventoryScope controllers;

  ReplacementDevice device;
  if (auto refusal = find_new_device(text, device)) return *refusal;
  // Filled by the checks and completed by the swap. Up to the call of swap_replaced_member, a
  // refusal needs no undoing.
  ReplacedMember member;
  if (auto refusal = find_replaced_member(old_id, text, device, member)) return *refusal;
  return swap_replaced_member(text, device, member);
}

std::optional<grpc::Status> JolvoService::find_replaced_member(int old_id, const std::string& text,
                                                               ReplacementDevice& device, ReplacedMember& member) {
  auto log = jolvo_log();
  const std::string old_word = "PD" + std::to_string(old_id);
  const int type = device.type;
  const std::string& path = device.path;

  // --- the old PD and its group
  auto record_it = config->message().pd_map_v3().find(old_id);
  // The PD must have both a record in the configuration and a live object in pds; lacking either
  // gives the same answer.
  if (record_it == config->message().pd_map_v3().end())
    return refused(grpc::StatusCode::NOT_FOUND, old_word + " not found");
  member.id = old_id;
  member.record = record_it->second;
  auto pd_it = pds.find(member.record.guid());
  if (pd_it == pds.end()) return refused(grpc::StatusCode::NOT_FOUND, old_word + " not found");
  PhysicalDrivePtr old_pd = pd_it->second;
  member.pd = old_pd;
  log->info("PD{}: Replace with {}", old_id, text);

  // A member is replaced only by a device of its own type, for example SCSI by SCSI. This also
  // lets the put-back and the creation share the old PD's settings.
  if (old_pd->pd_type != type)
    return failed(grpc::StatusCode::UNAVAILABLE, "New device " + path + " type " + pd_type_to_string(type) + " not match PD" +
                                                     std::to_string(old_id) + " type " + pd_type_to_string(old_pd->pd_type));
  const int dg_id = old_pd->dg_id;
  // A negative id means that the PD belongs to no group, so there is no slot for a new device to
  // take.
  if (dg_id < 0)
    return refused(grpc::StatusCode::FAILED_PRECONDITION,
                   "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" "
                   "command to create desired PD");
  auto dg_it = dgs.find(dg_id);
  if (dg_it == dgs.end() || !is_dg_state_active(dg_it->second->state))
    return refused(grpc::StatusCode::FAILED_PRECONDITION,
                   "DG" + std::to_string(dg_id) + " not active; Replacing PD of it does not make sense.");
  member.dg_id = dg_id;
  member.dg = dg_it->second;
  // The new device follows the old PD in keeping metadata or not, and this decides how many
  // sectors it can offer below.
  member.no_metadata = old_pd->flags & jvapi::PDF_NO_METADATA;

  // --- the new device's fit
  uint64_t sectors = 0;
  if (auto refusal = new_device_sectors(text, device, member.no_metadata, sectors)) return refusal;
  const uint64_t required = member.dg->pd_required_sectors();
  // An exact fit is accepted. A group requiring 8257536 sectors takes a 4 GiB NVMe drive with
  // metadata, but refuses one that is a single sector smaller.
  if (sectors < required)
    return failed(grpc::StatusCode::FAILED_PRECONDITION, "New device " + text + " is too small (" +
                                                             std::to_string(sectors) + " < " +
                                                             std::to_string(required) + ")");
  // The old PD is itself still in pds, so naming the device that is to be replaced is refused here
  // as well.
  if (pds.contains(device.guid))
    return failed(grpc::StatusCode::ALREADY_EXISTS, "New device " + text + " has already created");
  // A member in another state may still be serving the group, so it is not taken out of its slot.
  if (old_pd->state != jvapi::PDS_FAILED && old_pd->state != jvapi::PDS_OFFLINE && old_pd->state != jvapi::PDS_MISSING)
    return refused(grpc::StatusCode::FAILED_PRECONDITION, old_word + " not in FAILED|OFFLINE|MISSING state");
  member.rootfs = get_rootfs_disk_ids();
  if (member.rootfs.contains(device.guid))
    return failed(grpc::StatusCode::FAILED_PRECONDITION, "New device " + text + " is used by rootfs.");
  return std::nullopt;
}

grpc::Status JolvoService::swap_replaced_member(const std::string& text, const ReplacementDevice& device,
                                                ReplacedMember& member) {
  auto log = jolvo_log();
  const int old_id = member.id;
  const std::string old_word = "PD" + std::to_string(old_id);
  std::shared_ptr<JolvoDriveGroup> dg = member.dg;
  const int dg_id = member.dg_id;

  // --- from here on the old PD leaves its slot
  const int index = dg->detach_pd(member.pd);
  // The detach has to come before the deletion, which refuses a PD still flagged as used by a
  // group. If it fails, no record has been removed yet, so the call returns without a put-back.
  if (index < 0) {
    const std::string why = "Failed to remove " + old_word + " from DG" + std::to_string(dg_id);
    log->error("DGReplace: {}", why);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, why);
  }
  // These copies are what a put-back rebuilds the old PD from, so they must be taken before the
  // object is released below.
  member.index = index;
  member.guid = member.pd->guid;
  member.type = member.pd->pd_type;
  member.flags = member.pd->flags;
  member.dblfwd = member.pd->dblfwd_forced;
  member.timeout_ms = member.pd->timeout_ms;
  member.restricted_sects = member.pd->restricted_nr_sects;
  member.uuid = member.pd->uuid;
  // The deletion tears the drive down by dropping its own hold and then unbinds the controller. A
  // hold kept here would keep the drive alive past that point.
  member.pd.reset();

  jvapi::PhysicalDriveDeleteParameter removal;
  removal.add_pd_ids(static_cast<uint32_t>(old_id));
  jvapi::PhysicalDriveDeleteReply removed;
  // With the last argument true, a failed save is not reported by the deletion, because a later
  // save here covers it. A drive that could not be deleted shows up in failed_pds while the status
  // is still OK, hence the second check below.
  if (grpc::Status s = delete_pds_locked(removal, &removed, true); !s.ok()) {
    log->error("PDReplace: Failed to delete PD{}", old_id);
    return s;
  }
  if (removed.failed_pds_size() != 0) {
    // A platform error kept the old PD: back into its slot, and the new device is left alone.
    if (auto back = pds.find(member.guid); back != pds.end()) {
      // The deletion has already returned the drive to pds and restored its record. Only the slot
      // is left to fill, at the index it had before.
      dg->attach_replacement_pd(back->second, index);
      config->update_pd(JolvoPhysicalDrive::view_of(back->second));
    }
    config->update_dg(dg->view());
    save_config();
    return failed(grpc::StatusCode::UNAVAILABLE, removed.failed_pds(0).error_message());
  }

  jvapi::PhysicalDriveCreateParameter creation;
  creation.add_nvme_devs(device.guid);
  creation.set_door_bell_forward(member.dblfwd);
  // The deletion freed the old id, so the new device can ask for it and the PD number stays the
  // same for users of the group.
  creation.add_pd_ids(old_id);
  creation.set_no_metadata(member.no_metadata);
  // The new device takes over the old PD's uuid along with its id.
  creation.set_uuid(member.uuid);
  jvapi::PhysicalDriveCreateReply created;
  // The last argument skips the volume check, made earlier, and leaves the answer about saving to
  // this function.
  grpc::Status outcome = create_pds_locked(creation, member.rootfs, &created, true);
  // The creation reports a refused device in its own result and still returns OK, so the status,
  // the number of results and the result code are each looked at. Every failing branch leaves its
  // reason in outcome and falls through to the put-back.
  if (!outcome.ok() || created.pds_size() == 0) {
    log->error("PDReplace: Unexpected error to create PD with new device {}", text);
    if (outcome.ok()) outcome = grpc::Status(grpc::StatusCode::UNKNOWN, "Cannot find new created PD" + std::to_string(old_id));
  } else if (created.pds(0).code() != 0) {
    log->error("PDReplace: Failed to create PD with new device {}", text);
    outcome = grpc::Status(static_cast<grpc::StatusCode>(created.pds(0).code()), created.pds(0).error_message());
  } else if (auto it = pds.find(device.guid); it == pds.end()) {
    outcome = failed(grpc::StatusCode::UNKNOWN, "Cannot find new created PD" + std::to_string(old_id));
  } else {
    // The same index keeps the order of the group's members unchanged.
    dg->attach_replacement_pd(it->second, index);
    // Queued before the thread is kicked, so that the new member is already waiting when the
    // thread looks.
    attach_pending.push_back(it->second);
    kick_gpu_thread(false);
    config->update_dg(dg->view());
    // Saved after the group's view is updated, so the file holds the new member in its slot. If
    // the save fails, the caller gets that error, but the replacement stays in place.
    grpc::Status saved = save_config_answer("PDReplace: ");
    log->info("PD{}: Replace with {} successfully", old_id, text);
    return saved;
  }
  // Only failures arrive here. The caller is told why the replacement failed, whatever becomes of
  // the put-back.
  put_back_replaced_member(member);
  return outcome;
}

// Rebuilds the old PD from the saved values and returns it to its slot. It reports problems only
// in the log, since the caller already has an error to answer with.
void JolvoService::put_back_replaced_member(const ReplacedMember& member) {
  auto log = jolvo_log();
  const std::string& old_guid = member.guid;
  log->error("PDReplace: Replace failed, trying to recover previous PD {}", old_guid);
  // The deletion removed the record, so it is added again under the old id, with the same flags,
  // time-out and restriction.
  config->add_pd(old_guid, member.type, member.flags, member.id, member.timeout_ms, member.restricted_sects,
                 member.record.uuid());
  // The drive is built from the record as the configuration now holds it; if the record was not
  // added, restored stays empty and is handled below.
  auto back = config->message().pd_map_v3().find(member.id);
  PhysicalDrivePtr restored;
  if (back != config->message().pd_map_v3().end())
    restored = create_physical_drive(storage, dma, gpu, back->second);
  // The configuration is still saved, so the file matches the state in memory, but the group's
  // slot remains without a drive.
  if (!restored) {
    log->error("PDReplace: Failed to recover previous PD {}", old_guid);
    save_config();
    return;
  }
  pds.emplace(old_guid, restored);
  member.dg->attach_replacement_pd(restored, member.index);
  // Only PCIe NVMe drives need the driver told which group they belong to. A failure is logged and
  // the put-back goes on.
  if (member.type == jvapi::PDT_NVME_PCI && ioctl_pd_replace(driver, driver_nqn(old_guid), member.dg_id) < 0)
    log->warn(
        "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since we don't use this PD any "
        "more");
  // The record is refreshed from the rebuilt drive after it is back in its slot, so the save below
  // stores its current state.
  config->update_pd(JolvoPhysicalDrive::view_of(restored));
  save_config();
}

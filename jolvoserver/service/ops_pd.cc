// Physical-drive operations: create, delete and edit. Replacement, which reuses create and
// delete under its own hold of the service mutex, is in ops_pd_replace.cc.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "metadata/meta_header.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/event_codes.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/driver_binding.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/task_group.h"
#include "jolvoserver/platform/volumes.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/service/ops_pd.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/other_drives.h"
#include "jolvoserver/storage/physical_drive.h"

namespace {

constexpr uint32_t kDefaultTimeoutMs = 20000;
constexpr int kMaxPds = 32;

grpc::Status refuse(grpc::StatusCode code, const char* prefix, const std::string& text) {
  jolvo_log()->warn("{}{}", prefix, text);
  return grpc::Status(code, text);
}

}  // namespace

void JolvoService::record_pd_event(EventCode code, int pd_id) {
  if (event_db) event_db->add_event(code, {{"pd_id", std::to_string(pd_id)}});
}

std::string check_nvme_capabilities(const NvmeCapabilityInfo& info) {
  if (info.queue_len == 0xDEADBEEF) return {};
  if (info.mdts >= 1 && info.mdts <= 4) return "MDTS is too small: " + std::to_string(1u << info.mdts) + " pages";
  if (info.mpsmin != 0) return "MPSMIN is not supported: " + std::to_string(info.mpsmin);
  if (info.queue_len < 256) return "queue len is too small: " + std::to_string(info.queue_len);
  if (info.lba_shift != 9 && info.lba_shift != 12) {
    // A shift of 32 or more cannot be a block size; print it as the wrapped power anyway.
    const uint64_t size = info.lba_shift < 64 ? (uint64_t{1} << info.lba_shift) : 0;
    return "LBA size is not supported: " + std::to_string(size);
  }
  return {};
}

int pd_marker_from_string(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "offline") return jvapi::PDM_OFFLINE;
  if (lower == "online") return jvapi::PDM_ONLINE;
  if (lower == "bad") return jvapi::PDM_BAD;
  if (lower == "good") return jvapi::PDM_GOOD;
  return jvapi::PDM_UNKNOWN;
}

int JolvoService::create_pd(int pd_id, const std::string& guid, std::mutex& creation,
                            jvapi::PhysicalDriveCreateResult* result) {
  jvapi::PhysicalDriveConfig record;
  {
    std::lock_guard lock(creation);
    auto it = config->message().pd_map_v3().find(pd_id);
    if (it != config->message().pd_map_v3().end()) record = it->second;
  }
  // The slow part, outside the creation mutex: the devices of one call come up in parallel. A
  // platform error on the way (the driver binding, say) leaves no drive.
  PhysicalDrivePtr pd;
  platform_error_as_result("PDCreate: PD" + std::to_string(pd_id), [&] {
    pd = create_physical_drive(storage, dma, gpu, record);
    return 0;
  });

  std::lock_guard lock(creation);
  if (!pd || pd->state == jvapi::PDS_MISSING) {
    const std::string text = "Failed to create PD with \"" + guid + "\"";
    jolvo_log()->warn("PDCreate: {}", text);
    result->set_code(grpc::StatusCode::FAILED_PRECONDITION);
    result->set_error_message(text);
    config->remove_pd(pd_id);
    return 0;
  }
  const PdView view = JolvoPhysicalDrive::view_of(pd);
  config->update_pd(view);
  if (pd->pd_type == jvapi::PDT_NVME_PCI) config->save_pd_slot(view);
  pds.emplace(guid, pd);
  save_config();
  record_pd_event(kEventPdCreated, pd_id);
  result->set_code(0);
  result->set_pd_id(pd_id);
  result->set_pd_uuid(record.uuid());
  return 0;
}

grpc::Status JolvoService::PhysicalDriveCreate(Ctx* /*context*/, const jvapi::PhysicalDriveCreateParameter* request,
                                               jvapi::PhysicalDriveCreateReply* reply) {
  std::lock_guard hold(service_mutex);
  const std::set<std::string> rootfs = get_rootfs_disk_ids();
  if (auto refusal = ServiceReadyGate()) return *refusal;
  return create_pds_locked(*request, rootfs, reply, false);
}

grpc::Status JolvoService::create_pds_locked(const jvapi::PhysicalDriveCreateParameter& request,
                                             const std::set<std::string>& rootfs,
                                             jvapi::PhysicalDriveCreateReply* reply, bool replacing) {
  auto log = jolvo_log();
  // Each drive's bring-up looks its controller up by NQN several times: one reading serves all.
  NvmeInventoryScope controllers;
  NvmeSubsystemList inventory;
  list_nvme_disks(inventory);  // a failed listing leaves it empty: NQN lookups then fail
  std::set<std::string> seen;
  std::mutex creation;
  TaskGroup tasks;

  for (int i = 0; i < request.nvme_devs_size(); ++i) {
    const std::string text = trim_right(request.nvme_devs(i));
    // Results keep their addresses as the list grows, so a task may fill its own later.
    jvapi::PhysicalDriveCreateResult* result = reply->add_pds();
    result->set_pd_id(-1);
    result->set_reqname(text);
    auto refused = [&](int code, const std::string& why) {
      log->warn("PDCreate: {}", why);
      result->set_code(code);
      result->set_error_message(why);
    };

    std::string guid, path;
    int type = jvapi::PDT_UNKNOWN;
    if (is_interface_path(text)) {
      path = text;
      uint32_t found_type = 0;
      if (get_disk_id_by_path(path, guid, found_type) != 0) {
        const std::string why = nvme_identity_refusal(path);
        refused(grpc::StatusCode::NOT_FOUND, "Invalid device path " + text + (why.empty() ? "" : ": " + why));
        continue;
      }
      type = static_cast<int>(found_type);
    } else {
      guid = text;
      if (resolve_wwid(guid, path, type, &inventory) != 0) {
        refused(grpc::StatusCode::NOT_FOUND, "Invalid GUID " + text);
        continue;
      }
      // A generic block device named by the caller must be one of the machine's disks, or the
      // server would open whatever file the text names, as itself.
      if (type == jvapi::PDT_GENERIC_BLK && !is_present_disk_path(path)) {
        refused(grpc::StatusCode::INVALID_ARGUMENT, "Invalid device path " + text);
        continue;
      }
    }
    result->set_guid(guid);
    if (!seen.insert(guid).second) {
      refused(grpc::StatusCode::FAILED_PRECONDITION, "Device " + guid + " is being created (duplicated operation).");
      continue;
    }
    if (rootfs.contains(guid)) {
      refused(grpc::StatusCode::FAILED_PRECONDITION, "Device " + guid + " is used by rootfs.");
      continue;
    }
    if (!replacing && disk_has_volume(path)) {
      refused(grpc::StatusCode::FAILED_PRECONDITION, "Device " + guid + " is busy");
      continue;
    }
    // Each device carries its own time-out; one device's must not pass to the next.
    uint32_t timeout_ms = 0;
    if (type == jvapi::PDT_NVME_PCI) {
      std::string nqn, model, serial, firmware, transport;
      uint64_t size = 0;
      NvmeCapabilityInfo capability;
      if (jolvo_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport, &capability) != 0) {
        refused(grpc::StatusCode::FAILED_PRECONDITION, "Can not get device info for " + path);
        continue;
      }
      if (std::string reason = check_nvme_capabilities(capability); !reason.empty()) {
        refused(grpc::StatusCode::FAILED_PRECONDITION, "nvme " + path + " " + reason);
        continue;
      }
      timeout_ms = capability.timeout_ms;
    }

    // Every transfer of the metadata area is measured against the usable bytes in front of it: a
    // drive restricted below the largest of them could not keep its copy of the configuration.
    const uint64_t restricted_sects = request.restricted_size() >> 9;
    if (restricted_sects != 0 && type != jvapi::PDT_FAKE && !request.no_metadata() &&
        (restricted_sects & ~uint64_t{7}) * 512 < kMetaConfigMaxSize) {
      refused(grpc::StatusCode::INVALID_ARGUMENT, "Restricted size " + std::to_string(request.restricted_size()) +
                                                      " leaves no room for the metadata; the smallest size is " +
                                                      std::to_string(kMetaConfigMaxSize));
      continue;
    }
    int pd_id = -1;
    {
      std::lock_guard lock(creation);
      if (pds.contains(guid)) {
        refused(grpc::StatusCode::ALREADY_EXISTS, "Device " + guid + " has already been created");
        continue;
      }
      uint32_t flags = 0;
      if (request.door_bell_forward()) flags |= jvapi::PDF_DBLFWD;
      if (request.no_metadata()) flags |= jvapi::PDF_NO_METADATA;
      const int wanted = i < request.pd_ids_size() ? request.pd_ids(i) : -1;
      pd_id = config->add_pd(guid, static_cast<jvapi::PhysicalDriveType>(type), flags, wanted,
                             timeout_ms == 0 ? kDefaultTimeoutMs : timeout_ms, request.restricted_size() >> 9,
                             request.uuid());
      if (pd_id < 0) {
        refused(grpc::StatusCode::RESOURCE_EXHAUSTED, "Exceed max PD number: " + std::to_string(kMaxPds));
        continue;
      }
    }
    try {
      tasks.add([this, pd_id, guid, &creation, result] { return create_pd(pd_id, guid, creation, result); });
    } catch (const std::system_error& e) {
      // No thread for this device: it must not leave a record behind.
      std::lock_guard lock(creation);
      config->remove_pd(pd_id);
      refused(grpc::StatusCode::FAILED_PRECONDITION, "Failed to create PD with \"" + guid + "\"");
    }
  }
  tasks.wait_all();
  // The saves of this call ran in turn: the last one says whether the file holds them all. A
  // replacement answers for its own last save.
  bool created = false;
  for (const auto& result : reply->pds()) created |= result.code() == 0;
  if (const int saved = config_save_result; created && !replacing && saved < 0)
    return save_failed_answer("PDCreate: ", saved);
  return grpc::Status::OK;
}

grpc::Status JolvoService::PhysicalDriveDelete(Ctx* /*context*/, const jvapi::PhysicalDriveDeleteParameter* request,
                                               jvapi::PhysicalDriveDeleteReply* reply) {
  std::lock_guard hold(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  return delete_pds_locked(*request, reply, false);
}

grpc::Status JolvoService::delete_pds_locked(const jvapi::PhysicalDriveDeleteParameter& request,
                                             jvapi::PhysicalDriveDeleteReply* reply, bool replacing) {
  auto log = jolvo_log();
  // One drive's deletion: what its task needs, and what puts the drive back when a platform
  // error stops the task (the drive's tear-down or its driver switch not done).
  struct Deletion {
    uint32_t raw = 0;  // the id as the request gave it
    int pd_id = -1;
    jvapi::PhysicalDriveConfig record;
    std::set<int> spare_of;
    PhysicalDrivePtr pd;  // the task's hold; empty once torn down
    std::string why;      // the platform error, when the task failed
  };
  auto failed = [&](uint32_t raw, int code, const std::string& why) {
    log->warn("DeletePD: {}", why);
    auto* entry = reply->add_failed_pds();
    entry->set_id(raw);
    entry->set_code(static_cast<uint32_t>(code));
    entry->set_error_message(why);
  };
  std::vector<std::shared_ptr<Deletion>> deletions;
  TaskGroup tasks;
  for (uint32_t raw : request.pd_ids()) {
    const int pd_id = static_cast<int32_t>(raw);
    std::string guid;
    if (config->get_pd_guid(pd_id, guid) != 0) {
      failed(raw, grpc::StatusCode::NOT_FOUND, "PD" + std::to_string(pd_id) + " not in jolvo config");
      continue;
    }
    auto it = pds.find(guid);
    if (it == pds.end()) {
      failed(raw, grpc::StatusCode::NOT_FOUND, "PD" + std::to_string(pd_id) + " not in physical_drives");
      continue;
    }
    if (it->second->flags & jvapi::PDF_USED) {
      failed(raw, grpc::StatusCode::FAILED_PRECONDITION,
             "PD" + std::to_string(pd_id) + " is still used by DG" + std::to_string(it->second->dg_id));
      continue;
    }
    auto d = std::make_shared<Deletion>();
    d->pd_id = pd_id;
    d->raw = raw;
    d->record = config->message().pd_map_v3().at(pd_id);
    hotspares.get_spare_dgs(guid, d->spare_of);
    hotspares.remove_spare(guid);
    config->remove_pd(pd_id);
    d->pd = std::move(it->second);
    pds.erase(it);
    deletions.push_back(d);
  }
  // The removal is saved before any drive is wiped: a stop between the two then leaves a drive
  // that still holds its copy but has no record, never a record whose drive was wiped.
  hotspares.save_hotspares();
  int saved = save_config();
  for (auto& d : deletions) {
    tasks.add([d] {
      return platform_error_as_result("DeletePD: PD" + std::to_string(d->pd_id), [&] {
        const std::string id = d->pd->guid;
        d->pd->wipe_metadata();
        // The drive's tear-down runs here, before its controller goes back to the inbox driver.
        d->pd.reset();
        unbind_nqn(id);
        return 0;
      }, &d->why);
    });
  }
  tasks.wait_all();
  std::vector<int> deleted;
  bool put_back = false;
  for (auto& d : deletions) {
    if (d->why.empty()) {
      deleted.push_back(d->pd_id);
      continue;
    }
    put_back = true;
    // The drive goes back as it was: its record, its spare roles, and (by the save below) the
    // copy of the configuration its wipe took.
    const std::string& guid = d->record.guid();
    (*config->message().mutable_pd_map_v3())[d->pd_id] = d->record;
    PhysicalDrivePtr back = d->pd;
    if (!back)
      platform_error_as_result("DeletePD: PD" + std::to_string(d->pd_id), [&] {
        back = create_physical_drive(storage, dma, gpu, d->record);
        return 0;
      });
    if (back) {
      pds.emplace(guid, back);
      if (!d->spare_of.empty()) HotspareManager::set_spare(hotspares, back, d->spare_of);
      config->update_pd(JolvoPhysicalDrive::view_of(back));
    } else {
      log->error("DeletePD: PD{} could not be brought back; its record stays", d->pd_id);
    }
    failed(d->raw, grpc::StatusCode::UNAVAILABLE, "PD" + std::to_string(d->pd_id) + " not deleted: " + d->why);
  }
  if (put_back) {
    hotspares.save_hotspares();
    saved = save_config();
  }
  for (int pd_id : deleted) record_pd_event(kEventPdDeleted, pd_id);
  // A replacement answers for its own last save.
  if (saved < 0 && !deleted.empty() && !replacing) return save_failed_answer("DeletePD: ", saved);
  return grpc::Status::OK;
}

grpc::Status JolvoService::PhysicalDriveEdit(Ctx* /*context*/, const jvapi::PhysicalDriveEditRequest* request,
                                             jvapi::PhysicalDriveEditReply* /*reply*/) {
  auto log = jolvo_log();
  std::lock_guard hold(service_mutex);
  const int pd_id = request->pd_id();
  const std::string& attr = request->attr();
  const std::string& val = request->val();
  log->debug("PhysicalDriveEdit: pd_id {} attr {} val {}", pd_id, attr, val);
  if (auto refusal = ServiceReadyGate()) return *refusal;

  std::string guid;
  auto it = config->get_pd_guid(pd_id, guid) == 0 ? pds.find(guid) : pds.end();
  if (it == pds.end()) return refuse(grpc::StatusCode::NOT_FOUND, "EditPD: ", "PD" + std::to_string(pd_id) + " not found");
  PhysicalDrivePtr pd = it->second;
  auto not_valid = [&] {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, "EditPD: ",
                  "PD" + std::to_string(pd_id) + " not in valid state: " + pd_state_to_string(pd->state));
  };

  if (attr == "marker") {
    const int marker = pd_marker_from_string(val);
    if (marker == jvapi::PDM_UNKNOWN) return refuse(grpc::StatusCode::INVALID_ARGUMENT, "EditPD: ", "Unknown marker");
    const int changed = pd->set_marker(marker);
    if (changed < 0) return not_valid();
    if (changed == 0 || pd->dg_id < 0) {
      config->update_pd(JolvoPhysicalDrive::view_of(pd));
      return save_config_answer("EditPD: ");
    }
    if (changed == 2) {
      auto dg = dgs.find(pd->dg_id);
      if (dg != dgs.end() && dg->second->state == jvapi::DGS_RESYNC) {
        // The returning member has missed writes: resync from the start, and hold it there
        // until the kernels pick the group up again.
        dg->second->sync_pos = 0;
        dg->second->resync_restart = true;
      }
      if (pd->reset() == 0) attach_pending.push_back(pd);
      if (dg != dgs.end()) config->update_dg(dg->second->view());
    } else if (changed == 3) {
      detach_pending.push_back(pd);
    }
    config->update_pd(JolvoPhysicalDrive::view_of(pd));
    grpc::Status saved = save_config_answer("EditPD: ");
    kick_gpu_thread(false);
    return saved;
  }

  if (attr == "hotspare") {
    const bool spare = pd->flags & jvapi::PDF_HOTSPARE;
    const bool allowed = spare ? (pd->state != jvapi::PDS_UNCONFIGURED_BAD || val == "none")
                               : pd->state == jvapi::PDS_UNCONFIGURED_GOOD;
    if (!allowed) return not_valid();
    hotspares.remove_spare(guid);
    if (val == "global") {
      HotspareManager::set_spare(hotspares, pd, {-1});
    } else if (val != "none") {
      std::vector<std::string> pieces;
      split_string(val, ", ", pieces);
      std::set<int> dg_ids;
      for (auto& piece : pieces) {
        // C notation, and a piece that is no number names group 0, as the client has always sent.
        const int dg_id = static_cast<int>(std::strtol(piece.c_str(), nullptr, 0));
        if (!dgs.contains(dg_id)) {
          log->warn("Invalid DG ID for hotspare: {}", dg_id);
          continue;
        }
        dg_ids.insert(dg_id);
      }
      HotspareManager::set_spare(hotspares, pd, dg_ids);
    }
    hotspares.save_hotspares();
    return save_config_answer("EditPD: ");
  }

  if (attr == "locating") {
    if (val != "start" && val != "stop")
      return refuse(grpc::StatusCode::INVALID_ARGUMENT, "EditPD: ", "Unknown value: " + val);
    if (val == "start") {
      log->info("PD{}: Start locating", pd_id);
      if (led_manager) led_manager->locate_pd_led(pd->get_led_info());
      pd->flags |= jvapi::PDF_LOCATING;
    } else {
      log->info("PD{}: Stop locating", pd_id);
      if (led_manager) led_manager->update_pd_led(pd->get_led_info());
      pd->flags &= ~static_cast<uint32_t>(jvapi::PDF_LOCATING);
    }
    config->update_pd(JolvoPhysicalDrive::view_of(pd));
    return save_config_answer("EditPD: ");
  }

  return refuse(grpc::StatusCode::INVALID_ARGUMENT, "EditPD: ", "Unknown attribute: " + attr);
}

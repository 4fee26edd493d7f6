// Drive-group operations: create, delete and edit.
#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/event_codes.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/task_group.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/raid_levels.h"
#include "jolvoserver/platform/errors.h"
#include "port/os/types.h"

namespace {

// Eight sectors of 512 bytes, from which kTailCleanSector follows: 64 MiB are 131072 sectors, and
// 131072 - 8 = 131064. The two constants have to change together.
constexpr size_t kCleanBytes = 4096;
// The last 4 KiB of the 64 MiB behind the usable capacity, in sectors from that capacity.
constexpr uint64_t kTailCleanSector = 131064;

grpc::Status refuse(grpc::StatusCode code, const std::string& text) { return grpc::Status(code, text); }

// The prefix goes into the log line and not into the status, so the client sees `text` alone.
// Where DriveGroupEdit passes an empty prefix, its name is part of the text and reaches both.
grpc::Status refuse_logged(const char* prefix, grpc::StatusCode code, const std::string& text, bool warn) {
  if (warn)
    jolvo_log()->warn("{}{}", prefix, text);
  else
    jolvo_log()->error("{}{}", prefix, text);
  return refuse(code, text);
}

// Zeroes the partition-table areas a member may carry from an earlier life: the head, and the
// tail of the area behind the usable capacity.
int clean_pd_gpt(const PhysicalDrivePtr& pd) {
  const std::vector<uint8_t> zeros(kCleanBytes, 0);
  if (pd->internal_write(zeros.data(), 0, zeros.size()) != 0) return kErrIo;
  // pd->sects counts 512-byte sectors. With sects = 1000000 the offset is (1000000 + 131064) * 512
  // = 579104768, and the 4096 bytes end exactly 64 MiB behind the usable capacity.
  if (pd->internal_write(zeros.data(), (pd->sects + kTailCleanSector) * 512, zeros.size()) != 0) return kErrIo;
  return 0;
}

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string dg_not_found(int64_t id) { return "DG" + std::to_string(id) + " not found"; }

}  // namespace

// Checks the member count first and then the drives in order; the first failure writes its reason
// to `message` and ends the check, and on success `message` stays untouched. The spare flag is
// tested apart from the state, since a drive in the right state may still be a spare.
bool JolvoService::validate_dg_pds(jvapi::DriveGroupMode mode, const std::vector<PhysicalDrivePtr>& members,
                                   std::ostream& message) {
  const size_t n = members.size();
  if (!dg_member_count_ok(mode, n)) {
    message << "Invalid number of PDs for " << dg_mode_to_string(mode) << ": " << n;
    return false;
  }
  for (const auto& pd : members) {
    if (pd->state != jvapi::PDS_UNCONFIGURED_GOOD) {
      message << "PD" << pd->pd_id << " guid " << pd->guid << " not in valid state: " << pd_state_to_string(pd->state);
      return false;
    }
    if (pd->flags & jvapi::PDF_HOTSPARE) {
      message << "PD" << pd->pd_id << " guid " << pd->guid << " is hotspare";
      return false;
    }
  }
  return true;
}

// Resolves and checks the members first, because the cleaning that follows overwrites data on
// them. Then the group is recorded to get its id, the members are bound to that id, and the group
// is started; if that fails, binding and record are undone. The group enters `dgs` after the start
// has succeeded, so a failed create leaves no entry there.
grpc::Status JolvoService::DriveGroupCreate(Ctx*, const jvapi::DriveGroupCreateRequest* request,
                                            jvapi::DriveGroupCreateReply* reply) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  auto log = jolvo_log();
  constexpr const char* kPrefix = "CreateDG: ";
  if (dgs.size() >= static_cast<size_t>(kDgSlots))
    return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, "Only support four DGs currently");

  std::vector<PhysicalDrivePtr> members;
  std::set<uint32_t> listed;
  for (int i = 0; i < request->pd_ids_size(); ++i) {
    const uint32_t id = request->pd_ids(i);
    std::string guid;
    // Ids above INT32_MAX are refused before the cast, which would turn 4294967295 into -1.
    if (id > static_cast<uint32_t>(INT32_MAX) || config->get_pd_guid(static_cast<int>(id), guid) != 0)
      return refuse_logged(kPrefix, grpc::StatusCode::NOT_FOUND, "Failed to get PD" + std::to_string(id) + " guid",
                           false);
    auto pd = pds.find(guid);
    if (pd == pds.end())
      return refuse_logged(kPrefix, grpc::StatusCode::NOT_FOUND,
                           "PD" + std::to_string(id) + " not in physical_drives", false);
    // One drive twice in a group would be two members without redundancy between them.
    if (!listed.insert(id).second)
      return refuse_logged(kPrefix, grpc::StatusCode::INVALID_ARGUMENT, "PD" + std::to_string(id) + " listed twice",
                           false);
    log->debug("Create DG disk[{}] with guid: {}", i, guid);
    members.push_back(pd->second);
  }
  std::ostringstream message;
  if (!validate_dg_pds(request->mode(), members, message))
    return refuse_logged(kPrefix, grpc::StatusCode::FAILED_PRECONDITION, message.str(), false);

  {
    // One slot per member, sized before the tasks start, so that tasks running side by side write
    // to different elements and the vector never reallocates under them.
    std::vector<int> results(members.size(), 0);
    std::vector<bool> marked;
    for (const auto& pd : members) {
      // Remembers the failure mark from before the cleaning so that it can be put back; io_error
      // is zeroed next so that a code found later comes from this cleaning.
      marked.push_back(pd->io_failed);
      pd->io_error = 0;
    }
    TaskGroup cleaners;
    for (size_t i = 0; i < members.size(); ++i)
      cleaners.add([&results, &members, i] {
        return results[i] = platform_error_as_result("PD" + std::to_string(members[i]->pd_id) + ": GPT clean failed",
                                                     [&] { return clean_pd_gpt(members[i]); });
      });
    if (cleaners.wait_all() != 0) {
      std::string text = "Failed to clean PD GPT";
      bool named = false;
      for (size_t i = 0; i < members.size(); ++i) {
        const uint32_t error = members[i]->io_error;
        // A member that succeeded, or failed without an error code, is passed over; if no member
        // has a code, the text names no drive.
        if (results[i] == 0 || error == 0) continue;
        const std::string pd = "PD" + std::to_string(members[i]->pd_id);
        // No room for the write is no fault of the drive: the create it was not taken by
        // leaves it as it was, rather than offline at the next internal-I/O pass.
        const bool no_space = error == os::ERROR_DISK_FULL;
        if (no_space) members[i]->io_failed = marked[i];
        // The first drive with an error code is the one named, for example "Failed to clean PD
        // GPT: no space left for PD3 (error -112)". The loop still runs to the end, because the
        // marks of later members without space have to be put back too.
        if (!named) text += no_space ? fmt::format(": no space left for {} (error -{})", pd, error)
                                     : fmt::format(": {} error -{}", pd, error);
        named = true;
      }
      return refuse_logged(kPrefix, grpc::StatusCode::FAILED_PRECONDITION, text, false);
    }
  }

  std::vector<PdView> views;
  for (const auto& pd : members) views.push_back(JolvoPhysicalDrive::view_of(pd));
  const jvapi::DriveGroupConfig record =
      *config->add_dg(request->mode(), request->init_type(), views, dg_capacity_blocks(request->mode(), members),
                      raid_level(request->mode())->redundant);
  // `record` is a copy of what add_dg returned, so its id and uuid stay usable after remove_dg or
  // a later change to the configuration.
  const int dg_id = record.dg_id();
  for (const auto& pd : members) {
    pd->assign_to_dg(dg_id, false);
    log->info("Binding PD{} -> DG{}", pd->pd_id, dg_id);
  }

  DriveGroupPtr dg = JolvoDriveGroup::create_drive_group(storage, record, members, true);
  if (!dg || dg->start_dg() != 0) {
    // delete_dg releases the members; without a group object they are released here.
    if (dg)
      dg->delete_dg();
    else
      for (const auto& pd : members) pd->release_from_dg();
    for (const auto& pd : members) {
      log->info("Restore PD{} state", pd->pd_id);
      // Comes after the release, so that the stored record is taken from the drive as it is once
      // out of the group.
      config->update_pd(JolvoPhysicalDrive::view_of(pd));
    }
    config->remove_dg(dg_id);
    return refuse_logged(kPrefix, grpc::StatusCode::UNAVAILABLE,
                         "Failed to create DG" + std::to_string(dg_id) + " in kernel module", false);
  }

  config->update_dg(dg->view());
  // A failed save does not undo the create: the group is started by now, so it is still entered in
  // `dgs`, and the status of the save is returned at the end.
  grpc::Status saved = save_config_answer(kPrefix);
  if (event_db) event_db->add_event(kEventDgCreated, {{"dg_id", std::to_string(dg_id)}});
  for (const auto& pd : dg->members) attach_pending.push_back(pd);
  dgs.emplace(dg_id, dg);
  kick_gpu_thread(false);
  reply->set_dg_id(dg_id);
  reply->set_dg_uuid(record.uuid());
  return saved;
}

// Sorts the ids first and destroys afterwards, so a bad id is reported in failed_dgs without
// holding up the others. Past the gate, the returned status speaks of the save alone: a request
// whose ids were all refused still gets OK, and the caller has to read the reply's list.
grpc::Status JolvoService::DriveGroupDelete(Ctx*, const jvapi::DriveGroupDeleteRequest* request,
                                            jvapi::DriveGroupDeleteReply* reply) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  auto log = jolvo_log();

  std::vector<DriveGroupPtr> doomed;
  std::set<uint32_t> seen;
  for (uint32_t id : request->dg_ids()) {
    // A group named twice is handled once: one destroy, one event, one entry.
    if (!seen.insert(id).second) continue;
    auto it = id <= static_cast<uint32_t>(INT32_MAX) ? dgs.find(static_cast<int>(id)) : dgs.end();
    uint32_t code = 0;
    std::string text;
    if (it == dgs.end()) {
      code = grpc::StatusCode::NOT_FOUND;
      text = dg_not_found(id);
    } else if (!it->second->vds.empty()) {
      code = grpc::StatusCode::FAILED_PRECONDITION;
      text = "DG" + std::to_string(id) + " still has " + std::to_string(it->second->vds.size()) + "VD(s)";
    } else {
      doomed.push_back(it->second);
      continue;
    }
    log->warn("DeleteDG: {}", text);
    auto* failed = reply->add_failed_dgs();
    failed->set_id(id);
    failed->set_code(code);
    failed->set_error_message(text);
  }

  for (const auto& dg : doomed) {
    const int dg_id = dg->dg_id;
    // Copied because delete_dg releases the members, which are still needed below. `doomed` keeps
    // its own pointer to the group, so erasing it from `dgs` does not end the object in the middle
    // of the loop.
    const std::vector<PhysicalDrivePtr> members = dg->members;
    // Spares this group frees must be written back, or a restart would make them its spares
    // again and offer them to a new group of the same id.
    std::vector<PhysicalDrivePtr> spares;
    // Collected before remove_dg, while hotspares still tells which spares belong to this group;
    // their records are written after it, when they have been freed.
    if (auto own = hotspares.dg_spares.find(dg_id); own != hotspares.dg_spares.end())
      for (const auto& guid : own->second)
        if (auto pd = hotspares.spare_drives.find(guid); pd != hotspares.spare_drives.end()) spares.push_back(pd->second);
    hotspares.remove_dg(dg_id);
    for (const auto& pd : spares)
      if (pd) config->update_pd(JolvoPhysicalDrive::view_of(pd));
    defer_dg_destroy(dg_id);
    dg->delete_dg();
    dgs.erase(dg_id);
    for (const auto& pd : members) {
      detach_pending.push_back(pd);
      // Taken after delete_dg, so the stored view is that of a released drive.
      config->update_pd(JolvoPhysicalDrive::view_of(pd));
    }
    config->remove_dg(dg_id);
    clear_dg_pending(dg_id);
    if (event_db) event_db->add_event(kEventDgDeleted, {{"dg_id", std::to_string(dg_id)}});
  }
  grpc::Status saved = grpc::Status::OK;
  // One save covers the whole request; if no group was deleted, nothing changed and nothing is
  // saved.
  if (!doomed.empty()) {
    hotspares.save_hotspares();
    saved = save_config_answer("DeleteDG: ");
    kick_gpu_thread(false);
  }
  return saved;
}

// Changes one attribute per request. rebuild_speed and locating save and return inside their own
// blocks; rescue_mode and marker change one flag and share the tail that stores the group, saves
// and kicks the GPU thread. Refusals come before the first change, so they leave nothing to undo.
grpc::Status JolvoService::DriveGroupEdit(Ctx*, const jvapi::DriveGroupEditRequest* request,
                                          jvapi::DriveGroupEditReply*) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  auto log = jolvo_log();
  auto it = dgs.find(request->dg_id());
  if (it == dgs.end())
    return refuse_logged("DriveGroupEdit: ", grpc::StatusCode::NOT_FOUND, dg_not_found(request->dg_id()), true);
  JolvoDriveGroup& dg = *it->second;
  const std::string& attr = request->attr();
  const std::string& val = request->val();
  const std::string dg_name = "DG" + std::to_string(dg.dg_id);

  if (attr == "rebuild_speed") {
    // Case does not matter here, so HIGH is taken as high; the values of the other attributes are
    // compared exactly, and "Start" is refused for locating.
    const std::string word = lower(val);
    jvapi::RebuildSpeed speed;
    if (word == "low")
      speed = jvapi::RBS_LOW;
    else if (word == "normal")
      speed = jvapi::RBS_NORMAL;
    else if (word == "high")
      speed = jvapi::RBS_HIGH;
    else
      return refuse_logged("", grpc::StatusCode::INVALID_ARGUMENT, "DriveGroupEdit: invalid speed value: " + word,
                           true);
    if (dg.rebuild_speed == speed)
      return refuse_logged("", grpc::StatusCode::FAILED_PRECONDITION,
                           "DriveGroupEdit: rebuild_speed is already " + word, true);
    // The thread is kicked if set_rebuild_speed returns true; the new speed is stored and saved
    // either way.
    if (dg.set_rebuild_speed(speed)) kick_gpu_thread(false);
    config->update_dg(dg.view());
    grpc::Status saved = save_config_answer("DriveGroupEdit: ");
    log->info("DG{}: rebuild speed changed to {}", dg.dg_id, word);
    return saved;
  }
  if (attr == "locating") {
    const bool start = val == "start";
    if (!start && val != "stop") return refuse(grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + val);
    if (start)
      log->info("DG{}: Start locating", dg.dg_id);
    else
      log->info("DG{}: Stop locating", dg.dg_id);
    for (const auto& pd : dg.members) {
      if (start) {
        // Without an LED manager the flag is still set, so the drive's record follows the request
        // either way.
        if (led_manager) led_manager->locate_pd_led(pd->get_led_info());
        pd->flags |= jvapi::PDF_LOCATING;
      } else {
        if (led_manager) led_manager->update_pd_led(pd->get_led_info());
        pd->flags &= ~static_cast<uint32_t>(jvapi::PDF_LOCATING);
      }
      // Locating is kept as a flag of the drives, not of the group, so the members' records are
      // the ones to update.
      config->update_pd(JolvoPhysicalDrive::view_of(pd));
    }
    return save_config_answer("DriveGroupEdit: ");
  }
  if (attr == "rescue_mode") {
    if (val != "on") return refuse(grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: " + val);
    if (!(dg.flags & jvapi::DGF_INCONSISTENT))
      return refuse(grpc::StatusCode::FAILED_PRECONDITION, dg_name + " is not in failed state");
    if (dg.flags & jvapi::DGF_RESCUE)
      return refuse(grpc::StatusCode::FAILED_PRECONDITION, dg_name + " is already in rescue mode");
    dg.flags |= jvapi::DGF_RESCUE;
  } else if (attr == "marker") {
    // Other marker values are answered with OK, without a change and without a save.
    if (val != "forced_online") return grpc::Status::OK;
    if (!(dg.flags & jvapi::DGF_INCONSISTENT))
      return refuse(grpc::StatusCode::FAILED_PRECONDITION, dg_name + " is not in failed state");
    // DGF_RESCUE is left as it is. While DGF_INCONSISTENT is clear, both rescue_mode "on" and
    // another forced_online are refused as not in failed state.
    dg.flags &= ~static_cast<uint32_t>(jvapi::DGF_INCONSISTENT);
  } else {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + attr);
  }
  config->update_dg(dg.view());
  grpc::Status saved = save_config_answer("DriveGroupEdit: ");
  kick_gpu_thread(false);
  return saved;
}

// The snapshot of the asynchronous API: every PD, DG, VD and the CC state, taken under the service
// mutex so that it belongs to one moment. Ungated: while the service is not started the GPU page,
// the groups and the CC manager may be gone, so only the PDs are answered, without page values.
#include "jolvoserver/service/service.h"
#include "jolvoserver/service/query_words.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/virtual_drive.h"

namespace {

// Reported as the rebuild end of a drive that is not rebuilding: all 64 bits set, so it cannot be
// mistaken for a real sector count.
constexpr uint64_t kNoPosition = ~uint64_t{0};

// Null when no group has this id, as with -1 for a drive outside any group. The pointer is
// borrowed from the map, so it may be used only while the service mutex is held.
const JolvoDriveGroup* find_dg(const DriveGroupMap& dgs, int dg_id) {
  auto it = dgs.find(dg_id);
  return it == dgs.end() ? nullptr : it->second.get();
}

uint64_t dg_uuid_of(const DriveGroupMap& dgs, int dg_id) {
  const JolvoDriveGroup* dg = find_dg(dgs, dg_id);
  return dg ? dg->uuid : 0;
}

// Reads the GPU page without a null test, so it may run only after the started check in
// ManagedResources.
void snapshot_dg(const JolvoDriveGroup& dg, IPCPage* ipc, const CCManager& cc, jvapi::DriveGroup* out) {
  out->set_uuid(dg.uuid);
  out->set_dg_id(dg.dg_id);
  out->set_mode(dg.mode);
  out->set_state(dg.state);
  out->set_block_num(dg.block_num);
  out->set_free_block_num(dg.free_block_num);
  out->set_used_block_num(dg.used_block_num);
  // An empty member slot is sent as 0 instead of being skipped, so a position in the list remains
  // the member's index in the group.
  for (const auto& pd : dg.members) out->add_pd_uuids(pd ? pd->uuid : 0);
  out->set_vd_num(static_cast<int32_t>(dg.vds.size()));
  auto& attrs = *out->mutable_attrs();
  attrs["rebuild_speed"] = rebuild_speed_to_string(dg.rebuild_speed);
  // These speeds are constants in the reply; of the speeds, only rebuild_speed is read from the
  // group.
  for (const char* key : {"init_speed", "cc_speed", "resync_speed", "copyback_speed", "transform_speed"})
    attrs[key] = "normal";
  attrs["auto_failover"] = "DISABLE";
  attrs["spdk_bdev"] = "DISABLE";
  out->set_sync_cur_pos(dg.sync_pos);
  out->set_sync_end_pos(dg.pd_used_sectors());
  // Byte 5 of the current descriptor: the policy the kernels check this DG with.
  if (dg.dg_id >= 0 && dg.dg_id < kDgSlots) out->set_cc_running(ipc_load(ipc->current_dg(dg.dg_id).cc_policy) != 0);
  out->set_cc_error(cc.has_cc_error(dg.dg_id));
  out->set_running_cx(0);
  out->set_strip_shift(0);
  out->set_cur_vwc(true);
  out->set_saved_vwc(true);
}

void snapshot_cc(const CCManager& cc, const DriveGroupMap& dgs, jvapi::ConsistencyCheck* out) {
  auto* setting = out->mutable_setting();
  setting->set_schedule_mode(cc.schedule_mode());
  setting->set_schedule_base_epoch(static_cast<int64_t>(cc.base_epoch()));
  setting->set_cc_policy(cc.policy());
  setting->set_next_schedule_epoch(cc.next_schedule_epoch());
  for (int id : cc.excluded_dgs()) {
    setting->add_excluded_dg_ids(static_cast<uint32_t>(id));
    // An excluded id without a group adds no uuid, so the two lists can differ in length and must
    // not be paired by index. With ids 1 and 4 excluded and only group 4 present, the reply has
    // two ids and one uuid.
    if (const JolvoDriveGroup* dg = find_dg(dgs, id)) setting->add_excluded_dg_uuids(dg->uuid);
  }
  const jvapi::CCTask& task = cc.cur_task();
  // The one current task goes under key 0, also when it is not running; readers tell by the
  // running flag.
  auto& info = (*out->mutable_cur_tasks())[0];
  info.set_running(task.running());
  info.set_started_epoch(task.started_epoch());
  info.set_end_epoch(task.end_epoch());
  info.set_policy(task.policy());
  info.set_cur_idx(task.cur_idx());
  for (const auto& sub : task.sub_tasks()) {
    const JolvoDriveGroup* dg = find_dg(dgs, static_cast<int>(sub.dg_id()));
    // A sub-task whose group no longer exists is left out, since it has no uuid to report.
    if (!dg) continue;
    auto* s = info.add_sub_tasks();
    s->set_dg_id(sub.dg_id());
    s->set_dg_uuid(dg->uuid);
    s->set_cur_pos(sub.cur_pos());
    s->set_end_pos(sub.end_pos());
    s->set_started_epoch(sub.started_epoch());
    s->set_end_epoch(sub.end_epoch());
    s->set_aborted(sub.aborted());
    s->set_nr_cc_errors(sub.nr_cc_errors());
  }
}

}  // namespace

void JolvoService::ManagedResources(jvapi::ManagedResourcesInfo* reply) {
  std::lock_guard lock(service_mutex);
  // Evaluated once under the lock, so all parts of the reply agree on whether the service is
  // started.
  const bool started = ready.load() && ipc && cc_manager;
  // With this empty map every group lookup below finds nothing, so the drive loop needs no
  // separate path for a service that is not started: group uuids come out as 0.
  static const DriveGroupMap kNoGroups;
  const DriveGroupMap& groups = started ? dgs : kNoGroups;

  // The page is read only when started; otherwise -1, which matches no group and gives uuid 0.
  const int rebuilding_dg = started ? ipc_load(ipc->progress_dg) : -1;
  const uint64_t rebuilding_uuid = dg_uuid_of(groups, rebuilding_dg);

  for (const auto& [guid, pd] : pds) {
    auto* out = reply->add_pds();
    const JolvoDriveGroup* dg = find_dg(groups, pd->dg_id);
    out->set_uuid(pd->uuid);
    out->set_pd_id(pd->pd_id);
    out->set_dg_uuid(dg ? dg->uuid : 0);
    out->set_dg_id(pd->dg_id);
    out->set_guid(guid);
    out->set_slot_id(pd->slot_id);
    out->set_state(pd->state);
    out->set_type(pd->pd_type);
    out->set_model(pd->model);
    out->set_sector_num(pd->sects);
    out->set_numa_node(pd->get_numa_node());
    out->set_wearout(pd->smart_log[5]);
    out->set_critical_warning(pd->smart_log[0]);
    // Only a rebuilding drive in a known group gets a real end. If its group uses 1000 sectors,
    // the end is 1000 and the position comes from rebuild_pos_on; in other cases the end is
    // kNoPosition and the stored rebuild_pos is sent unchanged.
    const uint64_t end = dg && pd->state == jvapi::PDS_REBUILD ? dg->pd_used_sectors() : kNoPosition;
    out->set_rebuild_cur_pos(dg && end != kNoPosition ? dg->rebuild_pos_on(pd->rebuild_pos, end) : pd->rebuild_pos);
    out->set_rebuild_end_pos(end);
    out->set_rebuilding_dg_id(rebuilding_dg);
    out->set_rebuilding_dg_uuid(rebuilding_uuid);
    out->set_dg_state(dg ? dg->state : jvapi::DriveGroupState(0));
    out->set_dev_path(pd->dev_path);
    out->set_is_locating((pd->flags & jvapi::PDF_LOCATING) != 0);
    std::set<int> spare_for;
    if (hotspares.get_spare_dgs(guid, spare_for) == 0) {
      for (int id : spare_for) {
        // Id -1 marks a spare for all groups, and is reported even when not started. Spares tied
        // to a group are listed only if that group is found.
        if (id == -1) out->set_is_global_hotspare(true);
        else if (const JolvoDriveGroup* target = find_dg(groups, id)) out->add_hotspares(target->uuid);
      }
    }
    out->set_serial(pd->serial);
  }
  // Past this point the page and the CC manager are dereferenced.
  if (!started) return;

  for (const auto& [id, dg] : dgs) snapshot_dg(*dg, ipc, *cc_manager, reply->add_dgs());
  // Drives of all groups form one flat list; dg_uuid and dg_id link each entry back to its group.
  for (const auto& [id, dg] : dgs) {
    for (const auto& [vd_id, vd] : dg->vds) {
      auto* out = reply->add_vds();
      out->set_uuid(vd.uuid);
      out->set_vd_id(vd.vd_id);
      out->set_dg_uuid(dg->uuid);
      out->set_dg_id(dg->dg_id);
      out->set_block_num(vd.block_num);
      out->set_dev_path(vd.get_display_path(true));
      out->set_vd_state(vd.get_vd_state());
    }
  }
  snapshot_cc(*cc_manager, dgs, reply->mutable_cc_info());
}

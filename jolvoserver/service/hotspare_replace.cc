/*
 * Moves ready hot spares into degraded or recovering groups, in place of members that are no
 * longer active. Each swap updates the group first, then queues the spare on attach_pending and
 * the old drive on detach_pending, so that queue pair set-up and doorbell unmapping happen around
 * a later GPU run. A true result means at least one member changed.
 */
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/service/service.h"

bool JolvoService::replace_failed_pds() {
  auto log = jolvo_log();
  bool replaced = false;
  for (auto& [id, dg] : dgs) {
    if (dg->state != jvapi::DGS_DEGRADED && dg->state != jvapi::DGS_PARTIALLY_DEGRADED &&
        dg->state != jvapi::DGS_RECOVERY)
      continue;
    std::set<std::string> candidates;
    if (hotspares.pick_spare(id, dg->pd_required_sectors(), candidates) != 0) continue;
    // replace_pd changes the member list: walk a copy.
    const std::vector<PhysicalDrivePtr> members = dg->members;
    for (auto& old_pd : members) {
      if (candidates.empty()) break;
      if (!old_pd || is_pd_state_active(old_pd->state)) continue;
      const std::string guid = *candidates.begin();
      auto found = pds.find(guid);
      if (found == pds.end() || found->second->state != jvapi::PDS_UNCONFIGURED_GOOD) {
        // Only a ready spare may join; one that went away since it was picked is passed over.
        candidates.erase(guid);
        continue;
      }
      PhysicalDrivePtr spare = found->second;
      log->info("DG{}: replace failed PD{} with PD{}", id, old_pd->pd_id, spare->pd_id);
      // On failure the spare stays in candidates, so the next inactive member of this group tries
      // the same drive.
      if (dg->replace_pd(old_pd, spare) < 0) {
        log->error("Failed to replace PD {} with PD{}", old_pd->pd_id, spare->pd_id);
        continue;
      }
      attach_pending.push_back(spare);
      detach_pending.push_back(old_pd);
      // The saved spare list must not go on naming a drive that is now a member.
      hotspares.remove_spare(guid);
      hotspares.save_hotspares();
      config->update_pd(JolvoPhysicalDrive::view_of(old_pd));
      config->update_dg(dg->view());
      save_config();
      candidates.erase(guid);
      replaced = true;
    }
  }
  return replaced;
}

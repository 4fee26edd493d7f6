/*
 * Tracks hot spares in three maps that must stay in step: group to spare GUIDs, GUID to groups,
 * and GUID to drive. Loading fills them from the configuration, setting and removing spares edits
 * them together with each drive's PDF_HOTSPARE flag, and pick_spare filters them for a rebuild
 * target. Edits stay in the maps until save_hotspares copies the group map back into the
 * configuration message.
 */
#include "jolvoserver/storage/hotspare_manager.h"

#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/platform/errors.h"

namespace {

void set_hotspare_flag(const PhysicalDrivePtr& pd, bool on) {
  if (!pd) return;
  if (on)
    pd->flags |= jvapi::PDF_HOTSPARE;
  else
    pd->flags &= ~static_cast<uint32_t>(jvapi::PDF_HOTSPARE);
  // The spare flag changes no state, and the LED follows state changes only: show it here.
  if (pd->update_state(0) == 0) pd->update_led();
}

}  // namespace

// Repeated calls are harmless: the sets ignore duplicates, and try_emplace keeps the drive already
// stored for a GUID. Raising the flag is left to the caller.
void HotspareManager::add(HotspareManager& m, const std::string& guid, int dg_id, const PhysicalDrivePtr& pd) {
  m.dg_spares[dg_id].insert(guid);
  m.spare_targets[guid].insert(dg_id);
  m.spare_drives.try_emplace(guid, pd);
}

void HotspareManager::load_hotspares(HotspareManager& m, const PdGuidMap& pds) {
  const auto& config = m.storage_->config;
  if (!config) return;
  auto log = jolvo_log();
  for (const auto& [dg, list] : config->message().hotspares()) {
    // Creates the entry even for an empty list, so the group survives a load followed by a save.
    m.dg_spares[dg];
    for (const std::string& guid : list.pd_guids()) {
      log->debug("hotpare for dg {}: {}", dg, guid);
      auto it = pds.find(guid);
      if (it == pds.end() || !it->second) {
        log->warn("Hotspare {} of dg {} names no PD, dropped", guid, dg);
        continue;
      }
      add(m, guid, dg, it->second);
    }
  }
  for (auto& [guid, pd] : m.spare_drives) set_hotspare_flag(pd, true);
}

// Adds to the groups the spare already serves: {0} and then {1} leaves it with both.
void HotspareManager::set_spare(HotspareManager& m, const PhysicalDrivePtr& pd, const std::set<int>& dg_ids) {
  for (int dg : dg_ids) add(m, pd->guid, dg, pd);
  set_hotspare_flag(pd, true);
}

void HotspareManager::remove_spare(const std::string& guid) {
  auto it = spare_drives.find(guid);
  if (it == spare_drives.end()) return;
  // The group keeps its entry even when its set becomes empty; pick_spare then falls back to the
  // global spares.
  for (int dg : spare_targets[guid]) dg_spares[dg].erase(guid);
  spare_targets.erase(guid);
  set_hotspare_flag(it->second, false);
  spare_drives.erase(it);
}

void HotspareManager::remove_dg(int dg_id) {
  auto it = dg_spares.find(dg_id);
  if (it == dg_spares.end()) return;
  for (const std::string& guid : it->second) {
    auto& targets = spare_targets[guid];
    targets.erase(dg_id);
    // A spare that still serves another group keeps its flag and its entries.
    if (!targets.empty()) continue;
    auto pd = spare_drives.find(guid);
    if (pd != spare_drives.end()) {
      set_hotspare_flag(pd->second, false);
      spare_drives.erase(pd);
    }
    spare_targets.erase(guid);
  }
  // Erased last, because the loop walks the set inside this entry.
  dg_spares.erase(it);
}

int HotspareManager::get_spare_dgs(const std::string& guid, std::set<int>& dg_ids) const {
  auto it = spare_targets.find(guid);
  if (it == spare_targets.end()) return kErrNotFound;
  dg_ids = it->second;
  return 0;
}

int HotspareManager::pick_spare(int dg_id, uint64_t required_sectors, std::set<std::string>& candidates) const {
  auto own = dg_spares.find(dg_id);
  // The choice depends on whether the group has spares, not on whether they fit. If its only one
  // has 100 sectors and 5000 are needed, the result is kErrNotFound even with a large global
  // spare.
  const int k = own != dg_spares.end() && !own->second.empty() ? dg_id : -1;
  auto set = dg_spares.find(k);
  if (set == dg_spares.end()) return kErrNotFound;
  candidates.clear();
  for (const std::string& guid : set->second) {
    auto it = spare_drives.find(guid);
    if (it == spare_drives.end() || !it->second) continue;
    const auto& pd = it->second;
    jolvo_log()->debug("hotspare {}: state {} sects {} required {}", guid, pd_state_to_string(pd->state), pd->sects,
                       required_sectors);
    // Only a drive ready for use may become a rebuild target: a missing or bad one would be used up.
    if ((pd->flags & jvapi::PDF_HOTSPARE) && pd->state == jvapi::PDS_UNCONFIGURED_GOOD &&
        pd->sects >= required_sectors)
      candidates.insert(guid);
  }
  return candidates.empty() ? kErrNotFound : 0;
}

void HotspareManager::save_hotspares() const {
  const auto& config = storage_->config;
  if (!config) return;
  auto* map = config->message().mutable_hotspares();
  // Rebuilt from scratch so that removed groups and spares vanish from the message.
  map->clear();
  for (const auto& [dg, guids] : dg_spares) {
    auto& entry = (*map)[dg];
    for (const std::string& guid : guids) entry.add_pd_guids(guid);
  }
}

// Bringing older configuration layouts forward, and the fixes for files of old server versions.
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/bugcheck.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/persistence/unique_id.h"
#include "jolvoserver/persistence/version.h"


namespace {

// VD records 0 .. n-1 of a DG record, in id order; false when one is missing.
bool vds_in_order(jvapi::DriveGroupConfig& dg, std::vector<jvapi::VirtualDriveConfig*>* out) {
  // Ids are unique keys, so finding every id below the count proves there are no gaps and no
  // higher ids. Ids {0, 2} give n = 2, and the search for 1 fails. After a false result, out may
  // already hold the records found before the gap.
  auto& vds = *dg.mutable_virtual_drives_map();
  const int n = static_cast<int>(vds.size());
  for (int id = 0; id < n; ++id) {
    auto it = vds.find(id);
    if (it == vds.end()) {
      jolvo_log()->error("DG{}: VD{} missing from the configuration", dg.dg_id(), id);
      return false;
    }
    out->push_back(&it->second);
  }
  return true;
}

}  // namespace

// The version is read once and every step below it runs in turn, so a layout 1 file goes through
// the last three blocks. A false return can leave some groups already changed.
bool JolvoConfig::upgrade_config_version() {
  const uint32_t ver = msg_.config_ver();
  // Layout 0 VDs get their start from the sizes before them in id order: sizes 100, 50 and 200
  // give offsets 0, 100 and 150.
  if (ver == 0) {
    for (auto& [dg_id, dg] : *msg_.mutable_dg_map()) {
      std::vector<jvapi::VirtualDriveConfig*> vds;
      if (!vds_in_order(dg, &vds)) return false;
      uint64_t offset = 0;
      for (auto* vd : vds) {
        vd->set_block_offset(offset);
        offset += vd->block_num();
      }
    }
  }
  // A link of -1 means no cache VD, the same value update_vd_links writes for a VD without one.
  if (ver < 2) {
    for (auto& [dg_id, dg] : *msg_.mutable_dg_map()) {
      std::vector<jvapi::VirtualDriveConfig*> vds;
      if (!vds_in_order(dg, &vds)) return false;
      for (auto* vd : vds) vd->set_cache_dg_vd_id(-1);
    }
    msg_.set_uuid_low(random_uuid_half());
    msg_.set_uuid_high(random_uuid_half());
  }
  if (ver < 3) {
    // Drive records move from being keyed by guid to being keyed by drive id. The old map stays in
    // place, because upgrade_running_version still looks members up there.
    for (const auto& [pd_id, guid] : msg_.pd_id_map()) {
      auto it = msg_.pd_map().find(guid);
      if (it == msg_.pd_map().end()) {
        jolvo_log()->error("PD{}: no record for guid {}", pd_id, guid);
        return false;
      }
      jvapi::PhysicalDriveConfig copy = it->second;
      // write_metadata_copies passes over drives with this flag, so a drive taken over from an old
      // layout gets no metadata copy.
      copy.set_flags(copy.flags() | jvapi::PDF_NO_METADATA);
      copy.set_timeout_ms(120000);
      copy.set_pd_type(jvapi::PDT_NVME_PCI);
      // The guid was the old map's key, so it has to go into the record now that the key is the
      // id.
      copy.set_guid(guid);
      (*msg_.mutable_pd_map_v3())[pd_id] = std::move(copy);
    }
    // A group flagged for initialisation with sync_pos 4096 becomes a background one; with
    // sync_pos 0 it gets the default type.
    for (auto& [dg_id, dg] : *msg_.mutable_dg_map())
      dg.set_init_type((dg.flags() & jvapi::DGF_INIT) && dg.sync_pos() != 0 ? jvapi::DGIT_BACKGROUND
                                                                           : jvapi::DGIT_DEFAULT);
  }
  // This has to follow the layout 3 step, which creates the v3 drive records that receive unique
  // ids here.
  if (ver < 4) {
    for (auto& [pd_id, pd] : *msg_.mutable_pd_map_v3()) pd.set_uuid(generate_unique_id(UID_KIND_PD));
    for (auto& [dg_id, dg] : *msg_.mutable_dg_map()) {
      dg.set_uuid(generate_unique_id(UID_KIND_DG));
      for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map()) vd.set_uuid(generate_unique_id(UID_KIND_VD));
    }
  }
  return true;
}

bool JolvoConfig::upgrade_running_version(const ConfigRules& rules) {
  if (msg_.jolvo_ver() >= kRunningVersionFixLimit) return true;
  const DevpathByNqn& devpath = rules.devpath_lookup ? rules.devpath_lookup : DevpathByNqn(get_devpath_by_nqn);
  constexpr uint32_t kSkip = jvapi::DGF_INCONSISTENT | jvapi::DGF_RESCUE | jvapi::DGF_ZERO_INIT;
  constexpr uint32_t kUnhealthy = jvapi::PDF_ERROR | jvapi::PDF_DISABLED | jvapi::PDF_DEGRADED;
  for (auto& [dg_id, dg] : *msg_.mutable_dg_map()) {
    if ((rules.level_redundant && !rules.level_redundant(dg.mode())) || (dg.flags() & kSkip)) continue;
    if (dg.flags() & (jvapi::DGF_INIT | jvapi::DGF_RESYNC)) {
      dg.set_sync_pos(0);  // initialisation or resync starts again from the beginning
      continue;
    }
    bool all_pass = true;
    // Protobuf maps iterate in no fixed order. The sorted copy makes the member that stops the
    // check, and is logged, the same on each run.
    const std::map<int32_t, std::string> members(dg.physical_drives_map().begin(), dg.physical_drives_map().end());
    for (const auto& [index, guid] : members) {
      // Files of layout 3 and later keep current flags in pd_map_v3; older ones only in pd_map.
      const jvapi::PhysicalDriveConfig* record = nullptr;
      if (auto it = msg_.pd_map().find(guid); it != msg_.pd_map().end()) record = &it->second;
      for (const auto& [pd_id, pd] : msg_.pd_map_v3())
        if (!record && pd.guid() == guid) record = &pd;
      if (!record) {
        jolvo_log()->warn("DG{}: no PD record for member guid {}", dg_id, guid);
        all_pass = false;
        break;
      }
      if (record->flags() & kUnhealthy) {
        all_pass = false;
        break;
      }
      std::string path;
      // The lookup is tried in both modes, and the member counts as absent only when both results
      // are negative.
      if (devpath(guid, path, true) < 0 && devpath(guid, path, false) < 0) {
        jolvo_log()->warn("Not found guid: {}", guid);
        all_pass = false;
        break;
      }
    }
    if (all_pass) dg.set_flags(dg.flags() | jvapi::DGF_DIRTY);
  }
  return true;
}

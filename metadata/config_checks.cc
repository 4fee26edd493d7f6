#include "metadata/config_checks.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include <fmt/format.h>

#include "metadata/raid_levels.h"

namespace {

uint32_t vd_key(int dg_id, int vd_id) {
  return static_cast<uint32_t>(dg_id) << 16 | static_cast<uint32_t>(vd_id & 0xFFFF);
}
std::string vd_name(uint32_t key) { return fmt::format("DG{}/VD{}", key >> 16, key & 0xFFFF); }

// A record stored under another key than its id would come up under its id, and the next save
// would write it a second time under that id.
std::string unfit_record_keys(const jvapi::JolvoConfig& c, bool pd_records) {
  if (pd_records)
    for (auto& [key, pd] : c.pd_map_v3())
      if (key != pd.pd_id()) return fmt::format("PD record {} has PD id {}", key, pd.pd_id());
  for (auto& [key, dg] : c.dg_map()) {
    if (key != dg.dg_id()) return fmt::format("DG record {} has DG id {}", key, dg.dg_id());
    for (auto& [vd, r] : dg.virtual_drives_map())
      if (vd != r.vd_id()) return fmt::format("DG{} VD record {} has VD id {}", key, vd, r.vd_id());
  }
  return {};
}

// The start lays a DG's VDs out in id order from its first free block (past the reserved head
// stripe), each where the one before it ends, and takes each only within the DG's free blocks;
// its VDs carry the NVMe names their controllers are made with.
std::string unfit_vds(const jvapi::JolvoConfig& c, bool offsets) {
  auto within = [](const std::string& s, size_t max) { return !s.empty() && s.size() <= max; };
  for (auto& [key, dg] : c.dg_map()) {
    const int id = dg.dg_id();
    uint64_t used = 0;
    if (dg.flags() & jvapi::DGF_SKIP_HEAD_STRIPE) {
      const RaidLevel* level = raid_level(dg.mode());
      const int data = level ? level->data_drives(dg.physical_drives_map_size()) : 0;
      used = std::min<uint64_t>(static_cast<uint64_t>(std::max(data, 0)), dg.block_num());
    }
    for (int vd_id = 0; vd_id < dg.virtual_drives_map_size(); ++vd_id) {
      const jvapi::VirtualDriveConfig& vd = dg.virtual_drives_map().at(vd_id);
      const std::string name = vd_name(vd_key(id, vd_id));
      if (!within(vd.nqn(), 222) || !within(vd.model(), 40) || !within(vd.serial(), 20) || !within(vd.fw_rev(), 8))
        return fmt::format("{} has an NQN of {} bytes, a model of {}, a serial of {} and a firmware revision of {} "
                           "(1..222, 1..40, 1..20 and 1..8)",
                           name, vd.nqn().size(), vd.model().size(), vd.serial().size(), vd.fw_rev().size());
      if (!offsets) continue;
      if (vd.block_offset() != used) {
        if (vd_id > 0 && vd.block_offset() < used)
          return fmt::format("{} at block {} overlaps {}, which ends at block {}", name, vd.block_offset(),
                             vd_name(vd_key(id, vd_id - 1)), used);
        return fmt::format("{} starts at block {}, not at block {} where {}", name, vd.block_offset(), used,
                           vd_id == 0 ? "the DG's free blocks begin" : vd_name(vd_key(id, vd_id - 1)) + " ends");
      }
      if (vd.block_num() > dg.block_num() - used)
        return fmt::format("{} of {} blocks at block {} ends past the {} blocks of DG{}", name, vd.block_num(), used,
                           dg.block_num(), id);
      used += vd.block_num();
    }
  }
  return {};
}

// A stripe cache pairs two distinct VDs: one cache for one VD, and links never lead back to where
// they started (a VD's state follows its cache's).
std::string unfit_cache_links(const jvapi::JolvoConfig& c) {
  std::map<uint32_t, uint32_t> cache_of;  // vd_key -> vd_key of its cache
  std::map<uint32_t, uint32_t> user_of;   // vd_key of a cache -> the VD it caches for
  for (auto& [dg_key, dg] : c.dg_map())
    for (auto& [vd_id, vd] : dg.virtual_drives_map()) {
      if (vd.cache_dg_vd_id() < 0) continue;
      const uint32_t self = vd_key(dg.dg_id(), vd_id), cache = static_cast<uint32_t>(vd.cache_dg_vd_id());
      if (cache == self) return vd_name(self) + " names itself as its stripe cache";
      if (auto [it, fresh] = user_of.emplace(cache, self); !fresh)
        return fmt::format("{} is the stripe cache of both {} and {}", vd_name(cache),
                           vd_name(std::min(it->second, self)), vd_name(std::max(it->second, self)));
      cache_of[self] = cache;
    }
  for (auto& [start, first] : cache_of) {
    // Each VD has one cache and each cache one user, so a walk either ends or comes round.
    uint32_t at = first;
    for (size_t steps = 0; steps < cache_of.size(); ++steps) {
      if (at == start) return "stripe cache links of " + vd_name(start) + " lead back to it";
      auto next = cache_of.find(at);
      if (next == cache_of.end()) break;
      at = next->second;
    }
  }
  return {};
}

}  // namespace

bool pd_type_has_drive(int pd_type) { return pd_type >= jvapi::PDT_NVME_PCI && pd_type <= jvapi::PDT_GENERIC_BLK; }

std::string config_unfit_for_start(const jvapi::JolvoConfig& c) {
  // Every save raises the epoch, and restore ranks copies by it: a wrapped one would rank last.
  if (c.config_epoch() == UINT64_MAX)
    return fmt::format("config_epoch {} cannot grow: the next save would wrap it to 0", c.config_epoch());
  const bool pd_records = c.config_ver() >= 3;
  std::set<std::string> guids;
  std::set<int> pd_ids;
  if (pd_records)
    for (auto& [key, pd] : c.pd_map_v3()) {
      if (pd.pd_id() < 0 || pd.pd_id() >= kStoredPdSlots)
        return fmt::format("PD record {} has PD id {} outside 0..{}", key, pd.pd_id(), kStoredPdSlots - 1);
      if (!pd_ids.insert(pd.pd_id()).second) return fmt::format("PD id {} is used twice", pd.pd_id());
      if (!guids.insert(pd.guid()).second) return fmt::format("PD guid {} is listed twice", pd.guid());
      if (!pd_type_has_drive(pd.pd_type()))
        return fmt::format("PD{} guid {} has PD type {}, which no drive has", pd.pd_id(), pd.guid(),
                           static_cast<int>(pd.pd_type()));
    }
  std::set<int> dg_ids;
  for (auto& [key, dg] : c.dg_map()) {
    const int id = dg.dg_id();
    if (id < 0 || id >= kStoredDgSlots)
      return fmt::format("DG record {} has DG id {} outside 0..{}", key, id, kStoredDgSlots - 1);
    if (!dg_ids.insert(id).second) return fmt::format("DG{} is listed twice", id);
    const int members = dg.physical_drives_map_size();
    if (!dg_member_count_ok(dg.mode(), static_cast<size_t>(members)))
      return fmt::format("DG{}: Invalid number of PDs for {}: {}", id, dg_mode_to_string(dg.mode()), members);
    std::set<std::string> member_guids;
    // A stored map keeps no order: members are judged by index, so that a fault names the same one
    // on every run.
    const std::map<int32_t, std::string> by_index(dg.physical_drives_map().begin(), dg.physical_drives_map().end());
    for (auto& [index, guid] : by_index) {
      if (index < 0 || index >= members)
        return fmt::format("DG{} member index {} outside 0..{}", id, index, members - 1);
      if (!member_guids.insert(guid).second) return fmt::format("DG{} lists member {} twice", id, guid);
      if (pd_records && !guids.contains(guid)) return fmt::format("DG{} member {} has no PD record", id, guid);
    }
    const int vds = dg.virtual_drives_map_size();
    for (int i = 0; i < vds; ++i)
      if (!dg.virtual_drives_map().contains(i))
        return fmt::format("DG{} VD keys are not 0..{}: {} is missing", id, vds - 1, i);
    // A VD of no blocks holds no extent: its place would be handed out again.
    for (auto& [vd_id, vd] : dg.virtual_drives_map())
      if (vd.block_num() == 0) return fmt::format("DG{}/VD{} has 0 blocks", id, vd_id);
  }
  // Two DGs writing to one drive, and deleting either frees it under the other.
  std::map<std::string, int> owner;
  for (auto& [key, dg] : c.dg_map())
    for (auto& [index, guid] : dg.physical_drives_map())
      if (auto [it, fresh] = owner.emplace(guid, dg.dg_id()); !fresh)
        return fmt::format("PD guid {} is a member of both DG{} and DG{}", guid, std::min(it->second, dg.dg_id()),
                           std::max(it->second, dg.dg_id()));
  // Layouts before 2 had no stripe-cache links: the upgrade clears the field.
  const bool links = c.config_ver() >= 2;
  if (links)
    for (auto& [key, dg] : c.dg_map())
      for (auto& [vd_id, vd] : dg.virtual_drives_map()) {
        const int link = vd.cache_dg_vd_id();
        if (link < 0) continue;
        const int cache_dg = link >> 16, cache_vd = link & 0xFFFF;
        const jvapi::DriveGroupConfig* target = nullptr;
        for (auto& [k, d] : c.dg_map())
          if (d.dg_id() == cache_dg) target = &d;
        if (!target || !target->virtual_drives_map().contains(cache_vd))
          return fmt::format("DG{}/VD{} names stripe cache DG{}/VD{}, which does not exist", dg.dg_id(), vd_id,
                             cache_dg, cache_vd);
      }
  if (std::string why = unfit_record_keys(c, pd_records); !why.empty()) return why;
  // Sizes are shown and passed on in bytes: a DG whose byte size does not fit 64 bits cannot be
  // what its members hold, whatever they are.
  constexpr uint64_t kMaxBlocks = UINT64_MAX / 4096;
  for (auto& [key, dg] : c.dg_map())
    if (dg.block_num() > kMaxBlocks)
      return fmt::format("DG{} size of {} blocks exceeds {} blocks", key, dg.block_num(), kMaxBlocks);
  // Layout 0 kept no VD offsets: the upgrade lays them out.
  if (std::string why = unfit_vds(c, c.config_ver() >= 1); !why.empty()) return why;
  return links ? unfit_cache_links(c) : std::string();
}

std::vector<std::string> repair_config_fields(jvapi::JolvoConfig& c) {
  std::vector<std::string> lines;
  auto enum_field = [&](const std::string& record, const char* field, int value, bool known, int to,
                        const std::string& to_name, auto set) {
    if (known) return;
    lines.push_back(fmt::format("{} has {} {}, which is no value of its type; set to {}", record, field, value, to_name));
    set(to);
  };
  for (auto& [key, dg] : *c.mutable_dg_map()) {
    const std::string record = fmt::format("DG{} record", key);
    enum_field(record, "rebuild_speed", dg.rebuild_speed(), jvapi::RebuildSpeed_IsValid(dg.rebuild_speed()),
               jvapi::RBS_HIGH, "RBS_HIGH", [&](int v) { dg.set_rebuild_speed(static_cast<jvapi::RebuildSpeed>(v)); });
    enum_field(record, "init_type", dg.init_type(), jvapi::DriveGroupInitType_IsValid(dg.init_type()),
               jvapi::DGIT_DEFAULT, "DGIT_DEFAULT",
               [&](int v) { dg.set_init_type(static_cast<jvapi::DriveGroupInitType>(v)); });
  }
  if (c.has_cc_conf()) {
    jvapi::CCConfig& cc = *c.mutable_cc_conf();
    enum_field("CC record", "schedule_mode", cc.schedule_mode(), jvapi::CCScheduleMode_IsValid(cc.schedule_mode()),
               jvapi::CCS_OFF, "CCS_OFF", [&](int v) { cc.set_schedule_mode(static_cast<jvapi::CCScheduleMode>(v)); });
    enum_field("CC record", "policy", cc.policy(), jvapi::CCPolicy_IsValid(cc.policy()), jvapi::CCP_NONE, "CCP_NONE",
               [&](int v) { cc.set_policy(static_cast<jvapi::CCPolicy>(v)); });
    // Shown as signed seconds: a base past that range would show as a time before 1970.
    if (cc.base_epoch() > static_cast<uint64_t>(INT64_MAX)) {
      lines.push_back(fmt::format("CC record has base_epoch {}, past {}; set to 0", cc.base_epoch(), INT64_MAX));
      cc.set_base_epoch(0);
    }
  }
  for (auto& [key, pd] : *c.mutable_pd_map_v3())
    if (pd.restricted_nr_sects() > UINT64_MAX / 512) {
      lines.push_back(fmt::format("PD{} record has restricted_nr_sects {}, more bytes than 64 bits count and more "
                                  "than any drive holds; set to 0 (no limit)",
                                  key, pd.restricted_nr_sects()));
      pd.set_restricted_nr_sects(0);
    }
  return lines;
}

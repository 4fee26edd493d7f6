// The DG state derived from its members, and the DG's staged descriptor for the GPU kernels.
#include <algorithm>
#include <cstring>

#include "jolvoserver/persistence/event_codes.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/storage/drive_group.h"
#include "jolvoserver/storage/raid_levels.h"

using jvapi::DGF_INCONSISTENT;
using jvapi::DGF_INIT;
using jvapi::DGF_RESCUE;
using jvapi::DGF_RESYNC;
using jvapi::DGF_ZERO_INIT;
using jvapi::DGS_DEGRADED;
using jvapi::DGS_FAILED;
using jvapi::DGS_OFFLINE;
using jvapi::DGS_OPTIMAL;
using jvapi::DGS_RECOVERY;

std::optional<EventCode> dg_state_event(int state) {
  switch (state) {
    case jvapi::DGS_FAILED: return kEventDgStateFailed;
    case jvapi::DGS_OFFLINE: return kEventDgStateOffline;
    case jvapi::DGS_DEGRADED: return kEventDgStateDegraded;
    case jvapi::DGS_RESCUE: return kEventDgStateRescue;
    case jvapi::DGS_PARTIALLY_DEGRADED: return kEventDgStatePartiallyDegraded;
    case jvapi::DGS_OPTIMAL: return kEventDgStateOptimal;
    case jvapi::DGS_RECOVERY: return kEventDgStateRecovery;
    case jvapi::DGS_INIT: return kEventDgStateInit;
    case jvapi::DGS_RESYNC: return kEventDgStateResync;
    default: return std::nullopt;
  }
}

namespace {

bool online(const PhysicalDrivePtr& pd) { return pd->state == jvapi::PDS_ONLINE; }
bool rebuilding(const PhysicalDrivePtr& pd) { return pd->state == jvapi::PDS_REBUILD; }
bool marked_for_rebuild(const PhysicalDrivePtr& pd) { return pd->flags & jvapi::PDF_DEGRADED; }

DgWalk stop_at(jvapi::DriveGroupState state) { return {.state = state, .stopped = true}; }

// The degraded state a member away leaves: recovering once any member rebuilds.
jvapi::DriveGroupState degraded_by(const PhysicalDrivePtr& pd, jvapi::DriveGroupState state) {
  return rebuilding(pd) || state == DGS_RECOVERY ? DGS_RECOVERY : DGS_DEGRADED;
}

}  // namespace

// RAID0: any member away takes the data with it. In rescue mode a rebuilding member is read as
// it stands.
DgWalk walk_striped(const std::vector<PhysicalDrivePtr>& members, DgWalkFlags flags, int) {
  DgWalk walk;
  for (const auto& pd : members) {
    if (online(pd)) continue;
    if (flags.rescue) {
      if (!rebuilding(pd)) walk.state = DGS_OFFLINE;
    } else if (marked_for_rebuild(pd)) {
      return stop_at(DGS_FAILED);
    } else {
      walk.state = DGS_OFFLINE;
    }
  }
  return walk;
}

// RAID1: one good copy keeps the data; every member is a copy.
DgWalk walk_mirrored(const std::vector<PhysicalDrivePtr>& members, DgWalkFlags flags, int) {
  const size_t n = members.size();
  DgWalk walk;
  size_t good = 0, in_step = 0, marked = 0, away = 0;
  for (const auto& pd : members) {
    if (online(pd) || rebuilding(pd)) ++good;
    if (online(pd)) {
      ++in_step;
      continue;
    }
    if (!flags.rescue && marked_for_rebuild(pd)) {
      ++marked;
      // An initialisation that lost a copy cannot tell which data is right.
      if (flags.init) return stop_at(DGS_FAILED);
    }
    // In rescue mode a rebuilding copy still serves, unless the group is already offline.
    if (!(flags.rescue && rebuilding(pd) && walk.state != DGS_OFFLINE)) {
      ++away;
      if (flags.init) {
        walk.state = DGS_OFFLINE;
        continue;
      }
    }
    if (marked == n) return stop_at(DGS_FAILED);
    if (away == n) return stop_at(DGS_OFFLINE);
    walk.state = degraded_by(pd, walk.state);
  }
  walk.redundancy_left = in_step >= 2;
  walk.resync_possible = good >= 2;
  return walk;
}

// RAID10: member i mirrors member n - 1 - i; a pair that lost both copies loses the data. With an
// odd count the middle member belongs to no pair.
DgWalk walk_mirrored_stripes(const std::vector<PhysicalDrivePtr>& members, DgWalkFlags flags, int) {
  const size_t n = members.size();
  DgWalk walk;
  for (size_t i = 0; i < n / 2; ++i) {
    const auto& a = members[i];
    const auto& b = members[n - 1 - i];
    if (flags.init) {
      if (marked_for_rebuild(a) || marked_for_rebuild(b)) return stop_at(DGS_FAILED);
      if (walk.state == DGS_OFFLINE || !online(a) || !online(b)) {
        walk.state = DGS_OFFLINE;
        continue;
      }
    }
    if (online(a) && online(b)) {
      walk.redundancy_left = walk.resync_possible = true;
    } else if (online(a) || online(b)) {
      const auto& other = online(a) ? b : a;
      if (rebuilding(other) || walk.state == DGS_RECOVERY) {
        walk.state = DGS_RECOVERY;
        walk.resync_possible = true;
      } else {
        walk.state = DGS_DEGRADED;
      }
    } else if (flags.rescue && !rebuilding(a) && !rebuilding(b)) {
      walk.state = DGS_OFFLINE;
    } else {
      return stop_at(marked_for_rebuild(a) && marked_for_rebuild(b) ? DGS_FAILED : DGS_OFFLINE);
    }
  }
  return walk;
}

// RAID5 and RAID6: up to `parity_drives` members may be away. An initialisation or resync that
// loses one has no consistent parity to rebuild from.
DgWalk walk_parity(const std::vector<PhysicalDrivePtr>& members, DgWalkFlags flags, int parity_drives) {
  const size_t parity = static_cast<size_t>(std::max(parity_drives, 0));
  const bool writing_parity = flags.init || flags.resync;
  DgWalk walk{.redundancy_left = true};
  size_t not_online = 0, marked = 0, away = 0;
  for (const auto& pd : members) {
    if (online(pd)) continue;
    ++not_online;
    if (!flags.rescue && marked_for_rebuild(pd)) {
      ++marked;
      if (writing_parity) return stop_at(DGS_FAILED);
    }
    // In rescue mode a rebuilding member still serves, unless the group is already offline.
    if (!(flags.rescue && rebuilding(pd) && walk.state != DGS_OFFLINE)) {
      ++away;
      if (writing_parity) {
        walk.state = DGS_OFFLINE;
        continue;
      }
    }
    walk.redundancy_left = walk.redundancy_left && not_online < parity;
    if (marked > parity) return stop_at(DGS_FAILED);
    if (away > parity) return stop_at(DGS_OFFLINE);
    walk.state = degraded_by(pd, walk.state);
  }
  return walk;
}

int JolvoDriveGroup::evaluate_dg_state() {
  resync_restart = false;
  const DgWalkFlags walk_flags{
      .rescue = (flags & DGF_RESCUE) != 0, .init = (flags & DGF_INIT) != 0, .resync = (flags & DGF_RESYNC) != 0};
  jvapi::DriveGroupState next = DGS_FAILED;

  // Data known to be inconsistent stays failed whatever the members say, unless rescued.
  if (!(flags & DGF_INCONSISTENT) || walk_flags.rescue) {
    const RaidLevel* level = this->level();
    if (!level) {
      // A broken invariant leaves the state as it was.
      jolvo_log()->error("Unknown DG{} mode: {}", dg_id, static_cast<int>(mode));
      return state;
    }
    const DgWalk walk = walk_of(*level)(members, walk_flags, parity_count);
    next = walk.state;
    if (!walk.stopped && next == DGS_DEGRADED && walk.redundancy_left) next = jvapi::DGS_PARTIALLY_DEGRADED;
    if (walk_flags.rescue) next = next == DGS_OFFLINE ? DGS_FAILED : jvapi::DGS_RESCUE;
    if (walk_flags.init && next == DGS_OPTIMAL) next = jvapi::DGS_INIT;
    if (walk_flags.resync && next != DGS_FAILED && next != DGS_OFFLINE && next != jvapi::DGS_RESCUE) {
      if (level->parity_drives > 0) {
        // Parity is rewritten from all members: only an optimal group can resync.
        next = next == DGS_OPTIMAL ? jvapi::DGS_RESYNC : DGS_FAILED;
      } else if (walk.resync_possible) {
        next = jvapi::DGS_RESYNC;
      } else if (next == DGS_DEGRADED) {
        // A single copy has nothing to resync with.
        flags &= ~DGF_RESYNC;
      } else {
        jolvo_log()->error("Unexpected DG{} state: {}", dg_id, static_cast<int>(next));
        return state;
      }
    }
    if (next == DGS_FAILED) {
      flags |= DGF_INCONSISTENT;
      flags &= ~(DGF_INIT | DGF_RESYNC | DGF_ZERO_INIT);
    }
  }

  if (next != state) {
    if (const auto code = dg_state_event(next); storage.event_db && code)
      storage.event_db->add_event(*code, {{"dg_id", std::to_string(dg_id)}, {"st_old", dg_state_to_string(state)}});
    state = next;
  }
  return state;
}

void JolvoDriveGroup::sync_to_gpu() {
  jvapi::CCTask task;
  if (storage.config) task = storage.config->message().cc_conf().cur_task();

  DgDescriptor& d = storage.ipc_page->staged_dg(dg_id);
  d.mode = static_cast<uint16_t>(mode);
  d.block_num = block_num;

  const int S = evaluate_dg_state();
  if (!is_dg_state_active(S) || !members_fit("descriptor")) {
    d.member_count = 0;
    return;
  }
  d.member_count = static_cast<uint8_t>(members.size());
  d.state = static_cast<uint16_t>(S);
  d.sync_pos = sync_pos;
  d.control &= 0xFE;
  d.zero_init = (flags & DGF_ZERO_INIT) ? 1 : 0;

  d.cc_policy = 0;
  if (task.running() && task.cur_idx() >= 0 && task.cur_idx() < task.sub_tasks_size()) {
    const auto& sub = task.sub_tasks(task.cur_idx());
    if (static_cast<int>(sub.dg_id()) == dg_id && (S == DGS_OPTIMAL || S == jvapi::DGS_PARTIALLY_DEGRADED)) {
      d.cc_policy = static_cast<uint8_t>(task.policy());
      d.sync_pos = sub.cur_pos();
    }
  }
  d.rebuild_speed = (flags & DGF_ZERO_INIT) ? 16 : static_cast<uint8_t>(rebuild_speed);

  for (size_t i = 0; i < members.size(); ++i) {
    auto& pd = members[i];
    DgMemberEntry& e = d.members[i];
    e.drive_number = static_cast<uint8_t>(pd->drive_number);
    e.state = static_cast<uint8_t>(pd->state);
    uint8_t type = static_cast<uint8_t>(pd->pd_type);
    if (pd->get_blk_flag()) type |= 0x80;
    if (pd->dblfwd_forced) type |= 0x40;
    e.type_bits = type;
    e.queue_bits = static_cast<uint8_t>((pd->qlen & 0x0F) | ((pd->lba_shift & 0x0F) << 4));
    e.driver_id = static_cast<uint32_t>(pd->get_driver_id());
    pd->mark_rebuild_if_inactive();
  }
}

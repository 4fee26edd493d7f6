// The storage model's side of the level tables (metadata/raid_levels.h): the member walks of the
// state evaluation and the capacity of a DG over running drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "jolvoapi_public.pb.h"
#include "jolvoserver/storage/physical_drive.h"
#include "metadata/raid_levels.h"

// What a member walk of the state evaluation found (dg_state.cc).
struct DgWalk {
  jvapi::DriveGroupState state = jvapi::DGS_OPTIMAL;
  // The walk ended early: the state is final before the rescue, init and resync steps.
  bool stopped = false;
  // Redundancy is left beside the loss: a degraded group is only partially degraded.
  bool redundancy_left = false;
  // At least two good copies of the data: a pending resynchronisation can run.
  bool resync_possible = false;
};

// The DG flags a member walk reads.
struct DgWalkFlags {
  bool rescue = false;
  bool init = false;
  bool resync = false;
};

using DgWalkFn = DgWalk (*)(const std::vector<PhysicalDrivePtr>& members, DgWalkFlags flags, int parity_drives);

// The capacity of a new DG of `mode` over `members` (dg_capacity_blocks by the smallest member).
uint64_t dg_capacity_blocks(int mode, const std::vector<PhysicalDrivePtr>& members);

// The member walks, one per family (dg_state.cc), and the one a level's table names.
DgWalk walk_striped(const std::vector<PhysicalDrivePtr>& members, DgWalkFlags flags, int parity_drives);
DgWalk walk_mirrored(const std::vector<PhysicalDrivePtr>& members, DgWalkFlags flags, int parity_drives);
DgWalk walk_mirrored_stripes(const std::vector<PhysicalDrivePtr>& members, DgWalkFlags flags, int parity_drives);
DgWalk walk_parity(const std::vector<PhysicalDrivePtr>& members, DgWalkFlags flags, int parity_drives);
DgWalkFn walk_of(const RaidLevel& level);

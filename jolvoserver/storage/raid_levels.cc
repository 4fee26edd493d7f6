/*
 * Ties the level tables to running drives: a group's capacity follows from its smallest member,
 * and its level's row selects the member walk.
 */
#include "jolvoserver/storage/raid_levels.h"

#include <algorithm>

uint64_t dg_capacity_blocks(int mode, const std::vector<PhysicalDrivePtr>& members) {
  uint64_t smallest = 0;
  // The first member seeds the minimum; a plain minimum starting from 0 would stay 0.
  for (size_t i = 0; i < members.size(); ++i)
    smallest = i == 0 ? members[i]->sects : std::min(smallest, members[i]->sects);
  return dg_capacity_blocks(mode, members.size(), smallest);
}

DgWalkFn walk_of(const RaidLevel& level) {
  switch (level.walk) {
    case RaidWalk::striped: return walk_striped;
    case RaidWalk::mirrored: return walk_mirrored;
    case RaidWalk::mirrored_stripes: return walk_mirrored_stripes;
    case RaidWalk::parity: return walk_parity;
  }
  return walk_striped;
}

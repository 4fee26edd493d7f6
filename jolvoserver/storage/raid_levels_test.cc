#include "jolvoserver/storage/raid_levels.h"

#include <gtest/gtest.h>

namespace {

TEST(RaidLevelsTest, MemberCountsPerLevel) {
  struct Row {
    jvapi::DriveGroupMode mode;
    size_t n;
    bool ok;
  } rows[] = {
      {jvapi::DGM_RAID0, 0, false},  {jvapi::DGM_RAID0, 1, true},   {jvapi::DGM_RAID1, 1, false},
      {jvapi::DGM_RAID1, 3, true},   {jvapi::DGM_RAID10, 2, true},  {jvapi::DGM_RAID10, 3, false},
      {jvapi::DGM_RAID10, 5, false}, {jvapi::DGM_RAID10, 6, true},  {jvapi::DGM_RAID5, 2, false},
      {jvapi::DGM_RAID5, 3, true},   {jvapi::DGM_RAID6, 3, false},  {jvapi::DGM_RAID6, 4, true},
      {jvapi::DGM_UNKNOWN, 4, false}, {static_cast<jvapi::DriveGroupMode>(9), 4, false},
  };
  for (auto& r : rows) EXPECT_EQ(dg_member_count_ok(r.mode, r.n), r.ok) << r.mode << " of " << r.n;
}

TEST(RaidLevelsTest, CapacityRoundsTheSmallestMemberDownPerCopy) {
  struct Row {
    jvapi::DriveGroupMode mode;
    size_t n;
    uint64_t smallest_sects;
    uint64_t blocks;
  } rows[] = {
      {jvapi::DGM_RAID5, 3, 2000000, 500000},
      // 24 sectors are 3 blocks, of which a mirrored stripe's member holds one whole block per copy.
      {jvapi::DGM_RAID10, 2, 24, 2},
      {jvapi::DGM_RAID10, 4, 24, 4},
      {jvapi::DGM_RAID1, 3, 23, 2},
      {jvapi::DGM_RAID0, 3, 23, 6},
      {jvapi::DGM_RAID6, 4, 16, 4},
      {jvapi::DGM_RAID6, 1, 16, 0},
      {jvapi::DGM_UNKNOWN, 4, 16, 0},
  };
  for (auto& r : rows)
    EXPECT_EQ(dg_capacity_blocks(r.mode, r.n, r.smallest_sects), r.blocks) << r.mode << " of " << r.n;
}

}  // namespace

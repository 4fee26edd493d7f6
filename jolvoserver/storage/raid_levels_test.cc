#include "jolvoserver/storage/raid_levels.h"

#include <gtest/gtest.h>

#include "jolvoserver/storage/drive_group.h"
#include "jolvoserver/storage/testing/group_machine.h"

namespace {

// The level tables' own rules are tested beside them (metadata/raid_levels_test.cc); here, what the
// storage model builds from them.
class RaidLevelCapacityTest : public GroupMachineTest {};

// Drives' worth of data of a level's stripe, in half drives, from its row alone.
int halves_of_a_drive(const RaidLevel& level, int n) { return 2 * level.data_drives(n) / level.stripe_rows; }

// What each level holds, in half drives for n members, written by hand rather than taken from its
// row: the row's own rules agree with one another however wrong they are.
struct ExpectedCapacity {
  jvapi::DriveGroupMode mode;
  int (*halves)(int n);
};
constexpr ExpectedCapacity kExpectedCapacity[] = {
    {jvapi::DGM_RAID0, [](int n) { return 2 * n; }},
    {jvapi::DGM_RAID1, [](int) { return 2; }},
    {jvapi::DGM_RAID10, [](int n) { return n; }},
    {jvapi::DGM_RAID5, [](int n) { return 2 * (n - 1); }},
    {jvapi::DGM_RAID6, [](int n) { return 2 * (n - 2); }},
};

// What a level holds is what a new DG is given, what each of its members must provide and the
// stripe its VDs align to, for every member count of every level; a level without a hand-written
// row fails.
TEST_F(RaidLevelCapacityTest, GroupsHoldWhatTheirRowSays) {
  for (const RaidLevel* level : raid_levels()) {
    const ExpectedCapacity* expected = nullptr;
    for (const ExpectedCapacity& e : kExpectedCapacity)
      if (e.mode == level->mode) expected = &e;
    ASSERT_NE(expected, nullptr) << level->name << " has no expected capacity written by hand";
    for (int n = 1; n <= kMaxDgMembers; ++n) {
      if (!dg_member_count_ok(level->mode, static_cast<size_t>(n))) continue;
      SCOPED_TRACE(testing::Message() << level->name << " of " << n);
      std::vector<PhysicalDrivePtr> list = members(n);
      const uint64_t member_sects = list[0]->sects;
      ASSERT_EQ(member_sects % 16, 0u) << "whole stripes of every row";
      const uint64_t blocks = static_cast<uint64_t>(expected->halves(n)) * (member_sects / 8) / 2;
      EXPECT_EQ(halves_of_a_drive(*level, n), expected->halves(n));
      EXPECT_EQ(dg_capacity_blocks(level->mode, list), blocks);
      auto dg = group(level->mode, list, blocks);
      ASSERT_NE(dg, nullptr);
      EXPECT_EQ(dg->pd_required_sectors(), member_sects);
      EXPECT_EQ(dg->data_drive_count(), level->data_drives(n));
      EXPECT_EQ(dg->align_vd_size(1), static_cast<uint64_t>(level->data_drives(n))) << "a VD is whole stripes";
    }
  }
}

}  // namespace

#include "metadata/raid_levels.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(RaidLevelsTest, DriveGroupModes) {
  std::pair<int, const char*> table[] = {{0, "UNKNOWN"}, {1, "RAID0"}, {2, "RAID1"}, {3, "RAID10"},
                                         {4, "RAID5"},   {5, "RAID6"}, {6, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (auto [v, w] : table) EXPECT_EQ(dg_mode_to_string(v), w) << v;
}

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
      // The records and the driver's descriptor hold kMaxDgMembers members, whatever the level.
      {jvapi::DGM_RAID0, 32, true},  {jvapi::DGM_RAID0, 33, false},  {jvapi::DGM_RAID1, 33, false},
      {jvapi::DGM_RAID10, 32, true}, {jvapi::DGM_RAID10, 34, false}, {jvapi::DGM_RAID6, 33, false},
      {jvapi::DGM_RAID5, static_cast<size_t>(-1), false},
  };
  for (auto& r : rows) EXPECT_EQ(dg_member_count_ok(r.mode, r.n), r.ok) << r.mode << " of " << r.n;
}

TEST(RaidLevelsTest, CapacityTakesWholeStripesOfTheSmallestMember) {
  struct Row {
    jvapi::DriveGroupMode mode;
    size_t n;
    uint64_t smallest_sects;
    uint64_t blocks;
  } rows[] = {
      {jvapi::DGM_RAID5, 3, 2000000, 500000},
      // 24 sectors are 3 blocks, of which a RAID10 member gives one whole stripe of 2 rows.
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

// Capacity from the row alone: a stripe of `data_drives` blocks over `stripe_rows` blocks of each
// member makes data_drives / stripe_rows drives' worth of data.
int halves_of_a_drive(const RaidLevel& level, int n) { return 2 * level.data_drives(n) / level.stripe_rows; }

TEST(RaidLevelsTest, RowsGiveEachLevelsStripeAndDrivesWorth) {
  struct Row {
    jvapi::DriveGroupMode mode;
    int n;
    int stripe_blocks;
    int halves;  // drives' worth of data, in half drives
  } rows[] = {
      {jvapi::DGM_RAID0, 1, 1, 2},  {jvapi::DGM_RAID0, 3, 3, 6},  {jvapi::DGM_RAID0, 32, 32, 64},
      {jvapi::DGM_RAID1, 2, 1, 2},  {jvapi::DGM_RAID1, 3, 1, 2},  {jvapi::DGM_RAID1, 32, 1, 2},
      {jvapi::DGM_RAID10, 2, 2, 2}, {jvapi::DGM_RAID10, 4, 4, 4}, {jvapi::DGM_RAID10, 6, 6, 6},
      {jvapi::DGM_RAID10, 32, 32, 32},
      {jvapi::DGM_RAID5, 3, 2, 4},  {jvapi::DGM_RAID5, 4, 3, 6},  {jvapi::DGM_RAID5, 32, 31, 62},
      {jvapi::DGM_RAID6, 4, 2, 4},  {jvapi::DGM_RAID6, 6, 4, 8},  {jvapi::DGM_RAID6, 32, 30, 60},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(testing::Message() << dg_mode_to_string(r.mode) << " of " << r.n);
    const RaidLevel* level = raid_level(r.mode);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->data_drives(r.n), r.stripe_blocks);
    EXPECT_EQ(halves_of_a_drive(*level, r.n), r.halves);
    EXPECT_EQ(dg_capacity_blocks(r.mode, static_cast<size_t>(r.n), 1600), static_cast<uint64_t>(r.halves) * 100);
  }
}

// A new level is a new row: every mode of the schema has one, and each row's rules agree with
// one another over every member count the level takes.
TEST(RaidLevelsTest, EveryModeHasARowThatAgreesWithItself) {
  const google::protobuf::EnumDescriptor* modes = jvapi::DriveGroupMode_descriptor();
  std::set<const RaidLevel*> reached;
  for (int i = 0; i < modes->value_count(); ++i) {
    const int mode = modes->value(i)->number();
    if (mode == jvapi::DGM_UNKNOWN) continue;
    const RaidLevel* level = raid_level(mode);
    ASSERT_NE(level, nullptr) << modes->value(i)->name() << " has no row";
    reached.insert(level);
  }
  EXPECT_EQ(raid_level(jvapi::DGM_UNKNOWN), nullptr);
  EXPECT_EQ(reached.size(), raid_levels().size()) << "two modes share a row, or a row has no mode";

  std::set<std::string> names;
  for (const RaidLevel* level : raid_levels()) {
    const std::string mode_name = jvapi::DriveGroupMode_Name(level->mode);
    SCOPED_TRACE(mode_name);
    EXPECT_EQ(raid_level(level->mode), level);
    ASSERT_NE(level->name, nullptr);
    EXPECT_EQ("DGM_" + std::string(level->name), mode_name) << "the level's name is the schema's";
    EXPECT_TRUE(names.insert(level->name).second) << "name used twice";
    ASSERT_TRUE(level->data_drives && level->largest_transfer);

    EXPECT_GE(level->min_members, 1);
    EXPECT_LE(level->min_members, kMaxDgMembers);
    EXPECT_GE(level->stripe_rows, 1);
    // A stripe over two rows keeps each block on a pair of members; no other level asks for an
    // even count.
    EXPECT_EQ(level->even_members, level->stripe_rows == 2);
    EXPECT_EQ(level->min_members % level->stripe_rows, 0);
    EXPECT_GE(level->parity_drives, 0);
    EXPECT_EQ(level->parity_drives > 0, level->walk == RaidWalk::parity) << "parity drives go with the parity walk";
    if (level->parity_drives > 0) {
      EXPECT_EQ(level->stripe_rows, 1);
    }

    for (int n = level->min_members; n <= kMaxDgMembers; ++n) {
      if (!dg_member_count_ok(level->mode, static_cast<size_t>(n))) continue;
      SCOPED_TRACE(testing::Message() << n << " members");
      const int data = level->data_drives(n);
      EXPECT_GE(data, 1);
      EXPECT_LE(data, n);
      if (level->parity_drives > 0) {
        EXPECT_EQ(data + level->parity_drives, n);
      }
      // The blocks of a stripe beyond its data and parity are whole copies of its data blocks,
      // and a level is redundant exactly when it keeps a second copy or parity.
      const int mirrored = n * level->stripe_rows - level->parity_drives;
      EXPECT_EQ(mirrored % data, 0) << "a data block kept in part";
      EXPECT_EQ(level->redundant, mirrored / data > 1 || level->parity_drives > 0);
      const LargestTransfer t = level->largest_transfer(n, data);
      EXPECT_GT(t.kib, 0u);
      EXPECT_LE(t.kib, 2048u);
      EXPECT_GE(t.exponent, 5);
      EXPECT_LE(t.exponent, 9);
      EXPECT_LE(4u << t.exponent, t.kib) << "the exponent's transfer is no larger than the KiB one";
    }
  }
}

}  // namespace

#include "jolvoserver/storage/raid_levels.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "jolvoserver/storage/drive_group.h"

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
    ASSERT_TRUE(level->data_drives && level->largest_transfer && level->walk);

    EXPECT_GE(level->min_members, 1);
    EXPECT_LE(level->min_members, kMaxDgMembers);
    EXPECT_GE(level->copies, 1);
    // A level keeping two copies pairs its members up; none other asks for an even count.
    EXPECT_EQ(level->even_members, level->copies == 2);
    EXPECT_EQ(level->min_members % level->copies, 0);
    EXPECT_GE(level->parity_drives, 0);
    EXPECT_EQ(level->parity_drives > 0, level->walk == walk_parity) << "parity drives go with the parity walk";
    if (level->parity_drives > 0) {
      EXPECT_EQ(level->copies, 1);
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
      // Redundant exactly when the members hold more than one copy of the data.
      EXPECT_EQ(level->redundant, data < n * level->copies);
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

/*
 * Checks how a drive group's state follows from its members and flags, and how it reaches the
 * descriptor the GPU reads. Each table test hands its rows to one runner, which builds a fresh
 * optimal group per row, overwrites flags and members, evaluates, compares state, flags and
 * events, then evaluates again to see that nothing more is reported. The last test goes through
 * sync_to_gpu instead and compares staged descriptor bytes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "jolvoserver/platform/words.h"
#include "jolvoserver/storage/drive_group.h"
#include "jolvoserver/storage/raid_levels.h"
#include "jolvoserver/storage/testing/group_machine.h"

namespace {

using jvapi::DGF_INCONSISTENT;
using jvapi::DGF_INIT;
using jvapi::DGF_RESCUE;
using jvapi::DGF_RESYNC;
using jvapi::DGF_ZERO_INIT;

// Members by letter: o online, m missing, M missing and marked for rebuild, r rebuilding.
struct Row {
  const char* members;
  uint32_t flags;
  jvapi::DriveGroupState want;
  uint32_t want_flags;
};

class DgStateTest : public GroupMachineTest {
 protected:
  // The length of the member string is the group size, so "mooo" makes four drives with the first
  // one missing. A failed ASSERT leaves run() and skips the rest of the table; a failed EXPECT
  // lets the next row go on.
  void run(jvapi::DriveGroupMode mode, const std::vector<Row>& rows) {
    for (auto& r : rows) {
      SCOPED_TRACE(testing::Message() << dg_mode_to_string(mode) << " " << r.members << " flags " << r.flags);
      const int n = static_cast<int>(std::strlen(r.members));
      auto dg = group(mode, members(n), 6000);
      ASSERT_NE(dg, nullptr);
      ASSERT_EQ(dg->state, jvapi::DGS_OPTIMAL);
      // Assigned, not or-ed: creation marks a consistent group DGF_DIRTY, and that bit would spoil
      // the comparison with want_flags.
      dg->flags = r.flags;
      for (int i = 0; i < n; ++i) {
        auto& pd = dg->members[i];
        // An 'o' needs no case, since the members are online as created.
        switch (r.members[i]) {
          case 'm': pd->state = jvapi::PDS_MISSING; break;
          case 'M':
            pd->state = jvapi::PDS_MISSING;
            pd->flags |= jvapi::PDF_DEGRADED;
            break;
          case 'r':
            pd->state = jvapi::PDS_REBUILD;
            pd->flags |= jvapi::PDF_DEGRADED;
            break;
        }
      }
      const size_t before = events().size();
      // Raised by hand so that the check below proves the evaluation clears it.
      dg->resync_restart = true;
      EXPECT_EQ(dg->evaluate_dg_state(), r.want);
      EXPECT_EQ(dg->flags, r.want_flags);
      EXPECT_FALSE(dg->resync_restart);
      auto list = events();
      if (r.want == jvapi::DGS_OPTIMAL) {
        EXPECT_EQ(list.size(), before);
      } else {
        ASSERT_EQ(list.size(), before + 1);
        ASSERT_TRUE(dg_state_event(r.want));
        EXPECT_EQ(static_cast<uint64_t>(list.back().event_type), event_number(*dg_state_event(r.want)));
        EXPECT_EQ(list.back().keys["st_old"], dg_state_to_string(jvapi::DGS_OPTIMAL));
        EXPECT_EQ(list.back().keys["dg_id"], "0");
      }
      dg->evaluate_dg_state();
      EXPECT_EQ(events().size(), list.size()) << "no event without a change";
    }
  }
};

// A failing group gains this flag and drops its init and resync flags, so Mooo with DGF_RESYNC
// ends with this value alone. DGF_RESCUE survives, as a RAID0 row shows.
constexpr uint32_t kFailedFlags = DGF_INCONSISTENT;

TEST_F(DgStateTest, Raid5) {
  run(jvapi::DGM_RAID5, {
                            {"oooo", 0, jvapi::DGS_OPTIMAL, 0},
                            {"mooo", 0, jvapi::DGS_DEGRADED, 0},
                            {"rooo", 0, jvapi::DGS_RECOVERY, 0},
                            {"mmoo", 0, jvapi::DGS_OFFLINE, 0},
                            {"MMoo", 0, jvapi::DGS_FAILED, kFailedFlags},
                            {"oooo", DGF_INCONSISTENT, jvapi::DGS_FAILED, kFailedFlags},
                            {"oooo", DGF_INCONSISTENT | DGF_RESCUE, jvapi::DGS_RESCUE, DGF_INCONSISTENT | DGF_RESCUE},
                            {"oooo", DGF_RESYNC, jvapi::DGS_RESYNC, DGF_RESYNC},
                            // A member away stops the resync: marked for rebuild the data is lost.
                            {"mooo", DGF_RESYNC, jvapi::DGS_OFFLINE, DGF_RESYNC},
                            {"Mooo", DGF_RESYNC, jvapi::DGS_FAILED, kFailedFlags},
                            {"rooo", DGF_RESYNC, jvapi::DGS_FAILED, kFailedFlags},
                            {"oooo", DGF_INIT | DGF_ZERO_INIT, jvapi::DGS_INIT, DGF_INIT | DGF_ZERO_INIT},
                            {"Mooo", DGF_INIT | DGF_ZERO_INIT, jvapi::DGS_FAILED, kFailedFlags},
                            {"mooo", DGF_INIT, jvapi::DGS_OFFLINE, DGF_INIT},
                        });
}

// Two parities: the first loss is partial, the second uses up the redundancy, the third takes the
// group offline. A rebuild outranks the degraded state, so rmoooo reports recovery with two drives
// short.
TEST_F(DgStateTest, Raid6) {
  run(jvapi::DGM_RAID6, {
                            {"mooooo", 0, jvapi::DGS_PARTIALLY_DEGRADED, 0},
                            {"mmoooo", 0, jvapi::DGS_DEGRADED, 0},
                            {"mmmooo", 0, jvapi::DGS_OFFLINE, 0},
                            {"MMMooo", 0, jvapi::DGS_FAILED, kFailedFlags},
                            {"rmoooo", 0, jvapi::DGS_RECOVERY, 0},
                        });
}

// The copies left decide: moo keeps two, mo only one. Unlike RAID5, a mirror short of a member
// survives DGF_RESYNC: mo falls back to degraded and drops the flag, while ro goes on resyncing.
TEST_F(DgStateTest, Raid1) {
  run(jvapi::DGM_RAID1, {
                            {"moo", 0, jvapi::DGS_PARTIALLY_DEGRADED, 0},
                            {"mo", 0, jvapi::DGS_DEGRADED, 0},
                            {"ro", 0, jvapi::DGS_RECOVERY, 0},
                            {"mm", 0, jvapi::DGS_OFFLINE, 0},
                            {"MM", 0, jvapi::DGS_FAILED, kFailedFlags},
                            {"mo", DGF_RESYNC, jvapi::DGS_DEGRADED, 0},
                            {"oo", DGF_RESYNC, jvapi::DGS_RESYNC, DGF_RESYNC},
                            {"ro", DGF_RESYNC, jvapi::DGS_RESYNC, DGF_RESYNC},
                            {"mo", DGF_RESCUE, jvapi::DGS_RESCUE, DGF_RESCUE},
                        });
}

// Mirrors pair from the outside in: of four members, 0 goes with 3 and 1 with 2, so moom loses
// both copies of one pair. A rebuilding partner is no full copy, which puts moor offline.
TEST_F(DgStateTest, Raid10) {
  run(jvapi::DGM_RAID10, {
                             {"moom", 0, jvapi::DGS_OFFLINE, 0},
                             {"mooo", 0, jvapi::DGS_PARTIALLY_DEGRADED, 0},
                             {"moor", 0, jvapi::DGS_OFFLINE, 0},
                             {"MooM", 0, jvapi::DGS_FAILED, kFailedFlags},
                             {"rooooo", 0, jvapi::DGS_RECOVERY, 0},
                             {"oomooo", 0, jvapi::DGS_PARTIALLY_DEGRADED, 0},  // the middle pair
                             {"omoo", DGF_INIT, jvapi::DGS_OFFLINE, DGF_INIT},
                         });
}

// One absent member is enough here, and DGF_RESCUE does not help while it is away. Once it is back
// and rebuilding, the same flag gives the rescue state.
TEST_F(DgStateTest, Raid0) {
  run(jvapi::DGM_RAID0, {
                            {"om", 0, jvapi::DGS_OFFLINE, 0},
                            {"oM", 0, jvapi::DGS_FAILED, kFailedFlags},
                            {"om", DGF_RESCUE, jvapi::DGS_FAILED, DGF_RESCUE | kFailedFlags},
                            {"or", DGF_RESCUE, jvapi::DGS_RESCUE, DGF_RESCUE},
                            {"oo", DGF_INCONSISTENT, jvapi::DGS_FAILED, kFailedFlags},
                        });
}

TEST_F(DgStateTest, InactiveGroupPublishesNoMembersAndMarksThemForRebuild) {
  auto dg = group(jvapi::DGM_RAID5, members(4), 3000, 0, 1, 99);
  std::vector<uint8_t> before(ipc->dg_staged[1], ipc->dg_staged[1] + kDgDescriptorSize);
  dg->members[0]->state = jvapi::PDS_MISSING;
  dg->members[1]->state = jvapi::PDS_MISSING;
  dg->sync_to_gpu();
  EXPECT_EQ(dg->state, jvapi::DGS_OFFLINE);
  std::vector<uint8_t> after(ipc->dg_staged[1], ipc->dg_staged[1] + kDgDescriptorSize);
  // Byte 4 holds the member count; zero there leaves the GPU no members, while the size and the
  // sync position stay as they were.
  before[4] = 0;
  EXPECT_EQ(after, before) << "only the member count changes";
  // The members away are not marked by an inactive publication; an active one marks them.
  dg->members[1]->state = jvapi::PDS_ONLINE;
  dg->sync_to_gpu();
  EXPECT_EQ(dg->state, jvapi::DGS_DEGRADED);
  EXPECT_TRUE(dg->members[0]->flags & jvapi::PDF_DEGRADED);
  // Together with the mark the active publication put on member 0, this makes two marked losses,
  // one more than RAID5 can bear.
  dg->members[1]->state = jvapi::PDS_MISSING;
  dg->members[1]->flags |= jvapi::PDF_DEGRADED;
  dg->sync_to_gpu();
  EXPECT_EQ(dg->state, jvapi::DGS_FAILED) << "two members marked for rebuild lose the data";
  EXPECT_TRUE(dg->flags & DGF_INCONSISTENT);
}

}  // namespace

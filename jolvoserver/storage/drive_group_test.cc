/*
 * Exercises drive groups against simulated member drives, a simulated kernel driver and an
 * in-memory IPC page. The tests cover the size rules, the refusals and flag changes at creation,
 * the exact bytes staged for the GPU and sent to the driver, member replacement, deletion and the
 * end of a rebuild. Creation already publishes, so whatever a descriptor should show has to be set
 * on the drives or in the configuration before the group is built.
 */
#include "jolvoserver/storage/drive_group.h"

#include <gtest/gtest.h>

#include <cstring>

#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/gpu/testing/log_capture.h"
#include "jolvoserver/storage/testing/group_machine.h"

namespace {

using jvapi::DGF_DIRTY;
using jvapi::DGF_INCONSISTENT;
using jvapi::DGF_INIT;
using jvapi::DGF_RESYNC;
using jvapi::DGF_ZERO_INIT;

class DriveGroupTest : public GroupMachineTest {};

// The low width bytes of v, lowest first: le(3000, 8) begins with 0xB8, 0x0B.
std::vector<uint8_t> le(uint64_t v, int width) {
  std::vector<uint8_t> out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// Both RAID10 rows need 2 rows * 1000 / 4 drives * 8 = 4000 sectors; used is half of that until
// DGF_ZERO_INIT is set. RAID6 of 6 has 4 data drives, hence 3000 / 4 * 8 = 6000.
TEST_F(DriveGroupTest, SizeRulesPerMode) {
  struct Row {
    jvapi::DriveGroupMode mode;
    int n;
    uint64_t blocks;
    uint32_t extra_flags;
    int data;
    uint64_t required, used;
  } rows[] = {
      {jvapi::DGM_RAID0, 3, 3000, 0, 3, 8000, 8000},
      {jvapi::DGM_RAID1, 2, 1000, 0, 1, 8000, 8000},
      {jvapi::DGM_RAID10, 4, 1000, 0, 4, 4000, 2000},
      {jvapi::DGM_RAID10, 4, 1000, DGF_ZERO_INIT, 4, 4000, 4000},
      {jvapi::DGM_RAID5, 4, 3000, 0, 3, 8000, 8000},
      {jvapi::DGM_RAID5, 4, 3001, 0, 3, 8000, 8000},  // the division rounds down before the x 8
      {jvapi::DGM_RAID6, 6, 3000, 0, 4, 6000, 6000},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " n " << r.n);
    auto dg = group(r.mode, members(r.n), r.blocks);
    ASSERT_NE(dg, nullptr);
    // Set after creation, because the size rules read the live flags on every call.
    dg->flags |= r.extra_flags;
    EXPECT_EQ(dg->data_drive_count(), r.data);
    EXPECT_EQ(dg->pd_required_sectors(), r.required);
    EXPECT_EQ(dg->pd_used_sectors(), r.used);
    EXPECT_EQ(dg->parity_count, r.mode == jvapi::DGM_RAID6 ? 2 : r.mode == jvapi::DGM_RAID5 ? 1 : 0);
  }
}

TEST_F(DriveGroupTest, SizeRulesOfAGroupShortOfMembersAreZero) {
  auto dg = group(jvapi::DGM_RAID6, members(4), 3000);
  ASSERT_NE(dg, nullptr);
  // Passes a reference to the element that is then erased, so detach_pd has to be done with its
  // argument before the erase. The second call removes what was member 1.
  dg->detach_pd(dg->members[0]);
  dg->detach_pd(dg->members[0]);  // two data drives' worth gone: no division by zero
  EXPECT_EQ(dg->data_drive_count(), 0);
  EXPECT_EQ(dg->pd_required_sectors(), 0u);
  EXPECT_EQ(dg->pd_used_sectors(), 0u);
}

// Six RAID6 members have 4 data drives, and one block for each is taken from the 3000.
TEST_F(DriveGroupTest, SkippedHeadStripeIsUsedFromTheStart) {
  auto dg = group(jvapi::DGM_RAID6, members(6), 3000, jvapi::DGF_SKIP_HEAD_STRIPE);
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(dg->used_block_num, 4u);
  EXPECT_EQ(dg->free_block_num, 2996u);
}

// Each list breaks one rule, and a refusal has to leave the drives as they were: the reset
// counters show that the checks come before any drive work. The closing RAID0 group of 32 members
// is the largest one accepted, against the refused 33.
TEST_F(DriveGroupTest, MemberListsThatCannotFormTheGroupAreRefused) {
  struct Row {
    const char* what;
    jvapi::DriveGroupMode mode;
    std::vector<PhysicalDrivePtr> list;
  };
  auto twice = member(1);
  std::vector<Row> rows = {
      {"RAID5 of 2", jvapi::DGM_RAID5, members(2)},
      {"RAID6 of 3", jvapi::DGM_RAID6, members(3)},
      {"RAID1 of 1", jvapi::DGM_RAID1, members(1)},
      {"RAID10 of 3", jvapi::DGM_RAID10, members(3)},
      {"RAID0 of none", jvapi::DGM_RAID0, {}},
      {"33 members", jvapi::DGM_RAID0, members(33)},
      {"one PD twice", jvapi::DGM_RAID5, {member(0), twice, twice}},
      {"unknown mode", jvapi::DGM_UNKNOWN, members(3)},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<PhysicalDrivePtr> list = r.list;
    EXPECT_EQ(group(r.mode, r.list), nullptr);
    for (auto& pd : list) EXPECT_EQ(std::static_pointer_cast<MemberDrive>(pd)->resets, 0) << "touched " << pd->guid;
  }
  EXPECT_TRUE(event_types().empty());
  EXPECT_NE(group(jvapi::DGM_RAID0, members(32)), nullptr);
}

TEST_F(DriveGroupTest, OddMirroredStripeNamesTheMemberCount) {
  LogCapture log;
  EXPECT_EQ(group(jvapi::DGM_RAID10, members(5)), nullptr);
  EXPECT_TRUE(log.has("error DG0: Invalid number of PDs for RAID10: 5"));
  EXPECT_NE(group(jvapi::DGM_RAID10, members(6)), nullptr);
}

TEST_F(DriveGroupTest, DescriptorBytes) {
  // The filler shows which bytes the publication writes: those still 0xAB afterwards were left
  // alone.
  std::memset(ipc->dg_staged[1], 0xAB, kDgDescriptorSize);
  // Three drives numbered 3, 4 and 5, so that drive number and layout position differ in the
  // entries.
  auto list = members(3, 3);
  auto third = std::static_pointer_cast<MemberDrive>(list[2]);
  third->blk = true;
  third->dblfwd_forced = true;
  auto dg = group(jvapi::DGM_RAID5, list, 3000, 0, 1, 0x1122334455667788ull);
  ASSERT_NE(dg, nullptr);
  ASSERT_EQ(dg->state, jvapi::DGS_OPTIMAL);
  EXPECT_TRUE(dg->dblfwd_forced);

  // Byte 4 is the member count and byte 5 the check policy, 0 as no check runs. Bytes 9 to 15 keep
  // the filler. The block count follows at 16, the sync position at 24 and the 8-byte member
  // entries at 32.
  std::vector<uint8_t> want = {0x04, 0x00, 0x02, 0x00, 0x03, 0x00, 0xAA, 0x00, 0x04,
                               0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB};
  for (uint8_t b : le(3000, 8)) want.push_back(b);
  for (uint8_t b : le(0x1122334455667788ull, 8)) want.push_back(b);
  for (int i = 0; i < 3; ++i) {
    // The third member differs from the others only in its number and the two settings made above,
    // which raise its third byte from 0x03 to 0xC3.
    std::vector<uint8_t> entry = {static_cast<uint8_t>(3 + i), 0x01, static_cast<uint8_t>(i == 2 ? 0xC3 : 0x03), 0x99,
                                  0x01, 0x00, 0x00, 0x00};
    want.insert(want.end(), entry.begin(), entry.end());
  }
  want.resize(kDgDescriptorSize, 0xAB);  // entries past the member count are left alone
  EXPECT_EQ(bytes(ipc->dg_staged[1], kDgDescriptorSize), want);
}

TEST_F(DriveGroupTest, DescriptorCarriesTheRunningCheckOfThisGroup) {
  auto config = storage.config;
  ASSERT_NE(config, nullptr);
  auto* task = config->message().mutable_cc_conf()->mutable_cur_task();
  task->set_running(true);
  task->set_policy(jvapi::CCP_AUTO_FIX);
  // Index 1 picks the second sub task, the one for group 2. Group 0 is listed as well but is not
  // the current one, so its descriptor must show no check.
  task->set_cur_idx(1);
  task->add_sub_tasks()->set_dg_id(0);
  auto* sub = task->add_sub_tasks();
  sub->set_dg_id(2);
  sub->set_cur_pos(4242);

  auto mine = group(jvapi::DGM_RAID1, members(2), 1000, 0, 2, 7);
  auto other = group(jvapi::DGM_RAID1, members(2, 2), 1000, 0, 0, 7);
  EXPECT_EQ(mine->storage.ipc_page->dg_staged[2][5], jvapi::CCP_AUTO_FIX);
  // Offset 24 normally carries the sync position, 7 for both groups; while the check runs on a
  // group, the check's position takes its place.
  EXPECT_EQ(bytes(ipc->dg_staged[2] + 24, 8), le(4242, 8));
  EXPECT_EQ(ipc->dg_staged[0][5], 0);
  EXPECT_EQ(bytes(ipc->dg_staged[0] + 24, 8), le(7, 8));
}

// Each row gives the stored flags and position, the init type and the drives' behaviour, then the
// flags, position and deallocations creation must end with. The fast path needs a new group,
// DGF_INIT, position 0, the default init type and no block member; several rows break one of these
// conditions. One failing drive still leaves every member with one dealloc call, since the tasks
// run side by side.
TEST_F(DriveGroupTest, CreationFlags) {
  struct Row {
    const char* what;
    jvapi::DriveGroupMode mode;
    uint32_t flags;
    uint64_t sync_pos;
    jvapi::DriveGroupInitType init;
    bool new_dg;
    int failing_dealloc;  // member index, -1 none
    bool blk_member;
    uint32_t want_flags;
    uint64_t want_sync;
    int want_deallocs;  // per member
  } rows[] = {
      {"dirty: resync from 0", jvapi::DGM_RAID5, DGF_DIRTY, 500, jvapi::DGIT_DEFAULT, false, -1, false,
       DGF_DIRTY | DGF_RESYNC, 0, 0},
      {"dirty RAID0: no resync", jvapi::DGM_RAID0, DGF_DIRTY, 500, jvapi::DGIT_DEFAULT, false, -1, false, DGF_DIRTY, 0,
       0},
      {"dirty while initialising: no resync", jvapi::DGM_RAID5, DGF_DIRTY | DGF_INIT, 500, jvapi::DGIT_BACKGROUND,
       false, -1, false, DGF_DIRTY | DGF_INIT, 0, 0},
      {"inconsistent: kept as is", jvapi::DGM_RAID5, DGF_INCONSISTENT, 500, jvapi::DGIT_DEFAULT, false, -1, false,
       DGF_INCONSISTENT, 500, 0},
      {"clean: marked dirty", jvapi::DGM_RAID5, 0, 500, jvapi::DGIT_DEFAULT, false, -1, false, DGF_DIRTY, 500, 0},
      {"new: fast zero", jvapi::DGM_RAID5, DGF_INIT, 0, jvapi::DGIT_DEFAULT, true, -1, false, DGF_DIRTY, kRebuildDone,
       1},
      {"new: one dealloc fails", jvapi::DGM_RAID5, DGF_INIT, 0, jvapi::DGIT_DEFAULT, true, 1, false,
       DGF_DIRTY | DGF_INIT, 0, 1},
      {"new with a block member: zero init", jvapi::DGM_RAID5, DGF_INIT, 0, jvapi::DGIT_DEFAULT, true, -1, true,
       DGF_DIRTY | DGF_INIT | DGF_ZERO_INIT, 0, 0},
      {"new, foreground: zero init", jvapi::DGM_RAID5, DGF_INIT, 0, jvapi::DGIT_FOREGROUND, true, -1, false,
       DGF_DIRTY | DGF_INIT | DGF_ZERO_INIT, 0, 0},
      {"reloaded: never deallocated", jvapi::DGM_RAID5, DGF_INIT, 0, jvapi::DGIT_DEFAULT, false, -1, false,
       DGF_DIRTY | DGF_INIT, 0, 0},
  };
  int dg_id = 0;
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::shared_ptr<MemberDrive>> drives;
    std::vector<PhysicalDrivePtr> list;
    for (int i = 0; i < 4; ++i) {
      // Rows get their own drive numbers, 0 to 3, then 10 to 13 and so on, while the group ids
      // wrap around four slots.
      drives.push_back(member(10 * dg_id + i));
      list.push_back(drives.back());
    }
    if (r.failing_dealloc >= 0) drives[r.failing_dealloc]->dealloc_result = -5;
    drives[3]->blk = r.blk_member;
    auto dg = group(r.mode, list, 3000, r.flags, dg_id % 4, r.sync_pos, r.init, r.new_dg);
    ASSERT_NE(dg, nullptr);
    EXPECT_EQ(dg->flags, r.want_flags);
    EXPECT_EQ(dg->sync_pos, r.want_sync);
    for (auto& d : drives) {
      EXPECT_EQ(d->deallocs, r.want_deallocs);
      EXPECT_EQ(d->resets, 1) << "every member that is no NVMe PCI drive is reset";
    }
    ++dg_id;
  }
}

// The fourth drive is rebuilding, which puts the group in recovery: driver code 2 in both records,
// and a member state of 5 against 1 for the online drives. The expected member words are built
// once and serve both layouts.
TEST_F(DriveGroupTest, DriverRecordsOfStartAndResume) {
  auto list = members(4, 1);
  list[3]->state = jvapi::PDS_REBUILD;
  list[3]->flags |= jvapi::PDF_DEGRADED;
  auto dg = group(jvapi::DGM_RAID6, list, 0x100000, 0, 2);
  ASSERT_EQ(dg->state, jvapi::DGS_RECOVERY);
  ASSERT_EQ(dg->start_dg(), 0);
  EXPECT_TRUE(driver->dg_exists(2));

  std::vector<uint8_t> words;
  for (int i = 0; i < 4; ++i)
    for (uint8_t b : le((uint32_t(1 + i) << 16) | (i == 3 ? 5u : 1u), 4)) words.push_back(b);

  std::vector<uint8_t> create = {0x02, 0, 0, 0, 0, 0, 0, 0};
  for (uint8_t b : le(0x100000, 8)) create.push_back(b);
  // From byte 16: two parity drives, four members, two bytes of padding, the state code 2 and the
  // mode.
  std::vector<uint8_t> rest = {0x02, 0x04, 0, 0, 0x02, 0, 0, 0, 0x05, 0, 0, 0};
  create.insert(create.end(), rest.begin(), rest.end());
  create.insert(create.end(), words.begin(), words.end());
  create.resize(kDgCreateRecordSize, 0);
  ASSERT_EQ(requests("IOCTL_DG_CREATE").size(), 1u);
  EXPECT_EQ(requests("IOCTL_DG_CREATE")[0], create);

  ASSERT_EQ(dg->resume_dg(), 0);
  // Group 2, state code 2 and four zero bytes, with the member words right behind them at byte 12.
  std::vector<uint8_t> resume = {0x02, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
  resume.insert(resume.end(), words.begin(), words.end());
  resume.resize(kDgResumeRecordSize, 0);
  ASSERT_EQ(requests("IOCTL_DG_RESUME").size(), 1u);
  EXPECT_EQ(requests("IOCTL_DG_RESUME")[0], resume);

  EXPECT_EQ(dg->reset_dg(), 0);
  EXPECT_EQ(dg->stop_dg(), 0);
  EXPECT_FALSE(driver->dg_exists(2));
  // The driver no longer knows the group, so both requests are refused and come back as kErrIo.
  EXPECT_EQ(dg->stop_dg(), -5);
  EXPECT_EQ(dg->reset_dg(), -5);
}

TEST_F(DriveGroupTest, DriverRefusalsAndOversizedMemberListsReachTheCaller) {
  auto dg = group(jvapi::DGM_RAID1, members(2), 1000, 0, 1);
  // Makes the create request fail in the simulated driver, so the group never comes into being
  // there.
  sim::faults().add(driver_command(IOCTL_DG_CREATE));
  EXPECT_EQ(dg->start_dg(), -5);
  EXPECT_FALSE(driver->dg_exists(1));
  EXPECT_LT(dg->resume_dg(), 0);  // nothing to resume in the driver

  // A member list grown past the records' room is never sent.
  for (int i = 0; i < 31; ++i) dg->members.push_back(member(2 + i % 30));
  // Emptied so that the journal check below sees only the two oversized calls.
  sim::clear_journals();
  EXPECT_EQ(dg->start_dg(), -22);
  EXPECT_EQ(dg->resume_dg(), -22);
  EXPECT_TRUE(sim::journal("kernel_driver").entries().empty());
  std::memset(ipc->dg_staged[1], 0xEE, kDgDescriptorSize);
  dg->sync_to_gpu();
  EXPECT_EQ(ipc->dg_staged[1][4], 0) << "an unpublishable group serves nothing";
  EXPECT_EQ(ipc->dg_staged[2][0], 0) << "the next slot stays untouched";
}

// A group with a virtual drive must come through delete_dg untouched, check error mark included.
// Once that drive is gone, the same call empties the list, zeroes the staged member count, clears
// the mark and frees the members.
TEST_F(DriveGroupTest, DeleteReleasesMembersOnlyWithoutVirtualDrives) {
  auto list = members(3);
  for (auto& pd : list) pd->dg_id = 1;
  auto dg = group(jvapi::DGM_RAID5, list, 3000, 0, 1);
  auto cc = cc_manager();
  ASSERT_NE(cc, nullptr);
  cc->set_dg_cc_error(1);
  // Shows that the count was published, so the zero after the deletion means something.
  ASSERT_NE(ipc->dg_staged[1][4], 0);

  jvapi::VirtualDriveConfig vd;
  vd.set_vd_id(0);
  vd.set_nqn("nqn.vd0");
  vd.set_model("m");
  vd.set_serial("1");
  vd.set_fw_rev("1");
  vd.set_block_num(10);
  ASSERT_NE(dg->create_vd(vd), nullptr);
  dg->delete_dg();
  EXPECT_EQ(dg->members.size(), 3u);
  EXPECT_TRUE(cc->has_cc_error(1));

  ASSERT_EQ(dg->delete_vd(0), 0);
  dg->delete_dg();
  EXPECT_TRUE(dg->members.empty());
  EXPECT_EQ(ipc->dg_staged[1][4], 0);
  EXPECT_FALSE(cc->has_cc_error(1));
  for (auto& pd : list) {
    EXPECT_EQ(pd->dg_id, -1);
    EXPECT_EQ(pd->flags & jvapi::PDF_USED, 0u);
  }
}

// In RAID10 the position decides which drives mirror each other, so a new drive has to land
// exactly where the old one was. Both ways are tried: detach followed by attach at the returned
// index, and replacement in place. A drive that is not a member gives -2 and changes nothing.
TEST_F(DriveGroupTest, MemberReplacementKeepsLayoutPositions) {
  auto list = members(4);
  auto dg = group(jvapi::DGM_RAID10, list, 1000);
  auto stranger = member(9);
  EXPECT_EQ(dg->detach_pd(stranger), -2);
  EXPECT_EQ(dg->replace_pd(stranger, member(8)), -2);
  EXPECT_EQ(dg->members, list);

  EXPECT_EQ(dg->detach_pd(list[1]), 1);
  EXPECT_EQ(list[1]->dg_id, -1);
  auto fresh = member(5);
  dg->attach_replacement_pd(fresh, 1);
  EXPECT_EQ(dg->members[1], fresh);
  EXPECT_EQ(dg->members[2], list[2]);
  EXPECT_EQ(fresh->dg_id, 0);
  EXPECT_TRUE(fresh->flags & jvapi::PDF_DEGRADED);
  // Joining as a replacement puts the drive into rebuild at once, as its content does not match
  // the group yet.
  EXPECT_EQ(fresh->state, jvapi::PDS_REBUILD);

  auto spare = member(6);
  EXPECT_EQ(dg->replace_pd(list[3], spare), 0);
  EXPECT_EQ(dg->members[3], spare);
  EXPECT_EQ(spare->state, jvapi::PDS_REBUILD);
  EXPECT_EQ(list[3]->dg_id, -1);
  EXPECT_EQ(dg->find_member_pd(6), spare);
  EXPECT_EQ(dg->find_member_pd(3), nullptr);
}

// The answer is false for an unchanged speed, and also for a new speed in an idle, optimal group,
// though the value is still stored.
TEST_F(DriveGroupTest, RebuildSpeedReachesRunningKernelsOnlyWhenItMatters) {
  auto dg = group(jvapi::DGM_RAID1, members(2), 1000);
  ASSERT_EQ(dg->state, jvapi::DGS_OPTIMAL);
  EXPECT_FALSE(dg->set_rebuild_speed(jvapi::RBS_NORMAL));
  EXPECT_FALSE(dg->set_rebuild_speed(jvapi::RBS_HIGH));
  EXPECT_EQ(dg->rebuild_speed, jvapi::RBS_HIGH);
  // Byte 5 of the current descriptor is the check policy, written here in place of the GPU. It
  // alone makes the next change urgent while the state is still optimal.
  ipc->dg_current[0][5] = jvapi::CCP_STOP_ON_ERROR;  // a check runs
  EXPECT_TRUE(dg->set_rebuild_speed(jvapi::RBS_LOW));
  ipc->dg_current[0][5] = 0;
  dg->state = jvapi::DGS_RESYNC;
  EXPECT_TRUE(dg->set_rebuild_speed(jvapi::RBS_EXTREME));
}

// Starts with a rebuilding member, both work flags and a check error, so one call has to clear all
// of them. The second half repeats the call with resync_restart set, when only the position is
// treated differently.
TEST_F(DriveGroupTest, FinishedRebuildClearsTheWorkAndTheCheckError) {
  auto list = members(3);
  list[2]->state = jvapi::PDS_REBUILD;
  list[2]->flags |= jvapi::PDF_DEGRADED;
  auto dg = group(jvapi::DGM_RAID5, list, 3000, 0, 0, 100);
  dg->flags |= DGF_RESYNC | DGF_ZERO_INIT;
  auto cc = cc_manager();
  cc->set_dg_cc_error(0);
  dg->finish_dg_rebuild();
  EXPECT_EQ(dg->sync_pos, kRebuildDone);
  EXPECT_EQ(dg->flags & (DGF_INIT | DGF_RESYNC | DGF_ZERO_INIT), 0u);
  EXPECT_EQ(list[2]->state, jvapi::PDS_ONLINE);
  EXPECT_FALSE(cc->has_cc_error(0));

  dg->sync_pos = 5;
  dg->resync_restart = true;
  dg->finish_dg_rebuild();
  EXPECT_EQ(dg->sync_pos, 5u) << "a restarted resync keeps its position";
}

TEST_F(DriveGroupTest, QueuePairsAndCacheFlushes) {
  auto list = members(3);
  auto dg = group(jvapi::DGM_RAID5, list, 3000, 0, 3);
  std::set<int> dirty;
  dg->setup_queue_pairs(*dma, dirty);
  // One table entry for each queue id from 1 to 128; id 0 is not used.
  ASSERT_EQ(dirty.size(), 128u);
  EXPECT_EQ(*dirty.begin(), dg_qp_index(3, 1));
  EXPECT_EQ(*dirty.rbegin(), dg_qp_index(3, 128));
  EXPECT_EQ(dma->tables().nvme_qps()[dg_qp_index(3, 7)].qid, 7);

  auto a = std::static_pointer_cast<MemberDrive>(list[0]);
  auto b = std::static_pointer_cast<MemberDrive>(list[1]);
  auto c = std::static_pointer_cast<MemberDrive>(list[2]);
  a->vwc = b->vwc = true;
  c->vwc = true;
  c->state = jvapi::PDS_MISSING;  // inactive: never flushed
  EXPECT_EQ(dg->flush_vwc(), 0);
  // Two flushes in all: the third drive has its cache on too but is missing.
  EXPECT_EQ(a->flushes + b->flushes + c->flushes, 2);
  b->flush_result = -5;
  // One failing drive is enough to fail the whole flush.
  EXPECT_EQ(dg->flush_vwc(), -1);
}

}  // namespace

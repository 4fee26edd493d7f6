/*
 * Tests virtual drives against a simulated kernel driver and its disks. Most cases build a group,
 * add VDs through create_vd and then compare return codes, the group's block counts and the raw
 * bytes of the requests that the driver received. Group state, flags and stripe cache links are
 * often set by hand to reach a branch directly. Error codes are written as plain numbers, so a
 * changed constant shows up here.
 */
#include "jolvoserver/storage/virtual_drive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "jolvoserver/storage/drive_group.h"
#include "jolvoserver/storage/testing/group_machine.h"
#include "port/os/file.h"

namespace {

class VirtualDriveTest : public GroupMachineTest {
 protected:
  // Gives a record that passes the name checks of create_vd, so that a test can spoil one field at
  // a time. The serial has sixteen different hex digits, which makes each byte's place in the ids
  // visible.
  static jvapi::VirtualDriveConfig vd_record(int vd_id, uint64_t offset, uint64_t blocks) {
    jvapi::VirtualDriveConfig r;
    r.set_vd_id(vd_id);
    r.set_block_offset(offset);
    r.set_block_num(blocks);
    r.set_nqn("nqn.2024-01.io.jolvo:vd" + std::to_string(vd_id));
    r.set_model("Jolvo VD");
    r.set_serial("0123456789ABCDEF");
    r.set_fw_rev("1.0");
    r.set_uuid(5);
    return r;
  }
  // A group that exists in the driver, so that its VDs can start.
  DriveGroupPtr started(jvapi::DriveGroupMode mode, int n, int dg_id = 0) {
    auto dg = group(mode, members(n), 1000, 0, dg_id);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(dg->start_dg(), 0);
    return dg;
  }
};

TEST_F(VirtualDriveTest, CreationChecksLeaveTheCountsAlone) {
  auto dg = group(jvapi::DGM_RAID5, members(3), 1000);
  // Pairs the longest accepted length with the next one for NQN and model; the other rows are
  // refused. The lambdas capture nothing and so convert to plain function pointers.
  struct Row {
    const char* what;
    void (*change)(jvapi::VirtualDriveConfig&);
    bool accepted;
  } rows[] = {
      {"NQN of 222", [](jvapi::VirtualDriveConfig& r) { r.set_nqn(std::string(222, 'n')); }, true},
      {"NQN of 223", [](jvapi::VirtualDriveConfig& r) { r.set_nqn(std::string(223, 'n')); }, false},
      {"model of 40", [](jvapi::VirtualDriveConfig& r) { r.set_model(std::string(40, 'm')); }, true},
      {"model of 41", [](jvapi::VirtualDriveConfig& r) { r.set_model(std::string(41, 'm')); }, false},
      {"empty serial", [](jvapi::VirtualDriveConfig& r) { r.set_serial(""); }, false},
      {"serial of 21", [](jvapi::VirtualDriveConfig& r) { r.set_serial(std::string(21, '1')); }, false},
      {"firmware of 9", [](jvapi::VirtualDriveConfig& r) { r.set_fw_rev(std::string(9, 'f')); }, false},
      {"empty NQN", [](jvapi::VirtualDriveConfig& r) { r.set_nqn(""); }, false},
      {"offset behind the next", [](jvapi::VirtualDriveConfig& r) { r.set_block_offset(r.block_offset() + 1); }, false},
      {"larger than the free space", [](jvapi::VirtualDriveConfig& r) { r.set_block_num(2000); }, false},
  };
  int next_id = 0;
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Takes the offset from the current count, so a row fails for its own change and not for a
    // stale offset.
    auto rec = vd_record(next_id, dg->used_block_num, 10);
    r.change(rec);
    const uint64_t used = dg->used_block_num, free = dg->free_block_num;
    JolvoVirtualDrive* vd = dg->create_vd(rec);
    EXPECT_EQ(vd != nullptr, r.accepted);
    if (vd) {
      EXPECT_EQ(dg->used_block_num, used + 10);
      EXPECT_EQ(dg->free_block_num, free - 10);
      EXPECT_EQ(dg->highest_vd_id, next_id);
      EXPECT_EQ(vd->key, vd_key(0, next_id));
      // Advances only on success, so the two accepted rows hold ids 0 and 1 and 20 blocks in all.
      ++next_id;
    } else {
      EXPECT_EQ(dg->used_block_num, used);
      EXPECT_EQ(dg->free_block_num, free);
    }
  }
  // Offset and size are valid here, which leaves the id as the reason for the refusal.
  EXPECT_EQ(dg->create_vd(vd_record(0, dg->used_block_num, 10)), nullptr) << "an id held already";
  EXPECT_EQ(dg->vds.size(), 2u);

  EXPECT_EQ(dg->delete_vd(7), -1);
  // Deleting VD 1 gives its 10 blocks back: used falls from 20 to 10 and free rises from 980 to
  // 990.
  ASSERT_EQ(dg->delete_vd(1), 0);
  EXPECT_EQ(dg->used_block_num, 10u);
  EXPECT_EQ(dg->free_block_num, 990u);
  EXPECT_EQ(dg->highest_vd_id, 0);
  EXPECT_EQ(dg->stop_vd_by_id(1), -1);
  EXPECT_EQ(dg->check_vd(1), -1);
  EXPECT_EQ(dg->find_vd(1), nullptr);
  EXPECT_NE(dg->find_vd(0), nullptr);
}

// VD 1 is deleted in both rounds, once as the cache and once as the VD that has one. The survivor
// must have neither pointer left, as both would lead to a destroyed object.
TEST_F(VirtualDriveTest, DeletingEitherSideOfAStripeCacheUnlinksTheOther) {
  auto dg = group(jvapi::DGM_RAID1, members(2), 1000);
  for (bool drop_cache : {true, false}) {
    SCOPED_TRACE(drop_cache ? "the cache goes" : "the cached VD goes");
    auto* first = dg->create_vd(vd_record(0, 0, 10));
    auto* second = dg->create_vd(vd_record(1, 10, 10));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    JolvoVirtualDrive* backend = drop_cache ? first : second;
    JolvoVirtualDrive* cache = drop_cache ? second : first;
    backend->cache_vd = cache;
    cache->cached_vd = backend;
    ASSERT_EQ(dg->delete_vd(1), 0);
    EXPECT_EQ(first->cache_vd, nullptr);
    EXPECT_EQ(first->cached_vd, nullptr);
    // The VD was never started, so its stored path is empty; a leftover `cached_vd` would show the
    // stripe cache text instead.
    EXPECT_EQ(first->get_display_path(true), "") << "a plain VD again";
    // Empties the group, so that the second round can again create its VDs at offsets 0 and 10.
    ASSERT_EQ(dg->delete_vd(0), 0);
  }
}

TEST_F(VirtualDriveTest, LookupByBlock) {
  auto dg = group(jvapi::DGM_RAID1, members(2), 1000);
  ASSERT_NE(dg->create_vd(vd_record(0, 0, 10)), nullptr);
  ASSERT_NE(dg->create_vd(vd_record(1, 10, 20)), nullptr);
  struct Row {
    uint64_t block;
    // Holds the first and last block of each VD, then the first block behind them and one far out
    // in free space; -1 stands for no VD.
    int vd;
  } rows[] = {{0, 0}, {9, 0}, {10, 1}, {29, 1}, {30, -1}, {999, -1}};
  for (auto& r : rows) {
    JolvoVirtualDrive* vd = dg->find_vd_by_block(r.block);
    EXPECT_EQ(vd ? vd->vd_id : -1, r.vd) << "block " << r.block;
  }
}

TEST_F(VirtualDriveTest, SizeAlignmentAndSerial) {
  auto dg = group(jvapi::DGM_RAID5, members(5), 1000);
  // RAID5 over five drives has four data drives, so sizes go up in steps of 4 * 4096 = 16384
  // bytes: one byte more than a step costs four further blocks.
  EXPECT_EQ(dg->align_vd_size(10000), 4u);
  EXPECT_EQ(dg->align_vd_size(16384), 4u);
  EXPECT_EQ(dg->align_vd_size(16385), 8u);
  auto mirror = group(jvapi::DGM_RAID1, members(2, 5), 1000, 0, 1);
  // A mirror has one data drive, and a single byte takes one block.
  EXPECT_EQ(mirror->align_vd_size(1), 1u);

  auto list = members(2, 10);
  list[0]->guid = "a";
  list[1]->guid = "b";
  auto four = group(jvapi::DGM_RAID5, {list[0], list[1], member(12)}, 1000, 0, 2);
  four->members.pop_back();  // the serial covers exactly the members a and b
  // The hashed text is the mode 4, the GUIDs a and b, VD id 0 and 1000 blocks, joined without
  // separators.
  EXPECT_EQ(four->make_vd_serial(0, 1000), "68B82303F493BFC5");  // FNV-1a 64 of "4ab01000"
  // The configuration store's view computes the serial as well, and the two must agree.
  EXPECT_EQ(four->view().make_vd_serial(0, 1000), "68B82303F493BFC5");
}

TEST_F(VirtualDriveTest, CreateRecordBytes) {
  auto dg = started(jvapi::DGM_RAID5, 5, 1);
  // Resynchronising is the state in which the ready field of the create record and the resume flag
  // differ, so one VD shows both.
  dg->state = jvapi::DGS_RESYNC;
  auto* vd = dg->create_vd(vd_record(3, 0, 100));
  ASSERT_NE(vd, nullptr);
  ASSERT_EQ(vd->start_vd(), 0);
  EXPECT_TRUE(vd->started);
  EXPECT_TRUE(driver->vd_exists(vd_key(1, 3)));
  auto sent = requests("IOCTL_VD_CREATE");
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  ASSERT_EQ(r.size(), kVdCreateRecordSize);
  // Reads through memcpy, as a byte vector gives no promise of alignment for a 32-bit access.
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, &r[at], 4);
    return v;
  };
  // Offsets 16 to 32 hold group id, VD id, ready, largest transfer in KiB and data drives less
  // one, here 4 - 1 = 3.
  EXPECT_EQ(u32(16), 1u);
  EXPECT_EQ(u32(20), 3u);
  EXPECT_EQ(u32(24), 1u) << "ready while resynchronising";
  EXPECT_EQ(u32(28), 496u);
  EXPECT_EQ(u32(32), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[68])), "nqn.2024-01.io.jolvo:vd3");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[291]), 40), "Jolvo VD" + std::string(32, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[331]), 20), "0123456789ABCDEF    ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[351]), 8), "1.0     ");
  // The 16-byte id and the 8-byte id lie next to each other, so one range of 24 bytes takes in
  // both; the last eight bytes repeat the second half of the long id.
  std::vector<uint8_t> ids(r.begin() + 359, r.begin() + 383);
  std::vector<uint8_t> want = {0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x23, 0x45, 0x65, 0xA1, 0xD3, 0x67,
                               0x89, 0xAB, 0xCD, 0xEF, 0x65, 0xA1, 0xD3, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(ids, want);
  EXPECT_EQ(r[383], 6);
  EXPECT_EQ(r[384], 1);
  EXPECT_EQ(r[386], 1);

  ASSERT_EQ(vd->resume_vd(), 0);
  auto resumes = requests("IOCTL_VD_RESUME");
  ASSERT_EQ(resumes.size(), 1u);
  // The key 1 * 65536 + 3 is 0x00010003, sent low byte first; the fifth byte would be 1 if the
  // flag were set.
  EXPECT_EQ(resumes[0], (std::vector<uint8_t>{3, 0, 1, 0, 0, 0, 0, 0})) << "resume flag 0 while resynchronising";

  ASSERT_EQ(vd->stop_vd(), 0);
  EXPECT_FALSE(driver->vd_exists(vd_key(1, 3)));
  // Stopping again is no error and sends nothing.
  EXPECT_EQ(vd->stop_vd(), 0);
}

// Checks transfer size and exponent for several layouts. The record is filled without starting the
// VD, so the groups need not exist in the driver.
TEST_F(VirtualDriveTest, LargestTransferPerLayout) {
  struct Row {
    jvapi::DriveGroupMode mode;
    int n;
    uint32_t kib;
    uint8_t exponent;
  } rows[] = {{jvapi::DGM_RAID5, 5, 496, 6},  {jvapi::DGM_RAID5, 18, 2040, 8}, {jvapi::DGM_RAID6, 4, 248, 5},
              {jvapi::DGM_RAID10, 4, 512, 7}, {jvapi::DGM_RAID0, 32, 2048, 9}, {jvapi::DGM_RAID0, 1, 128, 5},
              {jvapi::DGM_RAID1, 3, 128, 5}};
  for (auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.mode << " of " << row.n);
    auto dg = group(row.mode, members(row.n), 1000);
    auto* vd = dg->create_vd(vd_record(0, 0, 8));
    ASSERT_NE(vd, nullptr);
    std::vector<uint8_t> r(kVdCreateRecordSize);
    ASSERT_TRUE(vd->fill_create_record(r.data()));
    uint32_t kib;
    std::memcpy(&kib, &r[28], 4);
    EXPECT_EQ(kib, row.kib);
    EXPECT_EQ(r[383], row.exponent);
    // RAID0 is the one mode in the table without redundancy.
    EXPECT_EQ(r[384], row.mode == jvapi::DGM_RAID0 ? 0 : 1);
  }
}

TEST_F(VirtualDriveTest, StartAndResumeFollowTheGroupState) {
  auto dg = started(jvapi::DGM_RAID1, 2);
  auto* vd = dg->create_vd(vd_record(0, 0, 100));
  // Set after creation, because create_vd looks at the serial's length and not at its digits.
  vd->serial = "not hex";
  EXPECT_EQ(vd->start_vd(), -22);
  vd->serial = "00000000000000AA";

  dg->state = jvapi::DGS_OFFLINE;
  // A group that does not serve makes the start a skip: the result is 0, yet `started` stays
  // false.
  EXPECT_EQ(vd->start_vd(), 0);
  EXPECT_FALSE(vd->started);
  dg->state = jvapi::DGS_OPTIMAL;
  dg->flags |= jvapi::DGF_ZERO_INIT;
  EXPECT_EQ(vd->start_vd(), 0);
  EXPECT_FALSE(vd->started);
  // None of the three attempts so far, the bad serial included, may have reached the driver.
  EXPECT_TRUE(requests("IOCTL_VD_CREATE").empty());
  EXPECT_EQ(vd->resume_vd(), 0);  // not started: nothing to resume

  dg->flags &= ~static_cast<uint32_t>(jvapi::DGF_ZERO_INIT);
  ASSERT_EQ(vd->start_vd(), 0);
  ASSERT_TRUE(vd->started);
  // The second start returns early, so the driver still has one create request.
  EXPECT_EQ(vd->start_vd(), 0);
  EXPECT_EQ(requests("IOCTL_VD_CREATE").size(), 1u);

  ASSERT_EQ(vd->resume_vd(), 0);
  // Group 0 and VD 0 give key 0, which leaves only the flag for an optimal group, in the fifth
  // byte.
  EXPECT_EQ(requests("IOCTL_VD_RESUME").back(), (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0}));
  dg->state = jvapi::DGS_FAILED;
  EXPECT_EQ(vd->resume_vd(), 0);
  // The count stays at 1: in a failed group resume_vd returns 0 without asking the driver.
  EXPECT_EQ(requests("IOCTL_VD_RESUME").size(), 1u);

  // Fails the next destroy request. The VD must stay marked as started, or a later stop would be
  // skipped.
  sim::faults().add(driver_command(IOCTL_VD_DESTROY));
  EXPECT_EQ(vd->stop_vd(), -5);
  EXPECT_TRUE(vd->started);
}

TEST_F(VirtualDriveTest, DevicePathsAndDisplay) {
  auto dg = started(jvapi::DGM_RAID1, 2);
  auto* vd = dg->create_vd(vd_record(0, 0, 100));
  auto* cache = dg->create_vd(vd_record(1, 100, 100));
  EXPECT_EQ(vd->get_dev_path(), "N/A");
  ASSERT_EQ(vd->start_vd(), 0);
  const std::string found = vd->get_dev_path();
  EXPECT_EQ(found.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << found;
  // A stored "N/A" must lead to a new lookup and not be returned as a path, although the display
  // with `stored` set shows it as it is.
  vd->dev_path = "N/A";
  EXPECT_EQ(vd->get_dev_path(), found);
  EXPECT_EQ(vd->get_display_path(true), "N/A");
  vd->refresh_dev_path();
  EXPECT_EQ(vd->dev_path, found);
  // Any other stored path wins over the lookup, even though no such disk was found here.
  vd->dev_path = "\\\\.\\PHYSICALDRIVE77";
  EXPECT_EQ(vd->get_dev_path(), "\\\\.\\PHYSICALDRIVE77");
  vd->refresh_dev_path();
  EXPECT_EQ(vd->dev_path, "\\\\.\\PHYSICALDRIVE77");

  // Both directions are linked by hand, as setup_stripe_cache expects the link and does not make
  // it.
  vd->cache_vd = cache;
  cache->cached_vd = vd;
  EXPECT_EQ(cache->get_display_path(false), "= Stripe Cache =");
  // Until the mapping is active a VD with a cache shows an empty path, although its own disk
  // exists.
  EXPECT_EQ(vd->get_display_path(false), "");
  vd->stripe_cache_active = true;
  EXPECT_EQ(vd->get_display_path(false), "/dev/mapper/dg0vd0");
  vd->stripe_cache_active = false;
  // The pair holds the cache's group id and VD id.
  EXPECT_EQ(vd->view().cache_vd, std::make_pair(0, 1));
  EXPECT_FALSE(cache->view().cache_vd.has_value());
  EXPECT_EQ(cache->view().vd_id, 1);

  dg->state = jvapi::DGS_DEGRADED;
  EXPECT_EQ(cache->get_vd_state(), jvapi::DGS_DEGRADED);
  EXPECT_EQ(vd->get_vd_state(), jvapi::DGS_DEGRADED);
}

// Walks the stripe cache calls where dmsetup cannot run: the preconditions come first, then the
// missing disks, then the failing command.
TEST_F(VirtualDriveTest, StripeCacheWithoutDeviceMapper) {
  auto dg = started(jvapi::DGM_RAID1, 2);
  auto* vd = dg->create_vd(vd_record(0, 0, 100));
  auto* cache = dg->create_vd(vd_record(1, 100, 100));
  EXPECT_EQ(vd->setup_stripe_cache(false), -22) << "no cache VD";
  vd->cache_vd = cache;
  cache->cached_vd = vd;
  EXPECT_EQ(vd->setup_stripe_cache(false), -22) << "not started";

  // Marked started without disks: no path is "N/A", which must never be taken for a file.
  vd->started = cache->started = true;
  // Clearing the head is requested on purpose: without the path check the call would write to a
  // file named "N/A". After six attempts without a disk the result is -19.
  EXPECT_EQ(vd->setup_stripe_cache(true), -19);
  EXPECT_FALSE(std::filesystem::exists(os::native_path("N/A")));
  EXPECT_FALSE(std::filesystem::exists("N/A"));
  // Must be undone, or start_vd would take both VDs for started and create no disks.
  vd->started = cache->started = false;

  ASSERT_EQ(vd->start_vd(), 0);
  ASSERT_EQ(cache->start_vd(), 0);
  // The disks exist now, so the command is tried; its error is passed on and the mapping stays
  // inactive.
  EXPECT_EQ(vd->setup_stripe_cache(false), -40);
  EXPECT_FALSE(vd->stripe_cache_active);
  EXPECT_EQ(dg->check_vd(0), 0);
  EXPECT_EQ(dg->check_vd(1), 0);
  double progress = 0;
  // With no active mapping there is nothing to remove, so the result is 0 before any flush is
  // looked at.
  EXPECT_EQ(vd->remove_stripe_cache(true, &progress), 0);
  EXPECT_EQ(vd->start_cache_flush(), -40);
  EXPECT_EQ(vd->get_flush_progress(progress), -40);
  // The cache has no cache of its own and therefore counts as fully flushed.
  EXPECT_EQ(cache->get_flush_progress(progress), 0);
  EXPECT_EQ(progress, 1.0);
  EXPECT_EQ(stripe_cache_dm_remove("dg0vd0"), -130);
}

TEST_F(VirtualDriveTest, DiskRequestsReachTheVirtualDisk) {
  auto dg = started(jvapi::DGM_RAID1, 2);
  auto* vd = dg->create_vd(vd_record(0, 0, 100));
  vd->CleanVirtualDisk();  // no disk yet: only logged
  ASSERT_EQ(vd->start_vd(), 0);
  // Drops what the start recorded, so that the two entries below come from the two disk requests
  // alone.
  sim::clear_journals();
  vd->CleanVirtualDisk();
  vd->enable_write_back_cache();
  // What follows the fixed prefix is the disk number, which the journal entries end with.
  const std::string number = vd->get_dev_path().substr(std::string("\\\\.\\PHYSICALDRIVE").size());
  auto entries = sim::journal("disk_control").entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].what, "delete layout " + number);
  EXPECT_EQ(entries[1].what, "cache " + number);
  // The first three bytes are the savable, read cache and write cache flags; the rest of the 24
  // must be zero.
  std::vector<uint8_t> info(24, 0);
  info[0] = info[1] = info[2] = 1;
  EXPECT_EQ(entries[1].bytes, info);
}

}  // namespace

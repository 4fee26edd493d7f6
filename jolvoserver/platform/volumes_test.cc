/*
 * Runs the volume functions against a simulated machine and checks the journal of disk-control
 * calls, the log and the count of open handles. Faults, journals and the cached system disk
 * identifiers outlive a single test, so the fixture resets them. Each test builds its machine
 * first and then captures the log, so that messages of the calls under test are collected.
 */
#include "jolvoserver/platform/volumes.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "jolvoserver/platform/testing/storage_log_capture.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"

namespace {

// Disk 0 holds C:; disk 1 carries a data volume; disk 2 has none.
sim::MachineBuilder machine(int lock_failures) {
  sim::MachineBuilder b;
  b.add_disk(sim::DiskSpec{.id = "sys0", .serial = "SYS", .size_bytes = 64 << 20, .system = true});
  b.add_disk(sim::DiskSpec{.id = "data0", .serial = "D0", .size_bytes = 64 << 20});
  b.add_disk(sim::DiskSpec{.id = "blank0", .serial = "B0", .size_bytes = 64 << 20});
  // Registered with the trailing backslash Windows gives volume names. The extent ties it to
  // data0, the second disk added and so PHYSICALDRIVE1.
  b.state()["volumes"].push_back({{"name", "\\\\?\\Volume{00000000-0000-0000-0000-0000000000d0}\\"},
                                  {"mount_points", {"D:\\"}},
                                  {"extents", {{{"disk", "data0"}, {"offset", 1 << 20}, {"length", 32 << 20}}}},
                                  {"lock_failures", lock_failures}});
  return b;
}

// The same volume without its trailing backslash, as each_volume hands it on and the journal shows
// it.
const std::string kVol = "\\\\?\\Volume{00000000-0000-0000-0000-0000000000d0}";

class Volumes : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::faults().clear();
    sim::clear_journals();
    reset_rootfs_disk_ids();  // another test's machine had another system disk
  }
  void TearDown() override {
    // Cleared here too, so that a lasting fault or a cached identifier does not reach a test
    // outside this fixture.
    sim::faults().clear();
    reset_rootfs_disk_ids();
  }
  std::vector<std::string> journal() { return sim::journal("disk_control").lines(); }
};

// Four failures use up all but the last of the five tries, so the fifth locks and no warning
// appears. The second round locks at once because the failures are spent. An attribute entry reads
// disk number, new value and mask: "1 0x2/0x2" is read-only on disk 1, "1 0x1/0x1" offline.
TEST_F(Volumes, OfflineLocksFourFailuresThenSucceedsWithoutWarning) {
  sim::TestMachine m{machine(4)};
  StorageLogCapture log;
  ASSERT_EQ(set_disk_offline("\\\\.\\PHYSICALDRIVE1", true), 0);
  std::vector<std::string> want = {"lock failed " + kVol, "lock failed " + kVol, "lock failed " + kVol,
                                   "lock failed " + kVol, "lock " + kVol,        "dismount " + kVol,
                                   "attributes 1 0x2/0x2", "unlock " + kVol,     "GetLogicalDrives",
                                   "lock " + kVol,        "dismount " + kVol,    "attributes 1 0x1/0x1",
                                   "unlock " + kVol,      "GetLogicalDrives"};
  EXPECT_EQ(journal(), want);
  EXPECT_FALSE(log.contains("lock volume failed"));
}

// One failure more than the retry limit allows: entries 0 to 4 are the failed locks, so the
// dismount must be entry 5 and the attribute entry 6.
TEST_F(Volumes, FiveFailedLocksWarnAndStillDismount) {
  sim::TestMachine m{machine(5)};
  StorageLogCapture log;
  ASSERT_EQ(set_disk_readonly("\\\\.\\PHYSICALDRIVE1", true), 0);
  EXPECT_TRUE(log.has("warning", "lock volume failed. last error = 0x00000005"));
  auto j = journal();
  // Stops the test before the indexing below could run past the end.
  ASSERT_GE(j.size(), 7u);
  EXPECT_EQ(j[5], "dismount " + kVol);
  EXPECT_EQ(j[6], "attributes 1 0x2/0x2");
}

// Pins the order of calls for each direction. The position of the attribute entry relative to lock
// and unlock is the point of each row.
TEST_F(Volumes, AttributeOrderTable) {
  struct Case {
    const char* name;
    std::function<int()> run;
    std::vector<std::string> journal;
  } cases[] = {
      {"offline without volumes", [] { return set_disk_offline("\\\\.\\PHYSICALDRIVE2", true); },
       {"attributes 2 0x2/0x2", "attributes 2 0x1/0x1"}},
      {"online touches no volume", [] { return set_disk_offline("\\\\.\\PHYSICALDRIVE1", false); },
       {"attributes 1 0x0/0x2", "attributes 1 0x0/0x1"}},
      {"writable clears first", [] { return set_disk_readonly("\\\\.\\PHYSICALDRIVE1", false); },
       {"attributes 1 0x0/0x2", "lock " + kVol, "dismount " + kVol, "unlock " + kVol, "GetLogicalDrives"}},
      {"read-only sets after the lock", [] { return set_disk_readonly("\\\\.\\PHYSICALDRIVE1", true); },
       {"lock " + kVol, "dismount " + kVol, "attributes 1 0x2/0x2", "unlock " + kVol, "GetLogicalDrives"}},
  };
  for (auto& c : cases) {
    // Every case gets a new machine, so an attribute set by one row cannot influence the next.
    sim::TestMachine m{machine(0)};
    sim::clear_journals();
    EXPECT_EQ(c.run(), 0) << c.name;
    EXPECT_EQ(journal(), c.journal) << c.name;
  }
}

TEST_F(Volumes, UnopenableDiskTouchesNothing) {
  sim::TestMachine m{machine(0)};
  StorageLogCapture log;
  // Taken after the machine is built; the comparison at the end shows that neither the early
  // returns nor the failing attribute calls leave a handle open.
  size_t handles = sim::open_handle_count();
  EXPECT_EQ(set_disk_offline("\\\\.\\PHYSICALDRIVE9", true), -11);
  EXPECT_EQ(set_disk_readonly("\\\\.\\PHYSICALDRIVE9", false), -11);
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(log.has("debug", "failed to open devpath[\\\\.\\PHYSICALDRIVE9] LastError=2"));
  // A failed attribute call is logged and the sequence goes on.
  sim::faults().add({.fn = "DeviceIoControl", .match = [](const sim::CallInfo& c) { return c.code == 0x7C0F4; }, .times = -1});
  // Both attribute calls fail, yet the result is 0: the function reports only that the disk could
  // be opened.
  EXPECT_EQ(set_disk_offline("\\\\.\\PHYSICALDRIVE2", true), 0);
  EXPECT_TRUE(log.has("error", "Set \\\\.\\PHYSICALDRIVE2 readonly failed. last error = 0x0000001F"));
  EXPECT_TRUE(log.has("error", "Set \\\\.\\PHYSICALDRIVE2 offline failed. last error = 0x0000001F"));
  EXPECT_FALSE(disk_has_volume("\\\\.\\PHYSICALDRIVE2"));
  EXPECT_TRUE(disk_has_volume("\\\\.\\PHYSICALDRIVE9"));
  EXPECT_EQ(sim::open_handle_count(), handles);
}

TEST_F(Volumes, DiskHasVolumeAndUnknownDisksAreBusy) {
  sim::TestMachine m{machine(0)};
  EXPECT_TRUE(disk_has_volume("\\\\.\\PHYSICALDRIVE0"));
  EXPECT_TRUE(disk_has_volume("\\\\.\\PHYSICALDRIVE1"));
  EXPECT_FALSE(disk_has_volume("\\\\.\\PHYSICALDRIVE2"));
  EXPECT_TRUE(disk_has_volume("\\\\.\\PHYSICALDRIVE9"));
  // Only the disk's own number is asked for with this code, as volumes are read through their
  // extents. Disk 2, free a moment ago, now counts as busy.
  sim::faults().add({.fn = "DeviceIoControl", .match = [](const sim::CallInfo& c) { return c.code == 0x2D1080; }});
  EXPECT_TRUE(disk_has_volume("\\\\.\\PHYSICALDRIVE2"));
}

// Walks through the life of the cached set: two failed computations that must not be kept, one
// shared by eight threads, one answered from memory and one after a reset.
TEST_F(Volumes, SystemDiskIdsComputedOnceAndAgainWhileEmpty) {
  sim::TestMachine m{machine(0)};
  StorageLogCapture log;
  sim::faults().add({.fn = "GetWindowsDirectoryW"});
  EXPECT_TRUE(get_rootfs_disk_ids().empty());
  EXPECT_TRUE(log.has("error", "Failed to get Windows directory"));
  // The disk info call succeeds on its length alone: without a readable WWID (and no NQN) the
  // set stays empty and is computed again.
  sim::faults().clear();
  sim::faults().add({.fn = "DeviceIoControl",
                     .match = [](const sim::CallInfo& c) { return c.code == 0x2D1400 && !c.input.empty() && c.input[0] == 2; },
                     .times = -1});
  EXPECT_TRUE(get_rootfs_disk_ids().empty());
  sim::faults().clear();

  // Sized beforehand so that each thread writes its own element and the vector itself needs no
  // lock.
  std::vector<std::set<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = get_rootfs_disk_ids(); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(seen[0].size(), 1u);  // a SATA system disk: its WWID only
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(seen[0].begin()->rfind("naa.5", 0), 0u);
  for (auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_TRUE(log.has("debug", "vol name: \\\\?\\Volume{4c1b2a90-0000-0000-0000-100000000000}"));
  // The NVMe query fails on this disk, which is why the WWID is the single identifier.
  EXPECT_TRUE(log.contains("Identify Controller: DeviceIoControl failed: "));

  // Kept: a later call asks nothing of the machine.
  sim::faults().add({.fn = "GetWindowsDirectoryW", .times = -1});
  // A new computation would fail at its first step and give an empty set, so equality proves that
  // the kept one was used.
  EXPECT_EQ(get_rootfs_disk_ids(), seen[0]);
  sim::faults().clear();

  // Forgotten, it is read again: a machine with another system disk has other identifiers.
  sim::MachineBuilder other;
  other.add_disk(sim::DiskSpec{.id = "sys1", .serial = "OTHERSYS", .size_bytes = 64 << 20, .system = true});
  sim::TestMachine second{other};
  // Without the reset the identifiers of the first machine would be returned again.
  reset_rootfs_disk_ids();
  auto now = get_rootfs_disk_ids();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now, seen[0]);
}

}  // namespace

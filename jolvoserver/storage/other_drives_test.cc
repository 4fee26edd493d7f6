/*
 * Checks the drive kinds that create_physical_drive() builds (fake, block device, SCSI, NVMe
 * fabric) and the name lookup resolve_wwid(), on a simulated machine with three extra disks. Apart
 * from the lookup, the tests turn a config record into a drive and compare its state, sizes, drive
 * number and log lines with fixed values. Some failures are injected through sim::faults(), others
 * by taking a node out of the device tree. The driver's count of free drive numbers shows whether
 * a drive took a number or gave it back.
 */
#include "jolvoserver/storage/other_drives.h"

#include <gtest/gtest.h>

#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/gpu/testing/log_capture.h"
#include "jolvoserver/storage/testing/storage_machine.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// The sizes sit around a 128 MiB minimum: edge meets it exactly, tiny misses it by one byte. The
// sector counts expected below leave 64 MiB out of the capacity: blk0 has 524288 sectors of 512
// bytes and offers 393216, edge has 262144 and offers 131072.
sim::MachineBuilder disks_machine() {
  auto b = sim::MachineBuilder::default_machine();
  b.add_disk({.id = "blk0", .serial = "B0", .size_bytes = 256 * kMiB});
  b.add_disk({.id = "edge", .serial = "E0", .size_bytes = 128 * kMiB});
  b.add_disk({.id = "tiny", .serial = "T0", .size_bytes = 128 * kMiB - 1});
  return b;
}

class OtherDrivesTest : public StorageMachineTest {
 protected:
  OtherDrivesTest() : StorageMachineTest(disks_machine()) {}
  PhysicalDrivePtr make(const jvapi::PhysicalDriveConfig& r) {
    return create_physical_drive(storage, dma, gpu, r);
  }
  // The id is always 3, the PD3 of the log lines. A restriction of 0 means no cap, and the
  // time-out decides how many attempts the size query gets.
  jvapi::PhysicalDriveConfig blk(const std::string& disk, uint64_t restricted = 0, uint32_t timeout_ms = 3000) {
    auto r = record(jvapi::PDT_GENERIC_BLK, "jolvo.blk:" + disk_path(disk), 3);
    r.set_restricted_nr_sects(restricted);
    r.set_timeout_ms(timeout_ms);
    return r;
  }
  std::string wwid_of(const std::string& disk) {
    std::string wwid, model;
    uint64_t size = 0;
    bool flag = false;
    EXPECT_EQ(scsi_get_dev_info(disk_path(disk), wwid, model, size, flag), 0);
    return wwid;
  }
  LogCapture log;
};

TEST_F(OtherDrivesTest, FactoryBuildsTheKindOfTheRecord) {
  // These types build no drive at all and give null, unlike a known type with an unusable disk,
  // which gives a drive in the missing state.
  for (int type : {0, 6, 7, 42}) EXPECT_EQ(make(record(static_cast<jvapi::PhysicalDriveType>(type), "x")), nullptr);

  auto fake = make(record(jvapi::PDT_FAKE, "jolvo.fake:a", 4));
  ASSERT_NE(dynamic_cast<FakeDrive*>(fake.get()), nullptr);
  EXPECT_EQ(fake->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(fake->dev_path, "jolvodev:fake4");
  EXPECT_EQ(fake->model, "JOLVO_Fake_PD");
  EXPECT_TRUE(log.has("PD4 created: guid jolvo.fake:a state unconfigured good nrq 65 qlen 9"));

  auto b = make(blk("blk0"));
  ASSERT_NE(dynamic_cast<BlockDeviceDrive*>(b.get()), nullptr);
  EXPECT_EQ(b->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(b->model, "JOLVO_Generic_Blk");
  EXPECT_TRUE(log.has("PD3 created: guid " + b->guid + " state unconfigured good nrq 65 qlen 9 sects 393216"));

  auto s = make(record(jvapi::PDT_SCSI, wwid_of("edge"), 2));
  ASSERT_NE(dynamic_cast<SCSIDrive*>(s.get()), nullptr);
  EXPECT_EQ(s->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(s->dev_path, disk_path("edge"));
  EXPECT_EQ(s->get_numa_node(), -1);

  // A fabric drive is found by its namespace WWID in the NVMe inventory.
  NvmeSubsystemList list;
  ASSERT_EQ(list_nvme_disks(list), 0);
  ASSERT_FALSE(list.wwids.empty());
  auto [wwid, ref] = *list.wwids.begin();
  auto f = make(record(jvapi::PDT_NVME_FABRIC, wwid, 1));
  ASSERT_NE(dynamic_cast<NVMeFabricDrive*>(f.get()), nullptr);
  EXPECT_EQ(f->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(f->dev_path, list.subsystems[ref.nqn].namespaces[ref.nsid].dev_path);
  EXPECT_EQ(f->model, list.subsystems[ref.nqn].model);

  // Every kind holds a drive number while it lives and gives it back.
  int free_before = driver->free_drive_numbers();
  fake.reset();
  b.reset();
  s.reset();
  f.reset();
  // The count was read while all four drives were alive, so one number per drive comes back.
  EXPECT_EQ(driver->free_drive_numbers(), free_before + 4);
  EXPECT_TRUE(log.has("PD4 destroyed"));
  EXPECT_TRUE(log.has("PD2 destroyed: guid " + wwid_of("edge")));
}

// A restriction caps the size, and the result is rounded down to a multiple of 8: 1001 is 125 * 8
// + 1 and gives 1000, while 1000 is kept. A disk below the minimum still gives a drive object, but
// a missing one.
TEST_F(OtherDrivesTest, DiskSizesAndSectorArithmetic) {
  struct Row {
    const char* disk;
    jvapi::PhysicalDriveType type;
    uint64_t restricted;
    bool usable;
    uint64_t sects;
  } rows[] = {
      {"edge", jvapi::PDT_SCSI, 0, true, 131072},
      {"tiny", jvapi::PDT_SCSI, 0, false, 0},
      {"blk0", jvapi::PDT_GENERIC_BLK, 1000, true, 1000},
      {"blk0", jvapi::PDT_GENERIC_BLK, 1001, true, 1000},
      {"blk0", jvapi::PDT_GENERIC_BLK, 0, true, 393216},
      {"tiny", jvapi::PDT_GENERIC_BLK, 0, false, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.disk);
    // The two kinds get different ids, 6 and 3, which is why the size message is looked for under
    // either.
    auto rec = r.type == jvapi::PDT_SCSI ? record(r.type, wwid_of(r.disk), 6) : blk(r.disk);
    rec.set_restricted_nr_sects(r.restricted);
    auto pd = make(rec);
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(pd->state == jvapi::PDS_MISSING, !r.usable);
    if (!r.usable) {
      EXPECT_TRUE(log.has("PD6 size too small: 134217727") || log.has("PD3 size too small: 134217727"));
      continue;
    }
    EXPECT_EQ(pd->sects, r.sects);
    EXPECT_EQ(pd->nrq, 65);
    EXPECT_EQ(pd->qlen, 9);
    EXPECT_EQ(pd->lba_shift, 9);
    EXPECT_TRUE(drive_number_valid(pd->drive_number));
  }
}

// The time-out buys one attempt per 1000 ms, and a failed attempt sleeps for one second. With 3000
// the third attempt succeeds after 2000 ms of sleep, with 2000 both attempts fail, and with 0 the
// disk is not asked.
TEST_F(OtherDrivesTest, BlockDeviceSizeRetries) {
  // The disk answers its size only on the third attempt.
  sim::faults().add({.fn = "DeviceIoControl",
                     .match = [](const sim::CallInfo& c) { return c.code == IOCTL_DISK_GET_LENGTH_INFO; },
                     .times = 2});
  uint64_t slept = sim::slept_milliseconds();
  auto pd = make(blk("blk0", 0, 3000));
  EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(sim::slept_milliseconds() - slept, 2000u);

  // Two attempts are not enough for it.
  sim::faults().clear();
  sim::faults().add({.fn = "DeviceIoControl",
                     .match = [](const sim::CallInfo& c) { return c.code == IOCTL_DISK_GET_LENGTH_INFO; },
                     .times = 2});
  EXPECT_EQ(make(blk("blk0", 0, 2000))->state, jvapi::PDS_MISSING);

  // Without a time-out no attempt is made.
  sim::faults().clear();
  slept = sim::slept_milliseconds();
  EXPECT_EQ(make(blk("blk0", 0, 0))->state, jvapi::PDS_MISSING);
  EXPECT_EQ(sim::slept_milliseconds(), slept);

  auto r = blk("blk0");
  // This guid is shorter than the jolvo.blk: prefix, so it holds no device path and the drive is
  // built as missing.
  r.set_guid("jolvo.bl");
  EXPECT_EQ(make(r)->state, jvapi::PDS_MISSING);
}

// Follows one drive object through removal and return. Removal gives the drive number back and
// leaves -1, a second removal answers -103 without returning a number twice, and plugging takes a
// number again.
TEST_F(OtherDrivesTest, HotRemovalDestroysTheBlockDeviceAndHotPlugMakesANewOne) {
  auto pd = make(blk("blk0"));
  ASSERT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  int free_before = driver->free_drive_numbers();
  EXPECT_EQ(pd->hot_removed(), 0);
  EXPECT_EQ(pd->state, jvapi::PDS_MISSING);
  EXPECT_EQ(pd->drive_number, -1);
  EXPECT_EQ(driver->free_drive_numbers(), free_before + 1);
  EXPECT_EQ(pd->hot_removed(), -103);
  EXPECT_EQ(driver->free_drive_numbers(), free_before + 1);

  // While the disk is gone, plugging fails; once it is back the drive returns.
  std::string instance = disk_instance("blk0");
  auto node = sim::device_tree().find(instance);
  ASSERT_TRUE(node);
  sim::device_tree().remove(instance);
  EXPECT_NE(pd->hot_plugged(), 0);
  EXPECT_EQ(pd->state, jvapi::PDS_MISSING);
  sim::device_tree().add(*node);
  EXPECT_EQ(pd->hot_plugged(), 0);
  EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_TRUE(drive_number_valid(pd->drive_number));
  EXPECT_EQ(driver->free_drive_numbers(), free_before);
  EXPECT_TRUE(log.has("PD3 hot_plugged: guid " + pd->guid + " devpath " + pd->dev_path +
                      " state unconfigured good nrq 65 qlen 9"));

  // A missing SCSI drive destroys nothing on removal.
  auto s = make(record(jvapi::PDT_SCSI, wwid_of("edge"), 2));
  ASSERT_EQ(s->hot_removed(), 0);
  // Read after the first removal, so that only the second, refused one is measured.
  int free_now = driver->free_drive_numbers();
  EXPECT_EQ(s->hot_removed(), -103);
  EXPECT_EQ(driver->free_drive_numbers(), free_now);
}

// Each row lists what one kind answers, with -129 for an operation it does not support. The plug
// column is compared only for the fake drive, because the other two have 0 in removed and take the
// branch that removes and plugs them.
TEST_F(OtherDrivesTest, OperationsEachKindDoesNotSupport) {
  auto fake = make(record(jvapi::PDT_FAKE, "jolvo.fake:a", 4));
  auto b = make(blk("blk0"));
  auto s = make(record(jvapi::PDT_SCSI, wwid_of("edge"), 2));
  bool vwc = true;
  struct Row {
    JolvoPhysicalDrive* pd;
    int dealloc, set_vwc, get_vwc, flush, plug, removed;
  } rows[] = {
      {fake.get(), 0, -129, 0, -129, -129, -129},
      {b.get(), -129, -129, -129, -1, 0, 0},
      {s.get(), -129, 0, 0, -1, 0, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.pd->guid);
    EXPECT_EQ(r.pd->dealloc(), r.dealloc);
    EXPECT_EQ(r.pd->set_vwc(false), r.set_vwc);
    EXPECT_EQ(r.pd->get_vwc(vwc), r.get_vwc);
    EXPECT_EQ(r.pd->flush_cache(), r.flush);
    EXPECT_EQ(r.pd->get_driver_id(), 1);
    EXPECT_FALSE(r.pd->check_smart());
    EXPECT_EQ(r.pd->get_doorbell_stride(), 4u);
    EXPECT_EQ(r.pd->get_doorbell_page(), dma->pd_doorbell_page(r.pd->drive_number));
    // A drive that can be removed is plugged again at once, so that it has a drive number for the
    // checks after the loop.
    if (r.removed == 0) {
      EXPECT_EQ(r.pd->hot_removed(), 0);
      EXPECT_EQ(r.pd->hot_plugged(), 0);
    } else {
      EXPECT_EQ(r.pd->hot_removed(), r.removed);
      EXPECT_EQ(r.pd->hot_plugged(), r.plug);
    }
  }
  // A drive without a drive number has no doorbell page (the accessor does not check).
  b->hot_removed();
  EXPECT_EQ(b->get_doorbell_page(), MappingRecord{});
  EXPECT_EQ(s->reset(), 0);
  EXPECT_EQ(driver->reset_count(s->drive_number), 1u);
}

// The fake drive has 2147483648 sectors, 1 TiB at 512 bytes each. A restriction of 0, or one at or
// above that size, changes nothing, and 1001 is rounded down to 1000.
TEST_F(OtherDrivesTest, FakeDriveCapacity) {
  struct Row {
    uint64_t restricted, sects;
  } rows[] = {{0, 2147483648ull}, {4294967296ull, 2147483648ull}, {1001, 1000}, {2147483648ull, 2147483648ull}};
  for (auto& r : rows) {
    auto rec = record(jvapi::PDT_FAKE, "jolvo.fake:a", 4);
    rec.set_restricted_nr_sects(r.restricted);
    EXPECT_EQ(make(rec)->sects, r.sects) << r.restricted;
  }
  // No drive number left: the drive is missing and gives nothing back.
  sim::faults().add(driver_command(IOCTL_ID_ALLOC));
  auto gone = make(record(jvapi::PDT_FAKE, "jolvo.fake:b", 5));
  EXPECT_EQ(gone->state, jvapi::PDS_MISSING);
  log.clear();
  gone.reset();
  EXPECT_FALSE(log.has("PD5 destroyed"));
}

// The form of the name selects the lookup: a jolvo. prefix, an NQN, or the WWID of a disk or
// namespace. For an NQN the transport of its controllers then decides between the PCI and the
// fabric type.
TEST_F(OtherDrivesTest, ResolveNames) {
  NvmeSubsystemList list;
  ASSERT_EQ(list_nvme_disks(list), 0);
  auto& [nqn, sub] = *list.subsystems.begin();
  std::string first_ns_path = sub.namespaces.begin()->second.dev_path;
  auto [ns_wwid, ref] = *list.wwids.begin();
  std::string ns_path = list.subsystems[ref.nqn].namespaces[ref.nsid].dev_path;

  // A subsystem reached only over a fabric.
  NvmeSubsystemList fabric = list;
  // Changed on a copy, so that list still describes the PCI machine for the rows that use it.
  for (auto& [name, c] : fabric.subsystems[nqn].controllers) c.transport = "tcp";

  // The type is checked on failure too: an unknown disk WWID without an inventory still reports
  // SCSI, while an unknown name looked up in a given inventory leaves the type as it was.
  struct Row {
    std::string name;
    const NvmeSubsystemList* inventory;
    int rc, type;
    std::string path;
  } rows[] = {
      {"jolvo.nvmeof:nqn.x", nullptr, 0, jvapi::PDT_NVME_FABRIC_NS, "untouched"},
      {"jolvo.fake:anything", nullptr, 0, jvapi::PDT_FAKE, "jolvodev:fake"},
      {"jolvo.blk:" + disk_path("blk0"), nullptr, 0, jvapi::PDT_GENERIC_BLK, disk_path("blk0")},
      {wwid_of("blk0"), nullptr, 0, jvapi::PDT_SCSI, disk_path("blk0")},
      {"t10.NOBODY", nullptr, -2, jvapi::PDT_SCSI, "untouched"},
      {nqn, nullptr, 0, jvapi::PDT_NVME_PCI, first_ns_path},
      {nqn, &fabric, 0, jvapi::PDT_NVME_FABRIC, first_ns_path},
      {"nqn.2014-08.org.example:none", &list, -2, -1, "untouched"},
      {ns_wwid, &list, 0, jvapi::PDT_NVME_PCI, ns_path},
      {"eui.0000", &list, -2, -1, "untouched"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Start values that no successful row expects show whether an output was written.
    std::string path = "untouched";
    int type = -1;
    EXPECT_EQ(resolve_wwid(r.name, path, type, r.inventory), r.rc);
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(path, r.path);
  }
  EXPECT_TRUE(log.has("Cannot find the WWID: eui.0000"));
}

}  // namespace

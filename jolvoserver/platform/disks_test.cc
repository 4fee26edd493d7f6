/*
 * Runs the disk functions against a simulated machine with two plain disks and one virtual disk,
 * checking listing, identity, WWID lookup and drive naming. Faults selected by control code then
 * make particular queries fail, to show which failures are fatal and which have a fallback. The
 * number of open handles is taken before the first call and compared at the end, so a handle
 * leaked on a success or failure path shows.
 */
#include "jolvoserver/platform/disks.h"

#include <gtest/gtest.h>

#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"

namespace {

// Two plain disks and one of the product's virtual disks, whose SCSI name string is its NQN.
sim::MachineBuilder machine() {
  sim::MachineBuilder b;
  b.add_disk(sim::DiskSpec{.id = "sata0", .serial = "S0", .size_bytes = 8 << 20});
  b.add_disk(sim::DiskSpec{.id = "sata1", .product = "OTHER SSD", .serial = "S1", .size_bytes = 16 << 20});
  // Type 3 is NAA, so this identifier is expected back as "naa.5000C500A1B2C3D4", with the hex in
  // capitals.
  b.state()["disks"][1]["designators"] = {{{"code_set", 1}, {"type", 3}, {"association", 0}, {"hex", "5000c500a1b2c3d4"}}};
  // The friendly name's prefix makes this disk the product's own, and its path has no "ven_nvme",
  // so list_disk_paths finds it with own true and nvme false.
  b.state()["device_tree"]["nodes"] = {
      {{"instance_id", "SCSI\\DISK&VEN_JOLVO&PROD_VIRTUAL_DRIVE\\0&1&0"},
       {"class_guid", "{4d36e967-e325-11ce-bfc1-08002be10318}"},
       {"properties", {{"FriendlyName", "jolvo Virtual Drive SCSI Disk Device"}, {"PDOName", "\\Device\\JolvoVd1"}}},
       {"interfaces",
        {{{"class", "disk"}, {"path", "\\\\?\\scsi#disk&ven_jolvo&prod_virtual_drive#0&1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"}}}},
       {"extra",
        {{"disk",
          {{"number", 7},
           {"vendor", "JOLVO"},
           {"product", "VIRTUAL_DRIVE"},
           {"size_bytes", 1 << 20},
           {"designators", {{{"code_set", 3}, {"type", 8}, {"association", 0}, {"text", "iqn.2020-01.io.jolvo:vd-0-1"}}}}}}}}},
  };
  return b;
}

TEST(Disks, InfoLookupAndVirtualDriveName) {
  sim::TestMachine m{machine()};
  size_t handles = sim::open_handle_count();
  std::set<std::string> scsi, own;
  list_scsi_disk_paths(scsi);
  list_disk_paths(own, true, false);
  ASSERT_EQ(scsi.size(), 2u);
  ASSERT_EQ(own.size(), 1u);

  std::string wwid, model, path;
  uint64_t size = 0;
  bool flag = true;
  // The set is sorted by path, so sata1 is picked by "other", from its product name, not by a
  // fixed position.
  std::string sata1 = *std::next(scsi.begin(), scsi.begin()->find("other") != std::string::npos ? 0 : 1);
  ASSERT_EQ(scsi_get_dev_info(sata1, wwid, model, size, flag), 0);
  EXPECT_EQ(wwid, "naa.5000C500A1B2C3D4");
  EXPECT_EQ(model, "OTHER SSD");
  EXPECT_EQ(size, 16u << 20);
  EXPECT_FALSE(flag);

  ASSERT_EQ(find_disk_path_by_wwid("naa.5000C500A1B2C3D4", path), 0);
  EXPECT_EQ(path, sata1);
  path = "untouched";
  EXPECT_EQ(find_disk_path_by_wwid("naa.0000", path), -2);
  EXPECT_EQ(path, "untouched");

  std::string name;
  // The disk reports the "iqn." form of this name, so the lookup relies on match_vd_wwid.
  ASSERT_EQ(get_vd_physical_drive_name("nqn.2020-01.io.jolvo:vd-0-1", name), 0);
  EXPECT_EQ(name, "\\\\.\\PHYSICALDRIVE7");
  // Without a device number the interface path names it.
  sim::faults().add({.fn = "DeviceIoControl", .match = [](const sim::CallInfo& c) { return c.code == 0x2D1080; }});
  ASSERT_EQ(get_vd_physical_drive_name("nqn.2020-01.io.jolvo:vd-0-1", name), 0);
  EXPECT_EQ(name, *own.begin());
  sim::faults().clear();
  EXPECT_EQ(get_vd_physical_drive_name("nqn.2020-01.io.jolvo:vd-9-9", name), -2);
  EXPECT_EQ(name, "N/A");

  // A disk whose length cannot be read fails; unreadable identity only warns.
  sim::faults().add({.fn = "DeviceIoControl", .match = [](const sim::CallInfo& c) { return c.code == 0x2D1400; }, .times = -1});
  // Clears the answer of the earlier call, because a failed query does not write to wwid.
  wwid.clear();
  EXPECT_EQ(scsi_get_dev_info(sata1, wwid, model, size, flag), 0);
  EXPECT_EQ(wwid, "");
  sim::faults().clear();
  // This code is the length query, the one whose failure scsi_get_dev_info passes on, here as -5.
  sim::faults().add({.fn = "DeviceIoControl", .match = [](const sim::CallInfo& c) { return c.code == 0x7405C; }});
  EXPECT_EQ(scsi_get_dev_info(sata1, wwid, model, size, flag), -5);
  sim::faults().clear();
  // Here -2 is the negated Windows error of the failed open.
  EXPECT_EQ(scsi_get_dev_info("\\\\?\\scsi#disk&ven_x#none", wwid, model, size, flag), -2);
  EXPECT_EQ(sim::open_handle_count(), handles);
}

}  // namespace

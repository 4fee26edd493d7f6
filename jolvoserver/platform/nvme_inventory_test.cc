/*
 * Runs the NVMe lookups and listings against machines built in the simulator and checks return
 * codes, out parameters and how many identify commands they cost. A test first fills a
 * MachineBuilder with specs, then starts a TestMachine from it, and only then calls the functions
 * under test. IdentifyCount totals the commands sent while it is alive, which is how the scope
 * tests prove that controllers are not read twice. Tests that need a change in a running machine
 * pull, edit and insert devices through the simulator. Injected faults are shared state, so the
 * fixture clears them around each test.
 */
#include "jolvoserver/platform/nvme_inventory.h"

#include <gtest/gtest.h>

#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/driver_binding.h"
#include "jolvoserver/platform/testing/identify_count.h"
#include "jolvoserver/platform/testing/storage_log_capture.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/machine.h"
#include "port/sim/storage_devices.h"

namespace {

// Gives drives that differ only in id, address and serial; the slot, root port 0000:5d:02.0, NUMA
// node 1 and the size of 64 MiB are common. No SUBNQN is set, so a test that wants one assigns it
// before adding the spec.
sim::NvmeSpec nvme(const std::string& id, const std::string& bdf, const std::string& serial) {
  return sim::NvmeSpec{.id = id, .bdf = bdf, .root_port = "0000:5d:02.0", .slot = 1, .numa_node = 1, .serial = serial,
                       .size_bytes = 64 << 20};
}

// The path is computed from the id and model, so call this only once the spec's model is final;
// otherwise it names a different disk from the one added.
std::string disk_path(const sim::NvmeSpec& s) {
  return sim::StorageDevices::nvme_disk_interface({{"id", s.id}, {"model", s.model}});
}

class NvmeInventory : public ::testing::Test {
 protected:
  // Clearing before as well as after keeps a fault left by any other code from reaching this
  // test's machine.
  void SetUp() override { sim::faults().clear(); }
  void TearDown() override { sim::faults().clear(); }
};

TEST_F(NvmeInventory, IdentifiesADiskAndItsController) {
  sim::MachineBuilder b;
  auto a = nvme("nvme0", "0000:5e:00.0", "SN-A");
  b.add_nvme(a);
  sim::TestMachine m{b};
  std::string nqn, model, serial, firmware, transport;
  uint64_t size = 0;
  NvmeCapabilityInfo cap;
  // A nonzero value put in beforehand shows that the call really writes the defaults: mdts must
  // come back as 0.
  cap.mdts = 7;
  ASSERT_EQ(jolvo_os_nvme_get_info(disk_path(a), nqn, model, serial, firmware, size, transport, &cap), 0);
  // The spec has no SUBNQN, so the NQN is built: vendor and subsystem vendor 1e4b, then the serial
  // padded to 20 characters, then the model. The padding inside stays because only blanks at the
  // very end are trimmed, while the separate model field keeps all its 40 characters.
  EXPECT_EQ(nqn, "nqn.2014.08.org.nvmexpress:1e4b1e4bSN-A                SIM NVMe SSD 3840");
  EXPECT_EQ(serial, "SN-A                ");
  EXPECT_EQ(model.size(), 40u);
  EXPECT_EQ(firmware, "SIM10001");
  EXPECT_EQ(size, 64u << 20);
  EXPECT_EQ(transport, "pcie");
  EXPECT_EQ(cap.mdts, 0u);
  EXPECT_EQ(cap.queue_len, 0xDEADBEEFu);

  std::string path;
  // Blanks after the NQN are ignored in a lookup, but case is not: changing only the first letter
  // to N below gives -2.
  ASSERT_EQ(get_devpath_by_nqn(nqn + "   ", path, false), 0);
  EXPECT_EQ(path, sim::StorageDevices::controller_interface({{"id", "nvme0"}, {"vendor_id", 0x1e4b}, {"subsystem_vendor_id", 0x1e4b}}));
  std::string upper = nqn;
  upper[0] = 'N';
  EXPECT_EQ(get_devpath_by_nqn(upper, path, false), -2);
  // The controller is not bound to the jolvo driver, so the same NQN is a miss when a bound one is
  // asked for.
  EXPECT_EQ(get_devpath_by_nqn(nqn, path, true), -2);

  uint64_t bdf = 0, slot = 0;
  ASSERT_EQ(get_bdf_by_nqn(nqn, bdf, false), 0);
  // In the address word the bus sits in bits 16-23, so 0000:5e:00.0 is 0x5e0000 and the four
  // accessors take it apart again.
  EXPECT_EQ(format_bdf(bdf_domain(bdf), bdf_bus(bdf), bdf_device(bdf), bdf_function(bdf)), "0000:5e:00.0");
  ASSERT_EQ(get_slot_bdf_by_nqn(nqn, slot, false), 0);
  // The slot address is that of the root port above the controller, not the controller's own.
  EXPECT_EQ(format_bdf(bdf_domain(slot), bdf_bus(slot), bdf_device(slot), bdf_function(slot)), "0000:5d:02.0");
  int32_t node = -5;
  ASSERT_EQ(get_numa_node_by_nqn(nqn, node), 0);
  EXPECT_EQ(node, 1);
  // A miss must leave the caller's node as it was, hence a value that no drive here has.
  node = 7;
  EXPECT_EQ(get_numa_node_by_nqn("nqn.none", node), -2);
  EXPECT_EQ(node, 7);
}

TEST_F(NvmeInventory, MergesBySubsystemAndSkipsWhatCannotBePlaced) {
  sim::MachineBuilder b;
  auto a = nvme("nvme0", "0000:5e:00.0", "SN-A");
  auto c = nvme("nvme1", "0000:5f:00.0", "SN-C");
  auto x = nvme("nvme2", "0000:60:00.0", "SN-X");
  // Two controllers of one subsystem: same SUBNQN, different serials and WWIDs.
  a.subnqn = c.subnqn = "nqn.2023-01.com.sim:shared";
  // The models differ so that the surviving record shows which disk it came from. They also enter
  // the disk paths, so they are set before any path is computed.
  a.model = "Model A";
  c.model = "Model C";
  x.subnqn = "nqn.2023-01.com.sim:lost";
  b.add_nvme(a).add_nvme(c).add_nvme(x);
  b.add_disk(sim::DiskSpec{.id = "sata0", .serial = "S1", .size_bytes = 8 << 20});
  sim::TestMachine m{b};
  // nvme2's controller cannot tell its location.
  std::string lost = sim::StorageDevices::controller_instance({{"id", "nvme2"}, {"vendor_id", 0x1e4b}, {"subsystem_vendor_id", 0x1e4b}});
  // The match is on one device instance, so location queries for the other two controllers still
  // succeed and the listing as a whole returns 0.
  sim::faults().add({.fn = "SetupDiGetDevicePropertyW",
                     .match = [lost](const sim::CallInfo& c) { return c.path == lost; },
                     .times = -1});
  StorageLogCapture log;
  size_t handles = sim::open_handle_count();
  NvmeSubsystemList list;
  ASSERT_EQ(list_nvme_disks(list), 0);
  EXPECT_EQ(sim::open_handle_count(), handles);  // the skipped disk's lookups closed what they opened
  // Four disks go in and one subsystem comes out: two share an NQN, nvme2 is dropped for its
  // missing location, and sata0 is not NVMe.
  ASSERT_EQ(list.subsystems.size(), 1u);
  const auto& s = list.subsystems.at("nqn.2023-01.com.sim:shared");
  // The greater path (nvme1's disk) came last and holds the record.
  EXPECT_GT(disk_path(c), disk_path(a));
  EXPECT_EQ(s.serial, "SN-C                ");
  EXPECT_EQ(s.model, "Model C");  // the SCSI product id
  ASSERT_EQ(s.namespaces.size(), 1u);
  EXPECT_EQ(s.namespaces.at(1).dev_path, disk_path(c));
  EXPECT_EQ(s.namespaces.at(1).size, 64u << 20);
  // The record joins two drives: its disk data is that of nvme1, but its controller is found by
  // NQN and is therefore nvme0's, at 5e rather than 5f.
  ASSERT_EQ(s.controllers.size(), 1u);
  // The lookup by NQN finds the first controller of the subsystem.
  EXPECT_EQ(s.first_controller_address(), "0000:5e:00.0");
  EXPECT_EQ(s.first_controller_numa_node(), 1);
  EXPECT_FALSE(s.has_no_pcie_controller());
  // Both disks keep their WWID entry even though only one holds the subsystem record, so either
  // WWID leads to the shared NQN.
  EXPECT_EQ(list.wwids.size(), 2u);
  for (auto& [wwid, ref] : list.wwids) {
    EXPECT_EQ(wwid.rfind("eui.", 0), 0u) << wwid;
    EXPECT_EQ(ref.nqn, "nqn.2023-01.com.sim:shared");
    EXPECT_EQ(ref.nsid, 1);
  }
  EXPECT_TRUE(log.has("warning", "Failed to get slot bdf: nqn.2023-01.com.sim:lost"));
  // The drive left out is named, with the one listed in its place.
  EXPECT_TRUE(log.has("warning", "Drives " + disk_path(a) + " and " + disk_path(c) +
                                     " report one identity nqn.2023-01.com.sim:shared; only " + disk_path(c) +
                                     " is listed"));
}

TEST_F(NvmeInventory, DiskIdByPathTable) {
  sim::MachineBuilder b;
  auto a = nvme("nvme0", "0000:5e:00.0", "SN-A");
  b.add_nvme(a);
  b.add_disk(sim::DiskSpec{.id = "sata0", .serial = "S1", .size_bytes = 8 << 20});
  sim::TestMachine m{b};
  std::set<std::string> scsi;
  ASSERT_EQ(list_scsi_disk_paths(scsi), 0);
  ASSERT_EQ(scsi.size(), 1u);
  std::string nvme_path = disk_path(a);
  std::string shouting = nvme_path;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : shouting) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An id_prefix is compared as a leading part of the id. An empty one matches every id, so the
  // last row checks only the return code and the type.
  struct Case {
    std::string path;
    int rc;
    uint32_t type;
    std::string id_prefix;
  } cases[] = {
      {nvme_path, 0, 1, "nqn.2014.08.org.nvmexpress:1e4b1e4bSN-A"},
      {shouting, 0, 1, "nqn.2014.08.org.nvmexpress:1e4b1e4bSN-A"},
      {"\\\\?\\SCSI#Disk&Ven_Jolvo&Prod_Virtual_Drive#0&0&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", -22, 99, "untouched"},
      {*scsi.begin(), 0, 3, "naa.5"},
      {"\\\\?\\scsi#disk&ven_none&prod_none#9#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", -2, 3, ""},
  };
  // The id and type are refilled for each row, so the -22 row proves that a refused path changes
  // neither. The -2 row still reports type 3: the type is set before the disk is found missing.
  for (const auto& c : cases) {
    std::string id = "untouched";
    uint32_t type = 99;
    EXPECT_EQ(get_disk_id_by_path(c.path, id, type), c.rc) << c.path;
    EXPECT_EQ(type, c.type) << c.path;
    EXPECT_EQ(id.rfind(c.id_prefix, 0), 0u) << c.path << " -> " << id;
  }
}

TEST_F(NvmeInventory, ListingFiltersByBindingAndName) {
  sim::MachineBuilder b;
  auto a = nvme("nvme0", "0000:5e:00.0", "SN-A");
  auto d = nvme("nvme1", "0000:5f:00.0", "SN-D");
  // This driver name is what moves nvme1 from the unbound list to the bound one.
  d.driver = "jolvo";
  b.add_nvme(a).add_nvme(d);
  b.add_disk(sim::DiskSpec{.id = "sata0", .serial = "S1", .size_bytes = 8 << 20});
  sim::json& disks = b.state()["disks"];
  // A disk without a friendly name, and one whose vendor part is in mixed case.
  disks.push_back({{"id", "anon"}, {"vendor", "X"}, {"product", "Y"}, {"size_bytes", 1 << 20}, {"image", ""}, {"friendly_name", nullptr}});
  disks.push_back({{"id", "mixed"}, {"vendor", "V"}, {"product", "P"}, {"size_bytes", 1 << 20}, {"image", ""},
                   {"interface_path", "\\\\?\\scsi#disk&Ven_Nvme&prod_p#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"}});
  sim::TestMachine m{b};
  std::set<std::string> inbox, bound, nvme_disks, scsi;
  EXPECT_EQ(jolvo_os_nvme_list(inbox, false), 0);
  EXPECT_EQ(jolvo_os_nvme_list(bound, true), 0);
  EXPECT_EQ(inbox.size(), 1u);
  EXPECT_EQ(bound.size(), 1u);
  EXPECT_NE(*inbox.begin(), *bound.begin());
  list_disk_paths(nvme_disks, false, true);
  // Only nvme0 appears: nvme1 is under the jolvo driver, and a path with Ven_Nvme in mixed case is
  // not taken for an NVMe disk.
  EXPECT_EQ(nvme_disks, std::set<std::string>{disk_path(a)});
  list_scsi_disk_paths(scsi);
  EXPECT_EQ(scsi.size(), 2u);  // sata0 and the mixed-case one; the nameless disk is in no list
  EXPECT_TRUE(scsi.count("\\\\?\\scsi#disk&Ven_Nvme&prod_p#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"));
}

// Controllers nvme0..n-1, inbox-bound, each its own subsystem.
sim::MachineBuilder controllers(int n) {
  sim::MachineBuilder b;
  for (int i = 0; i < n; ++i) {
    char bdf[24];
    // The bus is 0x5e + i in two hex digits, so i = 2 gives 0000:60:00.0. Up to i = 161 the bus
    // stays within 0xff.
    std::snprintf(bdf, sizeof bdf, "0000:%02x:00.0", 0x5e + i);
    auto s = nvme("nvme" + std::to_string(i), bdf, "SN" + std::to_string(i));
    s.subnqn = "nqn.2023-01.com.sim:c" + std::to_string(i);
    b.add_nvme(s);
  }
  return b;
}

// Must build the same text as the SUBNQN given in controllers(), or every lookup misses.
std::string nqn_of(int i) { return "nqn.2023-01.com.sim:c" + std::to_string(i); }

// The defaults 0 and -1 remain when a lookup fails, so two answers can be compared field by field.
struct Answer {
  int rc;
  std::string path;
  uint64_t bdf = 0;
  int32_t node = -1;
};

// Makes up to three separate lookups, and outside a scope each of them identifies controllers
// afresh. The address is asked for only when the path was found; the node is asked for regardless.
Answer look_up(const std::string& nqn, bool driver_bound = false) {
  Answer a;
  a.rc = get_devpath_by_nqn(nqn, a.path, driver_bound);
  if (a.rc == 0) get_bdf_by_nqn(nqn, a.bdf, driver_bound);
  get_numa_node_by_nqn(nqn, a.node);
  return a;
}

TEST_F(NvmeInventory, AScopeIdentifiesEachControllerOnceAndAnswersAsAFreshLookup) {
  constexpr int kControllers = 8;
  sim::TestMachine m{controllers(kControllers)};
  std::vector<Answer> fresh;
  {
    IdentifyCount count;
    for (int i = 0; i < kControllers; ++i) fresh.push_back(look_up(nqn_of(i)));
    // Every lookup identifies the controllers in path order up to its own.
    EXPECT_GT(count.total(), 4u * kControllers);
  }
  IdentifyCount count;
  {
    NvmeInventoryScope scope;
    // The inner scope joins the reading of the outer one; a reading of its own would raise the
    // count.
    NvmeInventoryScope nested;
    // Three rounds of eight controllers with three lookups each make 72 lookups, all answered from
    // one reading.
    for (int round = 0; round < 3; ++round)
      for (int i = 0; i < kControllers; ++i) {
        Answer a = look_up(nqn_of(i));
        EXPECT_EQ(a.rc, 0) << i;
        EXPECT_EQ(a.path, fresh[i].path) << i;
        EXPECT_EQ(a.bdf, fresh[i].bdf) << i;
        EXPECT_EQ(a.node, fresh[i].node) << i;
      }
    std::string path;
    // A miss lists the controllers again, but all eight have been read, so neither of these two
    // adds to the count.
    EXPECT_EQ(get_devpath_by_nqn(nqn_of(0), path, true), -2);
    EXPECT_EQ(get_devpath_by_nqn("nqn.none", path, false), -2);
    // Controller and namespace, once a controller.
    EXPECT_EQ(count.total(), 2u * kControllers);
  }
  // Out of every scope the controllers are read again.
  std::string path;
  EXPECT_EQ(get_devpath_by_nqn(nqn_of(0), path, false), 0);
  // The first controller already matches, so this lookup stops after its two commands.
  EXPECT_EQ(count.total(), 2u * kControllers + 2);
}

TEST_F(NvmeInventory, AScopeNeverAnswersAPulledSwappedOrReboundController) {
  sim::TestMachine m{controllers(3)};
  auto& devices = sim::Machine::get().module<sim::StorageDevices>();
  NvmeInventoryScope scope;
  std::string p0, p1, p2, path;
  ASSERT_EQ(get_devpath_by_nqn(nqn_of(0), p0, false), 0);
  ASSERT_EQ(get_devpath_by_nqn(nqn_of(1), p1, false), 0);
  ASSERT_EQ(get_devpath_by_nqn(nqn_of(2), p2, false), 0);

  // Pulled: gone at once, before any device event reached the server; back when inserted.
  devices.pull("nvme1");
  EXPECT_EQ(get_devpath_by_nqn(nqn_of(1), path, false), -2);
  uint64_t bdf = 0;
  EXPECT_EQ(get_bdf_by_nqn(nqn_of(1), bdf, false), -2);
  EXPECT_EQ(get_devpath_by_nqn(nqn_of(0), path, false), 0);
  devices.insert("nvme1");
  // Without this the comparison below could pass on a value left by an earlier lookup.
  path.clear();
  EXPECT_EQ(get_devpath_by_nqn(nqn_of(1), path, false), 0);
  EXPECT_EQ(path, p1);

  // Rebound either way: found under its new driver only, and only it is identified again.
  {
    // Counting starts before bind_nqn, so its own lookup is included. The total of 2 is one
    // controller read once, which leaves nothing for nvme0: it is answered from the reading.
    IdentifyCount count;
    ASSERT_EQ(bind_nqn(nqn_of(2)), 0);
    EXPECT_EQ(get_devpath_by_nqn(nqn_of(2), path, false), -2);
    ASSERT_EQ(get_devpath_by_nqn(nqn_of(2), path, true), 0);
    EXPECT_EQ(path, p2);
    EXPECT_EQ(get_devpath_by_nqn(nqn_of(0), path, false), 0);
    EXPECT_EQ(count.total(), 2u);
  }
  ASSERT_EQ(unbind_nqn(nqn_of(2)), 0);
  EXPECT_EQ(get_devpath_by_nqn(nqn_of(2), path, true), -2);
  ASSERT_EQ(get_devpath_by_nqn(nqn_of(2), path, false), 0);
  EXPECT_EQ(path, p2);

  // Swapped for another drive in the same place: the device events drop the reading.
  devices.pull("nvme0");
  // Only the NQN changes, so the new drive gets the old path, p0.
  sim::Machine::get().update([](sim::json& machine) { machine["nvme"][0]["subnqn"] = "nqn.2023-01.com.sim:other"; });
  devices.insert("nvme0");
  // The path is present again under the same driver, so confirming its presence would still accept
  // the old NQN; only dropping the reading brings out the new one.
  nvme_inventory_changed();
  EXPECT_EQ(get_devpath_by_nqn(nqn_of(0), path, false), -2);
  ASSERT_EQ(get_devpath_by_nqn("nqn.2023-01.com.sim:other", path, false), 0);
  EXPECT_EQ(path, p0);
}

TEST_F(NvmeInventory, ListingIdentifiesEachControllerAFixedNumberOfTimes) {
  // Each disk is identified itself and its controller once: the count grows with the drives.
  for (int n : {4, 12}) {
    sim::TestMachine m{controllers(n)};
    IdentifyCount count;
    NvmeSubsystemList list;
    ASSERT_EQ(list_nvme_disks(list), 0);
    ASSERT_EQ(list.subsystems.size(), static_cast<size_t>(n));
    EXPECT_EQ(list.subsystems.at(nqn_of(n - 1)).first_controller_numa_node(), 1);
    // Two commands for the disk and two for its controller: 16 for 4 drives and 48 for 12. Reading
    // all controllers for each drive would grow with the square.
    EXPECT_EQ(count.total(), 4u * n) << n;
  }
}

}  // namespace

// Drives, drive groups and virtual drives as an administrator first meets them.
#include <set>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using DrivesTest = E2eTest;

TEST_F(DrivesTest, FreshMachineListsItsDrivesAndMakesPhysicalDrivesOfThem) {
  start_server();

  Ctl table = ctl_expect({"list", "nd"});
  EXPECT_TRUE(holds(table.err, "List nvme drive successfully.")) << table.err;
  EXPECT_TRUE(holds(table.out, "DEVICE PATH (8)")) << table.out;
  json nd = ctl_json({"list", "nd"});
  ASSERT_EQ(nd.size(), 8u) << nd.dump(2);
  std::set<std::string> serials;
  for (auto& d : nd) {
    serials.insert(d.at("Serial").get<std::string>());
    EXPECT_EQ(d.at("Capacity").get<uint64_t>(), uint64_t{4} << 30);
    EXPECT_TRUE(holds(d.at("NQN").get<std::string>(), d.at("Serial").get<std::string>()));
  }
  EXPECT_EQ(serials.size(), 8u);
  EXPECT_EQ(nd[0].at("Address"), "0000:5e:00.0");
  EXPECT_EQ(nd[7].at("Numa"), "1");

  std::vector<std::string> create = {"create", "pd"};
  for (auto& d : nd) create.push_back(d.at("DevPath").get<std::string>());
  Ctl created = ctl_expect(create);
  EXPECT_TRUE(holds(created.err, "Create physical drive successfully.")) << created.err;
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(holds(created.err, "Create physical drive PD" + std::to_string(i) + " (")) << created.err;

  // The drives now serve the product's driver: none is left to create a PD of.
  Ctl none = ctl_expect({"list", "nd"});
  EXPECT_TRUE(holds(none.err, "No NVMe drives can be listed")) << none.out << none.err;
  EXPECT_EQ(ctl_json({"list", "nd"}), json::array());

  json pds = ctl_json({"list", "pd"});
  ASSERT_EQ(pds.size(), 8u) << pds.dump(2);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pds[i].at("PdId"), i);
    EXPECT_EQ(pds[i].at("DgId"), "N/A");
    EXPECT_EQ(pds[i].at("SlotId"), std::to_string(i + 1));
    EXPECT_EQ(pds[i].at("State"), "UNCONFIGURED_GOOD");
    EXPECT_EQ(pds[i].at("Serial"), nd[i].at("Serial"));
  }
  Ctl pd_table = ctl_expect({"list", "pd"});
  EXPECT_TRUE(holds(pd_table.out, "PD ID (8)")) << pd_table.out;
  EXPECT_TRUE(holds(pd_table.out, "UNCONFIGURED_GOOD"));

  // SMART values of the simulated drive, in the JSON and in the key/value form.
  json pd = describe_pd(3);
  EXPECT_EQ(pd.at("PdId"), 3);
  EXPECT_EQ(pd.at("Serial"), nd[3].at("Serial"));
  std::map<std::string, std::string> smart;
  for (auto& row : pd.at("SMARTLog")) smart[row.at("Key")] = row.at("Value");
  EXPECT_EQ(smart.size(), 22u);
  EXPECT_EQ(smart["Composite Temperature"], "35°C (308 Kelvin)");
  EXPECT_EQ(smart["Available Spare"], "100%");
  EXPECT_EQ(smart["Power On Hours"], "1200");
  Ctl text = ctl_expect({"describe", "pd", "3"});
  EXPECT_TRUE(holds(text.out, "SMART Log:")) << text.out;
  EXPECT_TRUE(holds(text.out, "Serial:             " + nd[3].at("Serial").get<std::string>())) << text.out;
  EXPECT_TRUE(holds(text.err, "Describe physical drive successfully."));

  // The PDs stay: a restart brings back all eight.
  stop_server();
  start_server();
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 8u);
}

// One round of drive groups: each made, carved into VDs, looked at, then taken apart again.
struct Group {
  const char* mode;
  std::vector<int> members;
  int data_members;  // how many members' worth of capacity it holds
};

TEST_F(DrivesTest, EveryModeWithTheFewestAndWithMoreMembersCarvesVirtualDrives) {
  // A ninth drive, so that a round can hold RAID5 of four besides RAID0 and RAID1 of more than
  // their fewest.
  sim({"add", "nvme", "nvme8", "--bdf", "0000:dc:00.0", "--serial", "SIMN00001008", "--numa", "1", "--size-mib",
       "4096"});
  start_server();
  create_pds();
  ASSERT_EQ(ctl_json({"list", "pd"}).size(), 9u);

  const std::vector<std::vector<Group>> rounds = {
      {{"RAID0", {0}, 1}, {"RAID1", {1, 2}, 1}, {"RAID10", {3, 4}, 1}, {"RAID5", {5, 6, 7}, 2}},
      {{"RAID6", {0, 1, 2, 3}, 2}, {"RAID10", {4, 5, 6, 7}, 2}},
      {{"RAID0", {0, 1}, 2}, {"RAID1", {2, 3, 4}, 1}, {"RAID5", {5, 6, 7, 8}, 3}},
      {{"RAID6", {0, 1, 2, 3, 4}, 3}},
  };
  uint64_t one_member = 0;  // the capacity one member adds, from the first RAID0 of one
  for (size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const auto& groups = rounds[r];
    for (size_t g = 0; g < groups.size(); ++g) {
      std::vector<std::string> args = {"create", "dg", groups[g].mode};
      for (int m : groups[g].members) args.push_back(std::to_string(m));
      Ctl c = ctl_expect(args);
      EXPECT_TRUE(holds(c.err, "Create drive group DG" + std::to_string(g) + " successfully.")) << c.err;
    }
    json dgs = ctl_json({"list", "dg"});
    ASSERT_EQ(dgs.size(), groups.size()) << dgs.dump(2);
    json pds = ctl_json({"list", "pd"});
    ASSERT_EQ(pds.size(), 9u);
    for (size_t g = 0; g < groups.size(); ++g)
      for (int m : groups[g].members) EXPECT_EQ(pds[m].at("DgId"), std::to_string(g)) << m;
    for (size_t g = 0; g < groups.size(); ++g) {
      SCOPED_TRACE(groups[g].mode);
      json dg = describe_dg(static_cast<int>(g));
      EXPECT_EQ(dg.at("Mode"), groups[g].mode);
      EXPECT_EQ(dg.at("State"), "OPTIMAL");
      EXPECT_EQ(dg.at("PdIds"), json(groups[g].members));
      uint64_t capacity = dg.at("Capacity").get<uint64_t>();
      if (one_member == 0) one_member = capacity;
      EXPECT_NEAR(static_cast<double>(capacity), static_cast<double>(one_member) * groups[g].data_members,
                  0.01 * static_cast<double>(capacity));
      // A VD of a fixed size and one of the rest.
      std::string id = std::to_string(g);
      Ctl vd0 = ctl_expect({"create", "vd", id, "1G"});
      EXPECT_TRUE(holds(vd0.err, "Create virtual drive DG" + id + "/VD0 successfully.")) << vd0.err;
      ctl_expect({"create", "vd", id});
      EXPECT_EQ(describe_dg(static_cast<int>(g)).at("Free"), 0);
    }

    // Each VD is a disk of the machine now, and the client shows it by its disk path.
    json vds = ctl_json({"list", "vd"});
    ASSERT_EQ(vds.size(), 2 * groups.size()) << vds.dump(2);
    json driver = sim_json({"live", "kernel_driver", "status"});
    EXPECT_EQ(driver.at("vds").size(), 2 * groups.size()) << driver.dump(2);
    std::set<std::string> nqns;
    for (auto& [key, vd] : driver.at("vds").items()) {
      EXPECT_TRUE(holds(vd.at("disk").get<std::string>(), "ven_jolvo&prod_virtual_drive")) << vd.dump();
      nqns.insert(vd.at("nqn").get<std::string>());
    }
    for (auto& v : vds) {
      EXPECT_EQ(v.at("State"), "OPTIMAL");
      EXPECT_TRUE(holds(v.at("DevPath").get<std::string>(), "\\\\.\\PHYSICALDRIVE")) << v.dump();
      json d = ctl_json({"describe", "vd", std::to_string(v.at("DgId").get<int>()),
                         std::to_string(v.at("VdId").get<int>())});
      EXPECT_EQ(nqns.count(d.at("NQN").get<std::string>()), 1u) << d.dump();
      EXPECT_EQ(d.at("DevicePath"), v.at("DevPath"));
    }
    EXPECT_EQ(vds[0].at("Size").get<uint64_t>() / 1000000000, 1u) << vds[0].dump();
    if (r == 0) {
      // The tables count their rows in the first header when there are more than three.
      Ctl dg_table = ctl_expect({"list", "dg"});
      EXPECT_TRUE(holds(dg_table.out, "DG ID (4)")) << dg_table.out;
      EXPECT_TRUE(holds(dg_table.out, "RAID10")) << dg_table.out;
      Ctl vd_table = ctl_expect({"list", "vd"});
      EXPECT_TRUE(holds(vd_table.out, "VD ID (8)")) << vd_table.out;
      Ctl described = ctl_expect({"describe", "vd", "3", "1"});
      EXPECT_TRUE(holds(described.out, "State:              OPTIMAL")) << described.out;
      EXPECT_TRUE(holds(described.err, "Describe virtual drive successfully.")) << described.err;
    }

    // A DG that still holds VDs is not deleted; without them it is, and its members are free.
    Ctl refused = ctl({"delete", "dg", "0"});
    EXPECT_NE(refused.code, 0) << refused.err;
    for (size_t g = 0; g < groups.size(); ++g) {
      std::string id = std::to_string(g);
      Ctl c = ctl_expect({"delete", "vd", id, "0", "1"});
      EXPECT_TRUE(holds(c.err, "successfully.")) << c.err;
      EXPECT_EQ(describe_dg(static_cast<int>(g)).at("NumOfVds"), 0);
      ctl_expect({"delete", "dg", id});
    }
    Ctl empty = ctl_expect({"list", "dg"});
    EXPECT_TRUE(holds(empty.err, "No DGs can be listed")) << empty.err;
    EXPECT_TRUE(eventually([&] { return sim_json({"live", "kernel_driver", "status"}).at("vds").empty(); }));
    json free = ctl_json({"list", "pd", "--free"});
    EXPECT_EQ(free.size(), 9u) << free.dump(2);
  }
  EXPECT_TRUE(saved_config().dg_map().empty());
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A kill while `delete pd` takes the drive's controller back from the driver, after its copy of
// the configuration is wiped: the drive is gone from the file as well, so no PD comes back.
TEST_F(DrivesTest, ADeleteKilledAfterItsWipeLeavesNoPdBehind) {
  start_server();
  create_pds(2);
  ASSERT_TRUE(holds(describe_pd(0).at("GUID").get<std::string>(), "SIMN00001000"));
  jvapi::JolvoConfig copy;
  ASSERT_TRUE(drive_copy(backing_file("nvme0"), &copy));

  // The switch of drivers starts with a command through the shell: held there.
  const int hold = sim_json({"live", "faults", "hold", "fn=CreateProcessA"})["id"];
  Ctl deleted;
  std::thread client([&] { deleted = ctl({"delete", "pd", "0"}); });
  EXPECT_TRUE(eventually([&] { return sim_json({"live", "faults", "status"})[0]["waiting"] == 1; }));
  EXPECT_FALSE(drive_copy(backing_file("nvme0"), &copy));
  EXPECT_EQ(sim_json({"live", "faults", "status"})[0]["id"], hold);
  kill_server();
  client.join();

  start_server();
  json pds = ctl_json({"list", "pd"});
  ASSERT_EQ(pds.size(), 1u) << pds.dump(2);
  EXPECT_EQ(pds[0].at("PdId"), 1);
  EXPECT_EQ(pds[0].at("State"), "UNCONFIGURED_GOOD");
  EXPECT_EQ(saved_config().pd_map_v3_size(), 1);
  // The drive is free again: a PD can be made of it.
  ctl_expect({"create", "pd", nvme_paths()[0]});
  EXPECT_EQ(pd_state(0), "UNCONFIGURED_GOOD");
}

}  // namespace
}  // namespace e2e

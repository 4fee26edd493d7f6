// Slot indicators of drives being located or failed, and the configuration restored from the
// drives while the server is stopped.
#include <sstream>

#include <google/protobuf/util/message_differencer.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

class LedTest : public E2eTest {
 protected:
  // The slot's indicators from the running machine: {attention, power}.
  std::pair<std::string, std::string> slot(int number) {
    for (auto& s : sim_json({"live", "pci_space", "leds"}))
      if (s.at("slot") == number) return {s.at("attention"), s.at("power")};
    ADD_FAILURE() << "no slot " << number;
    return {};
  }
  // The slot's row of `jolvo-sim show` as words: BDF, slot, attention, power, NPEM.
  std::vector<std::string> shown_row(int number) {
    std::istringstream out(sim({"show"}));
    std::string line;
    bool in_section = false;
    while (std::getline(out, line)) {
      if (holds(line, "Slot indicators")) in_section = true;
      if (!in_section) continue;
      std::istringstream row(line);
      std::vector<std::string> words;
      for (std::string w; row >> w;) words.push_back(w);
      if (words.size() == 5 && words[1] == std::to_string(number)) return words;
    }
    return {};
  }
};

TEST_F(LedTest, LocateOfADriveAndOfAGroupAndAFailedDrive) {
  expect_error_line("state has transitioned from online to failed.");
  expect_error_line("state has transitioned from optimal to degraded.");
  start_server();
  create_pds(5);
  ctl_expect({"create", "dg", "RAID1", "0", "1"});
  ctl_expect({"create", "vd", "0", "1G"});  // the GPU kernels run from the first VD on
  const std::pair<std::string, std::string> dark = {"off", "off"};
  for (int s = 1; s <= 5; ++s) EXPECT_EQ(slot(s), dark) << s;

  // PD3 sits in slot 4, DG0's members in slots 1 and 2.
  ctl_expect({"edit", "pd", "3", "locating", "start"});
  EXPECT_TRUE(eventually([&] { return slot(4) != dark; }));
  EXPECT_EQ(describe_pd(3).at("Attributes").at("locating"), "true");
  json locating = ctl_json({"list", "pd", "--locating"});
  ASSERT_EQ(locating.size(), 1u) << locating.dump(2);
  EXPECT_EQ(locating[0].at("PdId"), 3);
  std::vector<std::string> row = shown_row(4);
  ASSERT_EQ(row.size(), 5u);
  EXPECT_EQ(row[0], "0000:5d:05.0");
  EXPECT_NE(row[2] + row[3], "offoff");

  ctl_expect({"edit", "dg", "0", "locating", "start"});
  EXPECT_TRUE(eventually([&] { return slot(1) != dark && slot(2) != dark; }));
  EXPECT_EQ(slot(1), slot(4));  // one locate pattern for all
  EXPECT_EQ(slot(3), dark);
  ctl_expect({"edit", "dg", "0", "locating", "stop"});
  ctl_expect({"edit", "pd", "3", "locating", "stop"});
  EXPECT_TRUE(eventually([&] { return slot(1) == dark && slot(2) == dark && slot(4) == dark; }));
  EXPECT_EQ(ctl_json({"list", "pd", "--locating"}), json::array());

  // A failed member shows the failure pattern, which no other slot shows.
  gpu_fail_pd(1);
  ASSERT_TRUE(eventually([&] { return slot(2) != dark; })) << describe_pd(1).dump(2);
  auto failed = slot(2);
  EXPECT_NE(failed, slot(4));
  EXPECT_EQ(slot(1), dark);
  row = shown_row(2);
  ASSERT_EQ(row.size(), 5u);
  EXPECT_EQ(row[2], failed.first);
  EXPECT_EQ(row[3], failed.second);
}

using RestoreTest = E2eTest;

TEST_F(RestoreTest, LostConfigurationComesBackFromTheNewestDriveCopy) {
  start_server();
  create_pds(4);
  ctl_expect({"create", "dg", "RAID5", "0", "1", "2"});
  ctl_expect({"create", "vd", "0", "1G"});
  json dgs = ctl_json({"list", "dg"});
  json vds = ctl_json({"list", "vd"});

  // The restore reads the drives itself, so it refuses while a server owns them.
  Ctl busy = ctl({"restore", "config", "--auto"});
  EXPECT_NE(busy.code, 0) << busy.out << busy.err;
  stop_server();
  jvapi::JolvoConfig saved = saved_config();

  fs::remove(config_file());
  Ctl restored = ctl_expect({"restore", "config", "--auto"});
  EXPECT_TRUE(holds(restored.err, "Restore config jolvo.conf successfully.")) << restored.err;
  EXPECT_TRUE(holds(restored.out, "Epoch " + std::to_string(saved.config_epoch()))) << restored.out;
  EXPECT_TRUE(holds(restored.out, "Automatically selected")) << restored.out;
  ASSERT_TRUE(fs::exists(config_file()));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(saved_config(), saved));

  start_server();
  EXPECT_EQ(ctl_json({"list", "dg"}), dgs);
  EXPECT_EQ(ctl_json({"list", "vd"}), vds);
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 4u);
}

}  // namespace
}  // namespace e2e

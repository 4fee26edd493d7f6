// What a restart of the server keeps: the whole configuration, in the file and on the drives.
#include <google/protobuf/util/message_differencer.h>

#include <fstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using RestartTest = E2eTest;

TEST_F(RestartTest, EverySettingComesBackAndEveryDriveCopyIsCurrent) {
  start_server();
  create_pds();
  ctl_expect({"create", "dg", "RAID5", "0", "1", "2"});
  ctl_expect({"create", "vd", "0", "1G"});
  ctl_expect({"create", "vd", "0"});
  ctl_expect({"create", "dg", "RAID1", "3", "4"});
  ctl_expect({"create", "vd", "1", "500M"});
  ctl_expect({"edit", "pd", "5", "hotspare", "0"});
  ctl_expect({"edit", "pd", "6", "hotspare", "global"});
  ctl_expect({"edit", "dg", "1", "rebuild_speed", "low"});
  ctl_expect({"set", "cc", "schedule_mode", "weekly", "2031/03/04", "5"});
  ctl_expect({"set", "cc", "policy", "auto_fix"});
  ctl_expect({"set", "cc", "excluded_dgs", "1"});

  auto snapshot = [&] {
    return json{{"pd", ctl_json({"list", "pd"})},
                {"dg", ctl_json({"list", "dg"})},
                {"vd", ctl_json({"list", "vd"})},
                {"dg0", describe_dg(0)},
                {"dg1", describe_dg(1)},
                {"pd5", describe_pd(5).at("Attributes")},
                {"pd6", describe_pd(6).at("Attributes")},
                {"cc", ctl_json({"describe", "cc"})}};
  };
  json before = snapshot();
  EXPECT_EQ(before["dg1"].at("Attrs").at("rebuild_speed"), "low");
  EXPECT_EQ(before["cc"].at("ScheduleMode"), "weekly") << before["cc"].dump(2);
  EXPECT_EQ(before["cc"].at("Policy"), "auto_fix");
  EXPECT_EQ(before["cc"].at("ExcludedDgs"), json::array({1}));
  EXPECT_NE(before["pd5"].at("hotspare"), "") << before["pd5"].dump();
  EXPECT_NE(before["pd6"].at("hotspare"), "") << before["pd6"].dump();

  stop_server();
  // The copy on every drive that carries one is the configuration the file holds.
  jvapi::JolvoConfig saved = saved_config();
  EXPECT_EQ(saved.dg_map_size(), 2);
  EXPECT_EQ(saved.pd_map_v3_size(), 8);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    jvapi::JolvoConfig copy;
    ASSERT_TRUE(drive_copy(backing_file("nvme" + std::to_string(i)), &copy));
    EXPECT_EQ(copy.config_epoch(), saved.config_epoch());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(copy, saved));
  }

  start_server();
  json after = snapshot();
  for (auto& [what, value] : before.items()) EXPECT_EQ(after[what], value) << what;
  // The virtual drives are disks of the machine again.
  EXPECT_EQ(sim_json({"live", "kernel_driver", "status"}).at("vds").size(), 3u);
}

// A start at the last epoch a save may write: its own save refuses the next one, which the load
// would refuse, so the file it leaves starts the server again.
TEST_F(RestartTest, AStartAtTheLastEpochLeavesAFileTheNextStartTakes) {
  start_server();
  create_pds(2);
  stop_server();
  jvapi::JolvoConfig c = saved_config();
  c.set_config_epoch(UINT64_MAX - 1);
  std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << c.SerializeAsString();
  expect_error_line("Failed to save config: config_epoch 18446744073709551614 cannot grow");
  expect_error_line("Configuration not saved (-22)");
  expect_error_line("The configuration could not be saved (error -22)");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    start_server();
    EXPECT_EQ(ctl_json({"list", "pd"}).size(), 2u);
    stop_server();
    EXPECT_EQ(saved_config().config_epoch(), UINT64_MAX - 1);
  }
}

// Fields a hand-edited file sets outside their range are named at the start and set to values
// that are shown and used as such: the DG's speed, the CC mode and base, a free PD's limit.
TEST_F(RestartTest, FieldsOutsideTheirRangeAreNamedAtTheStartAndShownSensibly) {
  start_server();
  create_pds(4);
  ctl_expect({"create", "dg", "RAID1", "0", "1"});
  stop_server();
  jvapi::JolvoConfig c = saved_config();
  (*c.mutable_dg_map())[0].set_rebuild_speed(static_cast<jvapi::RebuildSpeed>(7));
  c.mutable_cc_conf()->set_schedule_mode(static_cast<jvapi::CCScheduleMode>(99));
  c.mutable_cc_conf()->set_base_epoch(UINT64_MAX);
  (*c.mutable_pd_map_v3())[2].set_restricted_nr_sects(UINT64_MAX);
  std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << c.SerializeAsString();
  start_server();
  const std::string log = server_log();
  for (const char* line : {"DG0 record has rebuild_speed 7, which is no value of its type; set to RBS_HIGH",
                           "CC record has schedule_mode 99, which is no value of its type; set to CCS_OFF",
                           "CC record has base_epoch 18446744073709551615, past 9223372036854775807; set to 0",
                           "PD2 record has restricted_nr_sects 18446744073709551615"})
    EXPECT_TRUE(holds(log, line)) << line;
  Ctl dg = ctl_expect({"describe", "dg", "0"});
  EXPECT_FALSE(holds(dg.out, "(null)")) << dg.out;
  json cc = ctl_json({"describe", "cc"});
  EXPECT_EQ(cc.at("ScheduleMode"), "off") << cc.dump();
  EXPECT_EQ(cc.at("ScheduleBaseTime"), 0) << cc.dump();
  ctl_expect({"create", "dg", "RAID0", "2", "3"});
  stop_server();
  const jvapi::JolvoConfig saved = saved_config();
  EXPECT_EQ(saved.dg_map().at(0).rebuild_speed(), jvapi::RBS_HIGH);
  EXPECT_EQ(saved.cc_conf().schedule_mode(), jvapi::CCS_OFF);
  EXPECT_EQ(saved.pd_map_v3().at(2).restricted_nr_sects(), 0u);
}

}  // namespace
}  // namespace e2e

/*
 * Runs `describe` commands in process against a scripted server and checks exit codes, the text on
 * both streams, and the requests that arrived. A test sets the reply for a method first and then
 * calls run; that reply goes on answering until another is set. Drive groups and drives on the md
 * side are looked up on the client, so the md test writes a config below the machine's folder and
 * sets no reply. The converters for SMART logs and LED configs are also called directly, where a
 * value or a YAML tag is easier to check without the command around it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <yaml-cpp/yaml.h>

#include "jolvoapi_private.pb.h"
#include "jolvoctl/internal/subcmd/describe/describe.h"
#include "jolvoctl/testing/cli.h"

namespace jolvoctl {
namespace {

using testing::CliTest;
using testing::Public;

class Describe : public CliTest {};

// An md drive group from the client's md file: its members in PD ID order, as the server's are.
TEST_F(Describe, MdDriveGroupMembersInOrder) {
  ::jvapi::MDConfig md;
  // The map key and the id field both carry 4. No server reply is set in this test, so the answer
  // has to come from the file written below.
  auto& g = (*md.mutable_dg_map())[4];
  g.set_id(4);
  g.set_mode("raid5");
  g.set_capacity(3000000);
  // The IDs go in unsorted on purpose. A protobuf map promises no iteration order either, so [32
  // 33 34 35] holds only if the command sorts the members itself.
  for (int id : {34, 32, 35, 33}) (*g.mutable_pds())[id] = "nqn.md" + std::to_string(id);
  // An ofstream does not create missing directories; without this step the open would fail
  // silently and DG4 would not be found.
  std::filesystem::create_directories(machine_.folder() + "/linux-root/etc/jolvo");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // run reads the file.
  std::ofstream(machine_.folder() + "/linux-root/etc/jolvo/jolvo_md.conf", std::ios::binary) << md.SerializeAsString();
  auto r = run({"describe", "dg", "4"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("PD IDs:             [32 33 34 35]\n"), std::string::npos) << r.out;
  auto j = run({"describe", "dg", "4", "--format", "json"});
  EXPECT_EQ(nlohmann::ordered_json::parse(j.out)["Result"]["PdIds"], nlohmann::ordered_json({32, 33, 34, 35})) << j.out;
}

TEST_F(Describe, DriveGroupLinesAndRanges) {
  ::jvapi::DriveGroupDescribeReply reply;
  auto* g = reply.mutable_drive_group();
  g->set_dg_id(1);
  g->set_mode(::jvapi::DGM_RAID5);
  g->set_is_rescue_mode_enabled(true);
  // Blocks are 4096 bytes: 488281250 x 4096 = 2000000000000 B, which prints as 2.0 TB in units of
  // 1000.
  g->set_block_num(488281250);  // 2.0 TB
  g->set_free_block_num(0);
  g->set_state(::jvapi::DGS_RECOVERY);
  for (int id : {0, 1, 2}) g->add_pd_ids(id);
  g->set_vd_num(2);
  (*g->mutable_attrs())["rebuild_speed"] = "high";
  server_.reply(Public("DriveGroupDescribe"), reply);
  auto r = run({"describe", "dg", "1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Describe drive group successfully.\n");
  EXPECT_EQ(r.out,
            "DG ID:              1\n"
            "Mode:               RAID5 (Rescue)\n"
            "Capacity:           2.0 TB (2000000000000 B)\n"
            "Free Space:         0 B\n"
            "Used Space:         0 B\n"
            "State:              RECOVERY\n"
            "PD IDs:             [0 1 2]\n"
            "Number of VDs:      2\n"
            "Attributes:         \n"
            "                    rebuild_speed = high\n");
  EXPECT_EQ(server_.requests_of<::jvapi::DriveGroupDescribeRequest>(Public("DriveGroupDescribe")).back().dg_id(), 1);

  // The three commands that follow stop before any describe call, so each adds one request to this
  // count.
  size_t before = server_.requests().size();
  // 8 is refused as a malformed ID with code 3, while 7 below passes the range check and fails as
  // a missing md group with code 2.
  auto out_of_range = run({"describe", "dg", "8"});
  EXPECT_EQ(out_of_range.code, 3);
  EXPECT_EQ(out_of_range.err.rfind("Describe drive group failed: Specified DG ID incorrect format: ", 0), 0u);
  // This test writes no md file, so DG7 cannot be found. The error goes to the error stream even
  // with JSON output, and the output stream stays empty.
  auto md = run({"describe", "dg", "7", "--format", "json"});
  EXPECT_EQ(md.code, 2);
  EXPECT_EQ(md.err, "Describe drive group DG7 failed: DG7 does not exist\n");
  EXPECT_EQ(md.out, "");
  EXPECT_EQ(run({"describe", "dg"}).code, 3);
  EXPECT_EQ(server_.requests().size(), before + 3);  // Pings only

  // A status from the server passes straight through: its code 5 becomes the exit code and its
  // message follows the command's prefix.
  server_.fail(Public("DriveGroupDescribe"), grpc::Status(static_cast<grpc::StatusCode>(5), "DG3 not found"));
  auto missing = run({"describe", "dg", "3"});
  EXPECT_EQ(missing.code, 5);
  EXPECT_EQ(missing.err, "Describe drive group failed: DG3 not found\n");
}

TEST_F(Describe, PhysicalDriveSmartAndIdWrap) {
  ::jvapi::PhysicalDriveDescribeReply reply;
  auto* p = reply.mutable_physical_drive_detail();
  p->set_pd_id(-1);
  p->set_dg_id(0);
  p->set_slot_id(3);
  p->set_guid("nqn.x");
  // Drive sectors count 512 bytes here, unlike the 4096-byte blocks of groups and virtual drives:
  // 2 x 512 = 1024 B, rounded to 1.0 kB.
  p->set_sector_num(2);
  p->set_numa_node(-1);
  p->set_hotspare("global");
  p->mutable_smart_log()->set_temperature(35);
  // SMART counters come as two 64-bit halves. High 1 with low 0 is 2^64 = 18446744073709551616,
  // the value looked for below; its 20 digits are followed by 10 blanks to fill 30 characters.
  p->mutable_smart_log()->set_data_units_read_high(1);
  server_.reply(Public("PhysicalDriveDescribe"), reply);
  // 4294967295 is 2^32 - 1, the largest ID accepted. The request field is signed, so it arrives as
  // -1. One more, 4294967296, no longer fits 32 bits and is refused with code 3 further down.
  auto r = run({"describe", "pd", "4294967295"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(server_.requests_of<::jvapi::PhysicalDriveDescribeRequest>(Public("PhysicalDriveDescribe")).back().pd_id(), -1);
  EXPECT_NE(r.out.find("Capacity:           1.0 kB\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Numa Node:          N/A\n"), std::string::npos);
  EXPECT_NE(r.out.find("                    hotspare = global\n"), std::string::npos);
  EXPECT_NE(r.out.find("                    locating = false\n"), std::string::npos);
  EXPECT_NE(r.out.find("SMART Log:          \n"), std::string::npos);
  // Values are padded to 30 characters; the degree sign is two bytes and one character.
  EXPECT_NE(r.out.find("\n                    Composite Temperature                    : 35°C (308 Kelvin)             \n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" : 18446744073709551616          \n"), std::string::npos) << r.out;
  EXPECT_EQ(run({"describe", "pd", "4294967296"}).code, 3);
  // The reply set above would still answer a server call, so code 2 shows that PD32 was looked up
  // on the client.
  auto md = run({"describe", "pd", "32"});
  EXPECT_EQ(md.code, 2);
  EXPECT_EQ(md.err, "Describe physical drive PD32 failed: PD32 does not exist\n");

  // An empty log still yields 22 rows. The row set does not depend on the values, which lets the
  // checks below address rows by the fixed indexes 1 and 11.
  auto rows = describe::ParseSMARTLog(::jvapi::NVMeSMARTLog());
  ASSERT_EQ(rows.size(), 22u);
  EXPECT_EQ(rows.back().Key, "Thermal Management T2 Total Time");
  ::jvapi::NVMeSMARTLog hot;
  hot.set_temperature(4294967295u);  // a drive reporting 0 K wraps on the server
  // 4294967295 + 273 = 4294967568 is more than 32 bits hold; a 32-bit sum would wrap to 272.
  EXPECT_EQ(describe::ParseSMARTLog(hot)[1].Value, "4294967295°C (4294967568 Kelvin)");
  ::jvapi::NVMeSMARTLog max;
  // Both halves full make 2^128 - 1, the largest counter value, so the decimal conversion must
  // carry across the 64-bit border.
  max.set_power_cycles_low(UINT64_MAX);
  max.set_power_cycles_high(UINT64_MAX);
  EXPECT_EQ(describe::ParseSMARTLog(max)[11].Value, "340282366920938463463374607431768211455");
}

TEST_F(Describe, VirtualDriveExportedAndJson) {
  ::jvapi::VirtualDriveDescribeReply reply;
  auto* v = reply.mutable_virtual_drive();
  v->set_dg_id(0);
  v->set_vd_id(1);
  // One block is 4096 B, shown rounded as 4.1 kB next to the exact count.
  v->set_block_num(1);
  v->set_state(::jvapi::DGS_OPTIMAL);
  server_.reply(Public("VirtualDriveDescribe"), reply);
  auto r = run({"describe", "vd", "0", "1"});
  EXPECT_NE(r.out.find("Size:               4.1 kB (4096 B)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DevicePath:         \n"), std::string::npos);
  EXPECT_NE(r.out.find("Exported:           []\n"), std::string::npos);
  // With no target the heading ends in []. Once there is one, the heading stands alone and a table
  // with its own column titles follows.
  auto* t = v->add_exported_targets();
  t->set_port_id(4420);
  t->set_trans_type("tcp");
  t->mutable_iface_ip()->set_ip("10.0.0.1");
  server_.reply(Public("VirtualDriveDescribe"), reply);
  auto e = run({"describe", "vd", "0", "1"});
  EXPECT_NE(e.out.find("Exported:           \n"), std::string::npos);
  EXPECT_NE(e.out.find("TRANSPORT TYPE"), std::string::npos);
  EXPECT_NE(e.out.find("10.0.0.1"), std::string::npos);
  auto j = run({"describe", "vd", "0", "1", "--format", "json"});
  // ordered_json keeps the keys as the document has them. The plain json type sorts them by name,
  // and the order check below would then prove nothing.
  auto doc = nlohmann::ordered_json::parse(j.out)["Result"];
  std::vector<std::string> keys;
  for (auto& [k, x] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"VdId", "DgId", "Model", "NQN", "DevicePath", "Size", "State",
                                            "Description", "Exported"}));
  EXPECT_EQ(doc["Exported"][0]["Address"], "10.0.0.1");
  // A virtual drive of a missing md group fails with code 5, not with the 2 that describing such a
  // group itself gives.
  auto md = run({"describe", "vd", "5", "0"});
  EXPECT_EQ(md.code, 5);
  EXPECT_EQ(md.err.rfind("Describe virtual drive failed: DG5 does not exist", 0), 0u);
}

TEST_F(Describe, ConfigLedSedAndCc) {
  ::jvapi::ConfigDescribeReply led;
  auto* c = led.mutable_led_conf();
  c->set_vendor("v");
  c->set_use_conf_addr(true);
  c->add_led_bdf(0x10);
  c->add_led_bdf(0x20);
  c->add_led_domain(1);  // the second domain is missing
  (*c->mutable_pwr_state())[1] = 0xab;
  (*c->mutable_special_pattern())[6].add_pattern_steps()->set_stat(::jvapi::LS_BLINK);
  (*c->mutable_special_pattern())[0].add_pattern_steps()->set_ms(500);
  server_.reply(Public("ConfigDescribe"), led);
  EXPECT_EQ(run({"describe", "config", "led", "extra"}).code, 3);  // no word is dropped
  auto r = run({"describe", "config", "led"});
  EXPECT_EQ(r.code, 0);
  // The LED config is written to the error stream, behind the success line; the output stream
  // stays empty.
  EXPECT_EQ(r.out, "");
  // A fatal check, because the next step cuts the text at its first line end and parses the rest
  // as YAML.
  ASSERT_EQ(r.err.rfind("Describe config successfully.\n", 0), 0u);
  YAML::Node y = YAML::Load(r.err.substr(r.err.find('\n') + 1));
  EXPECT_EQ(y["vendor"].as<std::string>(), "v");
  // Addresses and domains are parallel lists joined by index: four hex digits of domain, then six
  // of address. Domain 1 with 0x10 gives 0x0001000010; the second address has no domain, which
  // counts as 0.
  EXPECT_EQ(y["led_bdf"][0].as<std::string>(), "0x0001000010");
  EXPECT_EQ(y["led_bdf"][1].as<std::string>(), "0x0000000020");
  EXPECT_EQ(y["led_state"]["pwr"]["on"].as<std::string>(), "0xab");
  // States and patterns the reply leaves out are still written: 0x00 for a state byte, an empty
  // text for a pattern.
  EXPECT_EQ(y["led_state"]["pwr"]["off"].as<std::string>(), "0x00");
  EXPECT_EQ(y["led_pattern"]["normal"]["pwr"].as<std::string>(), "");
  EXPECT_EQ(y["special_pattern"]["missing"][0]["stat"].as<std::string>(), "blink");
  EXPECT_EQ(y["special_pattern"]["normal"][0]["ms"].as<int>(), 500);
  EXPECT_EQ(server_.requests_of<::jvapi::ConfigDescribeRequest>(Public("ConfigDescribe")).back().type(), ::jvapi::CT_LED);

  // A reply without its SED part counts as zero keys: a plain sentence in text, an empty object in
  // JSON.
  server_.reply(Public("ConfigDescribe"), ::jvapi::ConfigDescribeReply());
  auto sed = run({"describe", "config", "sed"});
  EXPECT_EQ(sed.out, "Totally 0 SED keys.\n");
  EXPECT_NE(run({"describe", "config", "sed", "--format", "json"}).out.find("\"Result\": {}"), std::string::npos);
  ::jvapi::ConfigDescribeReply keys;
  keys.mutable_sed_reply()->add_guids("nqn.a");
  server_.reply(Public("ConfigDescribe"), keys);
  EXPECT_EQ(run({"describe", "config", "sed"}).out, "Totally 1 SED keys.\nDevice GUIDs:\n    nqn.a\n");
  // Config names are matched with their case, so LED is not led.
  auto unknown = run({"describe", "config", "LED"});
  EXPECT_EQ(unknown.code, 5);
  EXPECT_EQ(unknown.err, "Describe config failed: Unknown config: LED\n");

  // The schedule base prints in local time, so the zone is pinned to make the expected text the
  // same on every machine. tzset has to follow setenv for the C library to take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  ::jvapi::CCDescribeReply cc;
  cc.set_schedule_mode(::jvapi::CCS_DAILY);
  cc.set_schedule_base_epoch(1651719600);
  cc.set_cc_policy(::jvapi::CCP_NONE);
  cc.add_excluded_dgs(1);
  server_.reply(Public("CCDescribe"), cc);
  EXPECT_EQ(run({"describe", "cc", "extra"}).code, 3);
  EXPECT_EQ(run({"describe", "cc"}).out,
            "Schedule Mode:      daily\n"
            "Schedule Base:      2022-05-05 03:00:00 +0000 UTC\n"
            "Excluded DGs:       [1]\n"
            "Policy:             \n"
            "Next Schedule:      \n");
  auto& task = (*cc.mutable_cur_tasks())[0];
  task.set_running(true);
  // Numbers the groups by position: add_sub_tasks runs first, so the size is already 1 for the
  // first one and its ID is 0.
  auto sub = [&](int64_t start, int64_t end, uint64_t cur, uint64_t endpos, bool aborted) {
    auto* s = task.add_sub_tasks();
    s->set_dg_id(static_cast<uint32_t>(task.sub_tasks_size() - 1));
    s->set_started_epoch(start);
    s->set_end_epoch(end);
    s->set_cur_pos(cur);
    s->set_end_pos(endpos);
    s->set_aborted(aborted);
  };
  sub(0, 0, 0, 0, false);
  // Position 1 of 3 prints as 33.33%.
  sub(1651719600, 0, 1, 3, false);
  // An end position of 0 must give 0.00%, not the result of a division by zero.
  sub(1651719600, 0, 5, 0, false);  // started before its end position is known
  sub(1651719600, 1651719700, 3, 3, false);
  // The aborted flag decides even though both times are 0, which alone would read as Pending, as
  // for DG0.
  sub(0, 0, 0, 0, true);
  server_.reply(Public("CCDescribe"), cc);
  auto running = run({"describe", "cc"});
  EXPECT_NE(running.out.find("Current Task:       5 DG(s)\n"
                             "                    -DG0: Pending\n"
                             "                    \tStart Time: \n"
                             "                    \tEnd Time: \n"
                             "                    -DG1: Checking (progress: 33.33%)\n"),
            std::string::npos)
      << running.out;
  EXPECT_NE(running.out.find("-DG2: Checking (progress: 0.00%)"), std::string::npos);
  EXPECT_NE(running.out.find("-DG3: Completed"), std::string::npos);
  EXPECT_NE(running.out.find("-DG4: Aborted"), std::string::npos);
}

// Texts that a YAML 1.1 reader would take for booleans (the LED states "on" and "off" among them,
// as keys and as values) are written quoted, so every reader keeps them texts.
TEST(LedYaml, BooleanWordsStayTexts) {
  ::jvapi::LedConfig c;
  c.set_vendor("yes");
  c.set_product("No");
  c.set_enabled_cmd("v1");
  c.set_use_conf_addr(true);
  c.set_use_conf_pattern(true);
  auto& normal = (*c.mutable_pattern())[0];
  normal.set_pwr(::jvapi::LS_ON);
  normal.set_attn(::jvapi::LS_OFF);
  auto* step = (*c.mutable_special_pattern())[4].add_pattern_steps();
  step->set_stat(::jvapi::LS_ON);
  std::string text = describe::LedConfYaml(describe::ConvertLedConf(c));
  YAML::Node y = YAML::Load(text);
  EXPECT_EQ(y["vendor"].as<std::string>(), "yes");
  EXPECT_EQ(y["led_pattern"]["normal"]["pwr"].as<std::string>(), "on");
  EXPECT_EQ(y["led_pattern"]["normal"]["attn"].as<std::string>(), "off");
  EXPECT_EQ(y["special_pattern"]["hotspare"][0]["stat"].as<std::string>(), "on");
  // auto_import was not set above, yet it is still written.
  EXPECT_TRUE(y["auto_import"].IsScalar());

  static const std::set<std::string> words = {"y",   "Y",    "yes",  "Yes",  "YES",   "n",     "N",     "no",
                                              "No",  "NO",   "true", "True", "TRUE",  "false", "False", "FALSE",
                                              "on",  "On",   "ON",   "off",  "Off",   "OFF"};
  // Real booleans, whose values are meant to be plain; the walk skips those values but still
  // checks their keys.
  static const std::set<std::string> switches = {"auto_import", "init_all_led", "use_conf_addr", "use_conf_pattern"};
  int checked = 0;
  // A std::function rather than auto, since the lambda has to call itself by name.
  std::function<void(const YAML::Node&)> walk = [&](const YAML::Node& n) {
    if (n.IsScalar() && words.count(n.Scalar())) {
      ++checked;
      // yaml-cpp tags a quoted scalar "!" and a plain one "?", which tells the two apart after
      // parsing.
      EXPECT_EQ(n.Tag(), "!") << n.Scalar() << " is plain in:\n" << text;  // "!": quoted
    }
    if (n.IsSequence())
      for (auto& e : n) walk(e);
    if (n.IsMap())
      for (auto& kv : n) {
        walk(kv.first);
        if (!switches.count(kv.first.Scalar())) walk(kv.second);
      }
  };
  walk(y);
  // Guards against an empty pass: had the walk met none of the words, no expectation in it would
  // have run.
  EXPECT_GE(checked, 10);  // vendor, product, the pattern and state keys and values
  // The switches themselves stay booleans.
  EXPECT_EQ(y["use_conf_pattern"].Tag(), "?");
  EXPECT_TRUE(y["use_conf_pattern"].as<bool>());
}

}  // namespace
}  // namespace jolvoctl

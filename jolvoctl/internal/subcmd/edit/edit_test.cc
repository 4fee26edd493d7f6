#include "jolvoctl/internal/subcmd/edit/edit.h"

#include "jolvoapi_private.pb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "jolvoctl/testing/cli.h"
#include "jolvoctl/testing/run.h"

namespace jolvoctl {
namespace {

using testing::CliTest;
using testing::Public;
using testing::Private;
class Commands : public CliTest {};

void existing_dgs(testing::ScriptedServer& s, std::vector<uint32_t> ids) {
  ::jvapi::DriveGroupListIDReply r;
  for (auto id : ids) r.add_dg_ids(id);
  s.reply(Public("DriveGroupListID"), r);
}

TEST_F(Commands, EditPhysicalDriveRequestsAndPartialFailure) {
  existing_dgs(server_, {0, 1, 2});
  server_.on(Public("PhysicalDriveEdit"), [](const std::string& bytes, std::string* out) {
    ::jvapi::PhysicalDriveEditRequest req;
    req.ParseFromString(bytes);
    out->clear();
    if (req.pd_id() == 1) return grpc::Status(static_cast<grpc::StatusCode>(9), "PD1 is busy");
    return grpc::Status::OK;
  });
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string val;
  } cases[] = {
      {{"edit", "pd", "0", "hotspare", "0-1", "2"}, 0, "0,1,2"},
      {{"edit", "pd", "0", "hotspare", "1,1"}, 0, "1"},
      {{"edit", "pd", "0", "hotspare", "global"}, 0, "global"},
      {{"edit", "pd", "0", "marker", "offline"}, 0, "offline"},
      {{"edit", "pd", "0", "hotspare", "4"}, 3, ""},
      {{"edit", "pd", "0", "hotspare", "3"}, 3, ""},
      {{"edit", "pd", "32", "marker", "offline"}, 3, ""},
      {{"edit", "pd", "0", "marker"}, 3, ""},
  };
  for (auto& c : cases) {
    size_t before = server_.requests_of<::jvapi::PhysicalDriveEditRequest>(Public("PhysicalDriveEdit")).size();
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[4] << r.err;
    auto reqs = server_.requests_of<::jvapi::PhysicalDriveEditRequest>(Public("PhysicalDriveEdit"));
    ASSERT_EQ(reqs.size() - before, c.code ? 0u : 1u) << c.args[4];
    if (!c.code) {
      EXPECT_EQ(reqs.back().val(), c.val);
      EXPECT_EQ(reqs.back().attr(), c.args[3]);
    }
  }
  auto r = run({"edit", "pd", "0-2", "marker", "offline"});
  EXPECT_EQ(r.code, 1001);
  EXPECT_EQ(r.err,
            "Edit physical drive failed: Failed to edit some PDs.\n"
            "Edit physical drive PD0 successfully.\n"
            "Edit physical drive PD2 successfully.\n"
            "Edit physical drive PD1 failed: PD1 is busy\n");
  auto j = run({"edit", "pd", "1", "marker", "offline", "--format", "json"});
  EXPECT_NE(j.out.find("\"SuccessfulPdIds\": null"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"ErrorCode\": 9,\n"), std::string::npos);

  server_.reply(Public("DriveGroupEdit"), ::jvapi::DriveGroupEditReply());
  auto dg = run({"edit", "dg", "0", "rebuild_speed", "fast"});
  EXPECT_EQ(dg.code, 3);
  EXPECT_EQ(dg.err.rfind("Edit drive group failed: Invalid rebuild_speed value: fast (Expects: [low normal high])", 0), 0u)
      << dg.err;
  EXPECT_EQ(run({"edit", "dg", "0", "rebuild_speed", "high", "extra"}).err.rfind(
                "Edit drive group failed: Requires exactly 3 argument(s)", 0),
            0u);
  EXPECT_EQ(run({"edit", "dg", "0", "rebuild_speed", "high"}).err, "Edit drive group successfully.\n");
  auto sent = server_.requests_of<::jvapi::DriveGroupEditRequest>(Public("DriveGroupEdit"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].attr(), "rebuild_speed");
  EXPECT_EQ(sent[0].val(), "high");
}

TEST(SedKeyFile, Table) {
  std::string path = ::testing::TempDir() + "/keys.txt";
  struct Case {
    std::string text;
    std::string error;
    std::map<std::string, std::string> keys;
  } cases[] = {
      {"\n nqn.x , k1 \r\n\n", "", {{"nqn.x", "k1"}}},
      {"nqn.a,1\nnqn.a,2\nt10.b,\n", "", {{"nqn.a", "2"}, {"t10.b", ""}}},
      {"nqn.a,1\nnqn.b,se,cret\n", "Invalid format in file " + path + ", line 2", {}},
      {"abc,1\n", "Invalid GUID: abc", {}},
  };
  for (auto& c : cases) {
    std::ofstream(path) << c.text;
    ::jvapi::SedConfig conf;
    Error e = edit::ReadSedKey(path, &conf);
    EXPECT_EQ(e.message(), c.error);
    std::map<std::string, std::string> got;
    for (auto& [g, k] : conf.key_map()) got[g] = k.range_key().at(0);
    if (c.error.empty()) {
      EXPECT_EQ(got, c.keys);
    }
  }
}

TEST_F(Commands, EditConfigSed) {
  server_.reply(Public("ConfigEdit"), ::jvapi::ConfigEditReply());
  prompter_->answers.push_back(std::string("s3cret-key"));
  auto r = run({"edit", "config", "sed", "nqn.2014-08.org:dev1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Enter Key: ");
  EXPECT_EQ(r.err, "Edit config successfully.\n");
  auto req = server_.requests_of<::jvapi::ConfigEditRequest>(Public("ConfigEdit")).back();
  EXPECT_EQ(req.type(), ::jvapi::CT_SED);
  EXPECT_EQ(req.sed_conf().key_map().at("nqn.2014-08.org:dev1").range_key().at(0), "s3cret-key");

  size_t before = server_.requests().size();
  EXPECT_EQ(run({"edit", "config", "led", "led.yaml"}).err.rfind("Edit config failed: Unknown config:  led\n", 0), 0u);
  auto bad = run({"edit", "config", "sed", "abc"});
  EXPECT_EQ(bad.code, 9);
  EXPECT_EQ(bad.err, "Edit config failed: Invalid GUID: abc\n");
  auto file = run({"edit", "config", "sed", "file", "/nonexistent/keys"});
  EXPECT_EQ(file.code, 3);
  EXPECT_NE(file.err.find(": /nonexistent/keys\n"), std::string::npos) << file.err;
  EXPECT_EQ(server_.requests().size(), before + 3);
}

// The real program: a key typed at the terminal is not echoed and reaches neither output nor log.
TEST_F(Commands, SedKeyNeverShown) {
  server_.reply(Public("ConfigEdit"), ::jvapi::ConfigEditReply());
  std::string port = std::to_string(server_.port());
  testing::Environment env{{"JOLVO_MACHINE", machine_.folder()}};
  testing::TerminalSession session({testing::JolvoctlBin(), "edit", "config", "sed", "nqn.2014-08.org:d", "--daemon-port", port},
                                   env);
  ASSERT_TRUE(session.expect("Enter Key: ")) << session.seen();
  session.send("Zq9-key-typed\r");
  testing::ProgramRun tty;
  tty.exit_code = session.wait();
  tty.out = session.seen();
  EXPECT_EQ(tty.exit_code, 0) << tty.out;
  EXPECT_NE(tty.out.find("Enter Key: "), std::string::npos);
  EXPECT_NE(tty.out.find("Edit config successfully."), std::string::npos);
  auto sent = server_.requests_of<::jvapi::ConfigEditRequest>(Public("ConfigEdit"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sed_conf().key_map().at("nqn.2014-08.org:d").range_key().at(0), "Zq9-key-typed");

  auto piped = testing::RunProgram({testing::JolvoctlBin(), "edit", "config", "sed", "nqn.2014-08.org:d", "Zq9-extra",
                                    "--daemon-port", port},
                                   env, "Zq9-key-piped\n");
  EXPECT_EQ(piped.exit_code, 3);
  auto no_tty = testing::RunProgram({testing::JolvoctlBin(), "edit", "config", "sed", "nqn.2014-08.org:d", "--daemon-port", port},
                                    env, "Zq9-key-piped\n");
  EXPECT_EQ(no_tty.exit_code, 3);
  EXPECT_EQ(no_tty.err.rfind("Edit config failed: Failed to read key\n", 0), 0u) << no_tty.err;

  std::ifstream in(machine_.host_path("C:\\Program Files\\Tessaradisk\\logs\\jolvoctl.log"));
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("edit config sed"), std::string::npos);
  for (auto* text : {&tty.out, &piped.out, &piped.err, &no_tty.out, &no_tty.err}) EXPECT_EQ(text->find("Zq9"), std::string::npos);
  EXPECT_EQ(log.str().find("Zq9"), std::string::npos) << log.str();
}

TEST_F(Commands, CreateAndDelete) {
  ::jvapi::PhysicalDriveCreateReply pds;
  auto* a = pds.add_pds();
  a->set_reqname("nqn.a");
  a->set_guid("nqn.a");
  a->set_pd_id(0);
  auto* b = pds.add_pds();
  b->set_reqname("nqn.b");
  b->set_code(9);
  b->set_error_message("in use");
  server_.reply(Public("PhysicalDriveCreate"), pds);
  auto r = run({"create", "pd", "nqn.a", "nqn.b", "-q"});
  EXPECT_EQ(r.code, 1001);
  EXPECT_EQ(r.err,
            "Create physical drive failed: Failed to create some PD(s)\n"
            "Create physical drive PD0 (nqn.a) successfully.\n"
            "Create physical drive nqn.b failed: in use\n");
  auto j = run({"create", "pd", "nqn.a", "nqn.b", "-q", "--format", "json"});
  EXPECT_EQ(j.out.find("Guid"), std::string::npos);
  EXPECT_NE(j.out.find("\"RequestedDevice\": \"nqn.b\""), std::string::npos);

  size_t before = server_.requests().size();
  EXPECT_EQ(run({"create", "pd", "/dev/nvme0-1"}).err.rfind("Create physical drive failed: Device does not exist: /dev/nvme0", 0), 0u);
  EXPECT_EQ(run({"create", "pd", "nqn.a", "-s", "100MB"}).err.rfind("Create physical drive failed: Size is not valid", 0), 0u);
  EXPECT_EQ(run({"create", "dg", "Raid5", "0"}).err.rfind("Create drive group failed: Unsupported DG mode Raid5", 0), 0u);
  EXPECT_EQ(run({"create", "dg", "RAID1", "0", "32"}).code, 3);
  EXPECT_EQ(run({"create", "dg", "RAID1", "0", "1", "-b", "-f"}).code, 3);
  EXPECT_EQ(run({"create", "vd", "0", "0"}).code, 14);
  EXPECT_EQ(run({"create", "vd", "x"}).code, 3);
  EXPECT_EQ(server_.requests().size(), before + 7);

  EXPECT_EQ(run({"create", "pd", "nqn.a", "-s", "100MiB", "-f", "-q"}).code, 1001);
  auto pr = server_.requests_of<::jvapi::PhysicalDriveCreateRequest>(Public("PhysicalDriveCreate")).back();
  EXPECT_EQ(pr.restricted_size(), 104857600u);
  EXPECT_TRUE(pr.door_bell_forward());

  ::jvapi::DriveGroupCreateReply dg;
  dg.set_dg_id(2);
  server_.reply(Public("DriveGroupCreate"), dg);
  auto d = run({"create", "dg", "raid10", "1", "1", "0", "-q", "-z"});
  EXPECT_EQ(d.err, "Create drive group successfully.\nCreate drive group DG2 successfully.\n");
  auto dr = server_.requests_of<::jvapi::DriveGroupCreateRequest>(Public("DriveGroupCreate")).back();
  EXPECT_EQ(std::vector<uint32_t>(dr.pd_ids().begin(), dr.pd_ids().end()), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(dr.mode(), ::jvapi::DGM_RAID10);
  EXPECT_EQ(dr.init_type(), ::jvapi::DGIT_FOREGROUND);

  ::jvapi::ExtendedVirtualDriveCreateReply vd;
  vd.set_vd_id(3);
  server_.reply(Private("ExtendedVirtualDriveCreate"), vd);
  EXPECT_EQ(run({"create", "vd", "1", "10GiB"}).err, "Create virtual drive successfully.\nCreate virtual drive DG1/VD3 successfully.\n");
  EXPECT_EQ(run({"create", "vd", "1"}).code, 0);
  auto vr = server_.requests_of<::jvapi::ExtendedVirtualDriveCreateRequest>(Private("ExtendedVirtualDriveCreate"));
  EXPECT_EQ(vr[0].size(), 10737418240u);
  EXPECT_FALSE(vr[0].all_size());
  EXPECT_TRUE(vr[1].all_size());

  ::jvapi::DriveGroupDeleteReply del;
  server_.reply(Public("DriveGroupDelete"), del);
  auto dd = run({"delete", "dg", "0-2", "2", "4", "--format", "json"});
  EXPECT_EQ(dd.code, 1001);
  EXPECT_EQ(dd.err, "Delete drive group failed: Failed to delete some DGs.\n");
  auto doc = nlohmann::ordered_json::parse(dd.out);
  EXPECT_EQ(doc["Result"]["SuccessfulDgIds"], nlohmann::ordered_json({0, 1, 2}));
  EXPECT_EQ(doc["Result"]["FailedDgIds"][0]["ErrorMessage"], "DG4 not found");
  EXPECT_EQ(doc["Result"]["FailedDgIds"][0]["ErrorCode"], 5);
  auto sent = server_.requests_of<::jvapi::DriveGroupDeleteRequest>(Public("DriveGroupDelete"));
  EXPECT_EQ(std::vector<uint32_t>(sent[0].dg_ids().begin(), sent[0].dg_ids().end()), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(run({"delete", "dg", "4"}).code, 1001);
  EXPECT_EQ(server_.requests_of<::jvapi::DriveGroupDeleteRequest>(Public("DriveGroupDelete")).size(), 1u);

  EXPECT_EQ(run({"delete", "pd", "32"}).code, 9);
  EXPECT_EQ(run({"delete", "pd", "34"}).code, 3);
  server_.reply(Public("VirtualDriveDelete"), ::jvapi::VirtualDriveDeleteReply());
  EXPECT_EQ(run({"delete", "vd", "0", "1", "3", "2"}).code, 0);
  auto vdel = server_.requests_of<::jvapi::VirtualDriveDeleteRequest>(Public("VirtualDriveDelete")).back();
  EXPECT_EQ(std::vector<uint32_t>(vdel.vd_ids().begin(), vdel.vd_ids().end()), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(run({"delete", "vd", "4", "0"}).code, 9);
  EXPECT_EQ(run({"delete", "vd", "8", "0"}).code, 3);
  EXPECT_EQ(run({"delete", "event"}).code, 3);
  EXPECT_EQ(run({"delete", "event", "-e", "-2"}).code, 3);
  EXPECT_EQ(run({"delete", "event", "-d", "2022-05-20"}).code, 3);
  EXPECT_EQ(run({"delete", "config", "sed", "NQN.x"}).code, 3);
  prompter_->answers.push_back(std::string("wrong"));
  EXPECT_EQ(run({"delete", "config", "sed", "all"}).code, 3);
}

TEST_F(Commands, DeleteEventDates) {
  setenv("TZ", "UTC", 1);
  tzset();
  server_.reply(Public("EventDelete"), ::jvapi::Void());
  struct Case {
    const char* date;
    int code;
    int64_t epoch;
  } cases[] = {
      {"2022/5/20", 0, 1653004800},
      {"2022/13/1", 0, 1672531200},  // month 13 is January of the next year
      // A year offset that does not fit the conversion must not wrap into a future date.
      {"-2147483648/1/1", 3, 0},
      {"2022/-2147483648/1", 3, 0},
  };
  for (auto& c : cases) {
    size_t before = server_.requests_of<::jvapi::EventDeleteRequest>(Public("EventDelete")).size();
    auto r = run({"delete", "event", std::string("--date=") + c.date});
    EXPECT_EQ(r.code, c.code) << c.date << r.err;
    auto sent = server_.requests_of<::jvapi::EventDeleteRequest>(Public("EventDelete"));
    if (c.code) {
      EXPECT_EQ(sent.size(), before) << c.date;
      EXPECT_EQ(r.err.rfind(std::string("Delete event failed: Failed to parse date: ") + c.date + "\n", 0), 0u) << r.err;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.date;
    EXPECT_EQ(sent.back().epoch(), c.epoch) << c.date;
    EXPECT_EQ(sent.back().entries(), -1);
  }
}

TEST_F(Commands, ConsistencyCheckAndReplace) {
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  server_.reply(Public("CCSetScheduleMode"), ::jvapi::Void());
  struct Case {
    std::vector<std::string> args;
    int code;
    uint64_t base;
    std::string message;
  } cases[] = {
      {{"daily", "2022/05/05", "12"}, 0, 1651719600, ""},
      {{"weekly", "2024/02/29", "0"}, 0, 1709132400, ""},
      {{"off"}, 0, 0, ""},
      {{"daily", "2023/02/29", "1"}, 3, 0, "Invalid date: 2023/02/29"},
      {{"daily", "2023/13/01", "1"}, 3, 0, "Invalid month: 13"},
      {{"daily", "2023/1/1", "24"}, 3, 0, "Invalid hour: 24"},
      {{"daily", "2023-01-01", "1"}, 3, 0, "Failed to parse date: 2023-01-01"},
      {{"daily", "99999/01/01", "1"}, 3, 0, "Invalid date: 99999/01/01"},
      {{"daily", "1900/01/01", "1"}, 3, 0, "Invalid date: 1900/01/01"},
      {{"daily"}, 3, 0, "Need exactly 4 arguments"},
      {{"off", "x"}, 3, 0, "Need exactly 2 arguments"},
      {{"yearly"}, 3, 0, "Unknown schedule_mode value: yearly"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"set", "cc", "schedule_mode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    size_t before = server_.requests_of<::jvapi::CCSetScheduleModeRequest>(Public("CCSetScheduleMode")).size();
    auto r = run(args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << r.err;
    auto sent = server_.requests_of<::jvapi::CCSetScheduleModeRequest>(Public("CCSetScheduleMode"));
    if (c.code == 0) {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().base_epoch(), c.base) << c.args[0];
      EXPECT_EQ(r.err, "Set consistency check successfully.\n");
    } else {
      EXPECT_EQ(sent.size(), before);
      EXPECT_EQ(r.err.rfind("Set consistency check failed: " + c.message + "\n", 0), 0u) << r.err;
    }
  }
  setenv("TZ", "UTC", 1);
  tzset();
  server_.reply(Public("CCSetExcludedDGs"), ::jvapi::Void());
  server_.reply(Public("CCSetPolicy"), ::jvapi::Void());
  server_.reply(Public("CCStartManualTask"), ::jvapi::Void());
  server_.reply(Public("CCStopCurrentTask"), ::jvapi::Void());
  EXPECT_EQ(run({"set", "cc", "excluded_dgs", "0-1", "1", "3"}).code, 0);
  EXPECT_EQ(server_.requests_of<::jvapi::CCSetExcludedDGsRequest>(Public("CCSetExcludedDGs")).back().dg_ids_size(), 3);
  EXPECT_EQ(run({"set", "cc", "excluded_dgs", "none"}).code, 0);
  EXPECT_EQ(server_.requests_of<::jvapi::CCSetExcludedDGsRequest>(Public("CCSetExcludedDGs")).back().dg_ids_size(), 0);
  EXPECT_EQ(run({"set", "cc", "excluded_dgs", "4"}).code, 2);
  EXPECT_EQ(run({"set", "cc", "policy", "auto_fix"}).code, 0);
  EXPECT_EQ(server_.requests_of<::jvapi::CCSetPolicyRequest>(Public("CCSetPolicy")).back().policy(), ::jvapi::CCP_AUTO_FIX);
  EXPECT_EQ(run({"set", "cc", "policy", "never"}).err.rfind("Set consistency check failed: Unknown consistency check policy: never", 0), 0u);
  EXPECT_EQ(run({"set", "cc", "speed", "x"}).code, 3);
  EXPECT_EQ(run({"start", "cc", "manual_task", "-p", "stop_on_error", "2", "3", "2"}).err, "Start consistency check successfully.\n");
  auto start = server_.requests_of<::jvapi::CCStartManualTaskRequest>(Public("CCStartManualTask")).back();
  EXPECT_EQ(std::vector<uint32_t>(start.dg_ids().begin(), start.dg_ids().end()), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(start.policy(), ::jvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(run({"start", "cc", "manual_task", "7"}).err.rfind("Start consistency check failed: Invalid DG IDs: ", 0), 0u);
  EXPECT_EQ(run({"start", "cc", "auto_task"}).code, 3);
  EXPECT_EQ(run({"stop", "cc", "current_task"}).err, "Stop consistency check successfully.\n");
  EXPECT_EQ(run({"stop", "cc", "all"}).code, 3);

  server_.reply(Public("PhysicalDriveReplace"), ::jvapi::PhysicalDriveReplaceReply());
  EXPECT_EQ(run({"replace", "pd", "1", "jolvo.blk:7"}).err, "Replace physical drive successfully.\n");
  auto rep = server_.requests_of<::jvapi::PhysicalDriveReplaceRequest>(Public("PhysicalDriveReplace")).back();
  EXPECT_EQ(rep.old_pd_id(), 1);
  EXPECT_EQ(rep.new_dev(), "jolvo.blk:7");
  EXPECT_EQ(run({"replace", "pd", "1", "NQN.x"}).err.rfind("Replace physical drive failed: Invalid prefix: NQN.x (Expects: ", 0), 0u);
  EXPECT_EQ(run({"replace", "pd", "x", "nqn.x"}).err.rfind("Replace physical drive failed: Specified incorrect PD ID format: ", 0), 0u);
  server_.fail(Public("PhysicalDriveReplace"), grpc::Status(static_cast<grpc::StatusCode>(5), "PD1 not found"));
  auto f = run({"replace", "pd", "1", "nqn.x", "--format", "json"});
  EXPECT_EQ(f.code, 5);
  EXPECT_NE(f.out.find("\"ErrorMessage\": \"PD1 not found\""), std::string::npos);
}

}  // namespace
}  // namespace jolvoctl

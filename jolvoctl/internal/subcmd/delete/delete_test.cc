/*
 * Runs the `delete` command line against a fake server and checks exit codes, output and the
 * recorded requests. Runs that reach the server are compared with the protobuf message they sent,
 * while refusals are mostly checked by their code. The date test also counts EventDelete requests
 * around each run, to show that a refused date sends none.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jolvoapi_public.pb.h"
#include "jolvoctl/testing/cli.h"

namespace jolvoctl {
namespace {

using testing::CliTest;
using testing::Public;

class Delete : public CliTest {};

TEST_F(Delete, RequestsResultsAndRefusals) {
  ::jvapi::DriveGroupDeleteReply del;
  server_.reply(Public("DriveGroupDelete"), del);
  // The overlap of 0-2 and 2 is sent once, and 4 goes to the local md reader rather than to the
  // server, where it is not found. That one failure makes the whole run exit with 1001.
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
  // A run with nothing but DG4 sends no DriveGroupDelete, so the count stays at one.
  EXPECT_EQ(server_.requests_of<::jvapi::DriveGroupDeleteRequest>(Public("DriveGroupDelete")).size(), 1u);

  EXPECT_EQ(run({"delete", "pd", "32"}).code, 9);
  EXPECT_EQ(run({"delete", "pd", "34"}).code, 3);
  server_.reply(Public("VirtualDriveDelete"), ::jvapi::VirtualDriveDeleteReply());
  EXPECT_EQ(run({"delete", "vd", "0", "1", "3", "2"}).code, 0);
  auto vdel = server_.requests_of<::jvapi::VirtualDriveDeleteRequest>(Public("VirtualDriveDelete")).back();
  EXPECT_EQ(std::vector<uint32_t>(vdel.vd_ids().begin(), vdel.vd_ids().end()), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_FALSE(vdel.force());
  EXPECT_EQ(run({"delete", "vd", "0", "1", "--force=false"}).code, 0);
  EXPECT_FALSE(server_.requests_of<::jvapi::VirtualDriveDeleteRequest>(Public("VirtualDriveDelete")).back().force());
  EXPECT_EQ(run({"delete", "vd", "0", "1", "-f"}).code, 0);
  EXPECT_TRUE(server_.requests_of<::jvapi::VirtualDriveDeleteRequest>(Public("VirtualDriveDelete")).back().force());
  // 4 parses but counts as imported, giving code 9; 8 is refused by the number parser with code 3.
  EXPECT_EQ(run({"delete", "vd", "4", "0"}).code, 9);
  EXPECT_EQ(run({"delete", "vd", "8", "0"}).code, 3);
  EXPECT_EQ(run({"delete", "event"}).code, 3);
  EXPECT_EQ(run({"delete", "event", "-e", "-2"}).code, 3);
  EXPECT_EQ(run({"delete", "event", "-d", "2022-05-20"}).code, 3);
  EXPECT_EQ(run({"delete", "config", "sed", "NQN.x"}).code, 3);
  // Queues an answer for the confirmation prompt that does not match the expected word.
  prompter_->answers.push_back(std::string("wrong"));
  EXPECT_EQ(run({"delete", "config", "sed", "all"}).code, 3);
}

TEST_F(Delete, EventDates) {
  // mktime works in local time, so the zone is pinned to UTC to make the expected epochs fixed.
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
    // server_ keeps the requests of earlier cases, so each case compares against a count taken
    // just before its run.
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

}  // namespace
}  // namespace jolvoctl

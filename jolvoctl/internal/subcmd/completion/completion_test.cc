#include <gtest/gtest.h>

#include "jolvoapi_public.pb.h"
#include "jolvoctl/testing/cli.h"

namespace jolvoctl {
namespace {

using testing::CliTest;
using testing::Public;

// Candidates of every command that offers some, from a server with PDs 0-2, DGs 0 and 1, VDs 0-2
// in DG0 and two free NVMe drives. The last line is the directive: 4 no file completion, 2 no
// blank behind the candidate, 0 file names.
class Completion : public CliTest {
 protected:
  Completion() {
    ::jvapi::PhysicalDriveListIDReply pds;
    for (uint32_t id : {0, 1, 2}) pds.add_pd_ids(id);
    server_.reply(Public("PhysicalDriveListID"), pds);
    ::jvapi::DriveGroupListIDReply dgs;
    for (uint32_t id : {0, 1}) dgs.add_dg_ids(id);
    server_.reply(Public("DriveGroupListID"), dgs);
    server_.on(Public("VirtualDriveListID"), [](const std::string& bytes, std::string* out) {
      ::jvapi::VirtualDriveListIDRequest req;
      req.ParseFromString(bytes);
      ::jvapi::VirtualDriveListIDReply reply;
      if (req.dg_id() == 0)
        for (uint32_t id : {0, 1, 2}) reply.add_vd_ids(id);
      *out = reply.SerializeAsString();
      return grpc::Status::OK;
    });
    ::jvapi::NVMeDriveListPathReply paths;
    paths.add_nvme_paths("/dev/nvme0n1");
    paths.add_nvme_paths("/dev/nvme1n1");
    server_.reply(Public("NVMeDriveListPath"), paths);
  }
};

TEST_F(Completion, EveryCommandWithCandidates) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"create", "pd", ""}, "/dev/nvme0n1\n/dev/nvme1n1\n:4\n"},
      {{"create", "pd", "/dev/nvme0n1", ""}, "/dev/nvme1n1\n:6\n"},
      {{"create", "pd", "/dev/nvme0n1", "/dev/nvme1n1", ""}, ":6\n"},
      {{"create", "dg", ""}, "RAID0\nRAID1\nRAID10\nRAID5\nRAID6\n:4\n"},
      {{"create", "dg", "RAID1"}, "RAID1\nRAID10\n:4\n"},
      {{"create", "dg", "RAID5", ""}, "0\n1\n2\n:4\n"},
      {{"create", "dg", "RAID5", "0", ""}, "2\n1\n:4\n"},  // the last candidate fills the gap
      {{"create", "dg", "RAID5", "0", "2", "1"}, "1\n:6\n"},
      {{"create", "vd", ""}, "0\n1\n:4\n"},
      {{"create", "vd", "0", ""}, ":4\n"},
      {{"delete", "dg", "1", ""}, "0\n:6\n"},
      {{"delete", "pd", "1", ""}, "0\n2\n:4\n"},
      {{"delete", "vd", ""}, "0\n1\n:4\n"},
      {{"delete", "vd", "0", ""}, "0\n1\n2\n:4\n"},
      {{"delete", "vd", "0", "0", "1", ""}, "2\n:6\n"},
      {{"delete", "vd", "1", ""}, ":6\n"},  // a DG without VDs
      {{"delete", "vd", "3", ""}, ":6\n"},  // no such DG
      {{"delete", "config", ""}, ":4\n"},
      {{"edit", "dg", ""}, "0\n1\n:4\n"},
      {{"edit", "dg", "0", "r"}, "rebuild_speed\nrescue_mode\n:4\n"},
      {{"edit", "dg", "0", "rebuild_speed", "h"}, "high\n:6\n"},
      {{"edit", "pd", "2"}, "2\n:4\n"},
      {{"edit", "pd", "0", "hotspare", ""}, "none\nglobal\n0\n1\n:4\n"},
      {{"set", "cc", "p"}, "policy\n:4\n"},
      {{"start", "cc", ""}, "manual_task\n:4\n"},
      {{"start", "cc", "manual_task", ""}, ":4\n"},
      {{"start", "cc", "manual_task", "-p", ""}, "auto_fix\nstop_on_error\n:4\n"},
      // Flag values: their words, nothing, or file names where the value is a file.
      {{"list", "event", "-s", ""}, "Fatal\nCritical\nWarning\nInfo\n:4\n"},
      {{"list", "event", "--severity", "W"}, "Warning\n:4\n"},
      {{"list", "pd", "--format", ""}, "default\njson\n:4\n"},
      {{"list", "pd", "--daemon-port", ""}, ":4\n"},
      {{"list", "event", "--start-time", ""}, ":4\n"},
      {{"list", "event", "-o", ""}, ":0\n"},
      {{"edit", "config", ""}, "sed\n:4\n"},
      {{"edit", "config", "sed", ""}, "file\n:4\n"},
      {{"edit", "config", "sed", "file", ""}, ":0\n"},
      {{"edit", "config", "sed", "file", "k.txt", ""}, ":4\n"},
  };
  for (auto& c : cases) {
    auto r = complete(c.words);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.words);
  }
  // The VDs asked for are those of the DG given; no DG that does not exist is asked about.
  std::vector<uint32_t> asked;
  for (auto& req : server_.requests_of<::jvapi::VirtualDriveListIDRequest>(Public("VirtualDriveListID")))
    asked.push_back(req.dg_id());
  EXPECT_EQ(asked, (std::vector<uint32_t>{0, 0, 1}));
}

// A server that answers no list: nothing to offer, and no file names either.
class CompletionWithoutAnswers : public CliTest {};

TEST_F(CompletionWithoutAnswers, OffersNothing) {
  for (std::vector<std::string> words : {std::vector<std::string>{"create", "dg", "RAID1", ""},
                                         std::vector<std::string>{"delete", "dg", ""},
                                         std::vector<std::string>{"create", "pd", ""}}) {
    auto r = complete(words);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, ":6\n") << ::testing::PrintToString(words);
  }
}

}  // namespace
}  // namespace jolvoctl

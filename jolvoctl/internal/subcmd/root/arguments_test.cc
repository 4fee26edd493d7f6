// Words after "--" and objects a verb does not have, through the whole command tree.
#include <gtest/gtest.h>

#include "jolvoapi_private.pb.h"
#include "jolvoapi_public.pb.h"
#include "jolvoctl/testing/cli.h"

namespace jolvoctl {
namespace {

using testing::CliTest;
using testing::Private;
using testing::Public;

class Arguments : public CliTest {};

// A word after "--" is an argument like any other: it is used, or the command is refused.
TEST_F(Arguments, WordsAfterDoubleDash) {
  ::jvapi::ExtendedVirtualDriveCreateReply created;
  server_.reply(Private("ExtendedVirtualDriveCreate"), created);
  struct Create {
    std::vector<std::string> args;
    int code;
    uint64_t size;  // 0: all the free space
  } creates[] = {
      {{"create", "vd", "1", "--", "5G"}, 0, 5000000000ull},
      {{"create", "vd", "--", "1", "5G"}, 0, 5000000000ull},
      {{"create", "vd", "1", "5G", "--"}, 0, 5000000000ull},
      {{"create", "vd", "--", "1"}, 0, 0},
      {{"create", "vd", "-f", "1", "--", "5G"}, 0, 5000000000ull},
      {{"create", "vd", "1", "--", "0"}, 14, 0},
      {{"create", "vd", "1", "--", "-f"}, 3, 0},  // no flag behind "--"
      {{"create", "vd", "1", "--", "--", "5G"}, 3, 0},
      {{"create", "--", "vd", "1"}, 3, 0},  // objects are no arguments
  };
  for (auto& c : creates) {
    std::string line = ::testing::PrintToString(c.args);
    size_t before = server_.requests_of<::jvapi::ExtendedVirtualDriveCreateRequest>(Private("ExtendedVirtualDriveCreate")).size();
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << line << r.err;
    auto sent = server_.requests_of<::jvapi::ExtendedVirtualDriveCreateRequest>(Private("ExtendedVirtualDriveCreate"));
    if (c.code) {
      EXPECT_EQ(sent.size(), before) << line;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << line;
    EXPECT_EQ(sent.back().dg_id(), 1) << line;
    EXPECT_EQ(sent.back().size(), c.size) << line;
    EXPECT_EQ(sent.back().all_size(), c.size == 0) << line;
  }

  server_.reply(Public("VirtualDriveDelete"), ::jvapi::VirtualDriveDeleteReply());
  struct Delete {
    std::vector<std::string> args;
    int code;
    std::vector<uint32_t> vd_ids;
    bool force;
  } deletes[] = {
      {{"delete", "vd", "0", "2", "--", "1"}, 0, {2, 1}, false},
      {{"delete", "vd", "0", "--", "2", "1"}, 0, {2, 1}, false},
      {{"delete", "vd", "-f", "0", "--", "2", "1"}, 0, {2, 1}, true},
      {{"delete", "vd", "0", "2", "--", "x"}, 3, {}, false},
      {{"delete", "vd", "0", "2", "--", "--force"}, 3, {}, false},
  };
  for (auto& c : deletes) {
    std::string line = ::testing::PrintToString(c.args);
    size_t before = server_.requests_of<::jvapi::VirtualDriveDeleteRequest>(Public("VirtualDriveDelete")).size();
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << line << r.err;
    auto sent = server_.requests_of<::jvapi::VirtualDriveDeleteRequest>(Public("VirtualDriveDelete"));
    if (c.code) {
      EXPECT_EQ(sent.size(), before) << line;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << line;
    EXPECT_EQ(sent.back().dg_id(), 0u) << line;
    EXPECT_EQ(std::vector<uint32_t>(sent.back().vd_ids().begin(), sent.back().vd_ids().end()), c.vd_ids) << line;
    EXPECT_EQ(sent.back().force(), c.force) << line;
  }
}

// A typo in the object is a bad argument, not a request for help; a verb alone still shows its help.
TEST_F(Arguments, UnknownObjectExitsWithThree) {
  for (std::vector<std::string> args : {std::vector<std::string>{"delete", "virtual_driv", "0", "1"},
                                        std::vector<std::string>{"list", "bogus"},
                                        std::vector<std::string>{"ls", "bogus", "--format", "json"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 3) << args[1];
    EXPECT_NE(r.err.find("unknown command \"" + args[1] + "\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  }
  auto json = run({"list", "bogus", "--format", "json"});
  EXPECT_NE(json.out.find("\"ErrorCode\": 3"), std::string::npos) << json.out;
  auto help = run({"list"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("physical_drive"), std::string::npos);
  EXPECT_EQ(server_.methods(), std::vector<std::string>{}) << "nothing reaches the server";
}

}  // namespace
}  // namespace jolvoctl

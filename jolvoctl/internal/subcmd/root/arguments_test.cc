// Words after "--" and objects a verb does not have, through the whole command tree.
#include <gtest/gtest.h>

#include <map>

#include "jolvoapi_private.pb.h"
#include "jolvoapi_public.pb.h"
#include "jolvoctl/internal/subcmd/root/root.h"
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

void runnable_paths(Command& cmd, std::vector<std::string> path, std::map<std::vector<std::string>, bool>* out) {
  for (auto& child : cmd.children()) {
    auto below = path;
    below.push_back(child->name());
    if (child->runnable()) (*out)[below] = true;
    runnable_paths(*child, below, out);
  }
}

// A word beyond what a command takes is refused before anything is asked or changed, in every
// command of the tree: none is dropped.
TEST_F(Arguments, EveryWordBeyondTheLastIsRefused) {
  constexpr int kAny = -1;
  // The most arguments of each command; the table must name every command of the tree.
  const std::map<std::vector<std::string>, int> most = {
      {{"completion"}, 1},
      {{"create", "drive_group"}, kAny},
      {{"create", "physical_drive"}, kAny},
      {{"create", "virtual_drive"}, 2},
      {{"delete", "config"}, 2},
      {{"delete", "drive_group"}, kAny},
      {{"delete", "event"}, 0},
      {{"delete", "physical_drive"}, kAny},
      {{"delete", "virtual_drive"}, kAny},
      {{"describe", "config"}, 1},
      {{"describe", "consistency_check"}, 0},
      {{"describe", "drive_group"}, 1},
      {{"describe", "physical_drive"}, 1},
      {{"describe", "virtual_drive"}, 2},
      {{"edit", "config"}, 3},
      {{"edit", "drive_group"}, 3},
      {{"edit", "physical_drive"}, kAny},  // "hotspare" takes a list of DG IDs, see below
      {{"icreate", "drive_group"}, 0},
      {{"icreate", "physical_drive"}, 0},
      {{"icreate", "virtual_drive"}, 0},
      {{"list", "drive_group"}, 0},
      {{"list", "event"}, 0},
      {{"list", "nvme_drive"}, 0},
      {{"list", "physical_drive"}, 0},
      {{"list", "virtual_drive"}, 0},
      {{"replace", "physical_drive"}, 2},
      {{"restore", "config"}, 0},
      {{"set", "consistency_check"}, kAny},
      {{"start", "consistency_check"}, kAny},
      {{"stop", "consistency_check"}, 1},
      {{"test"}, 0},
      {{"update", "mount_dependency"}, 0},
      {{"version"}, 0},
  };
  auto root = root::NewRootCmd();
  std::map<std::vector<std::string>, bool> tree;
  runnable_paths(*root, {}, &tree);
  for (auto& [path, _] : tree) EXPECT_TRUE(most.count(path)) << ::testing::PrintToString(path) << " is not in the table";

  for (auto& [path, n] : most) {
    if (n == kAny) continue;
    EXPECT_TRUE(tree.count(path)) << ::testing::PrintToString(path) << " is no command";
    std::vector<std::string> args = path;
    // Words that would do for the first arguments, then one more.
    for (int i = 0; i <= n; ++i) args.push_back(i == n ? "extra" : "0");
    auto r = run(args);
    std::string line = ::testing::PrintToString(args);
    // The shell's own command keeps the parser's exit code (and prints nothing).
    if (path[0] == "completion") {
      EXPECT_EQ(r.code, 2) << line;
      continue;
    }
    EXPECT_EQ(r.code, 3) << line << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Requires"), std::string::npos) << line << r.out << r.err;
    // Refused before anything is asked (the liveness check aside) or changed.
    for (auto& m : server_.methods()) EXPECT_EQ(m, Public("Ping")) << line;
  }

  // Words of commands whose count depends on what they say.
  server_.reply(Public("PhysicalDriveEdit"), ::jvapi::PhysicalDriveEditReply());
  ::jvapi::DriveGroupListIDReply dgs;
  for (uint32_t id : {0, 1}) dgs.add_dg_ids(id);
  server_.reply(Public("DriveGroupListID"), dgs);
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"create", "vd", "0", "--", "1G", "--force-clean"}, 3},
      {{"edit", "pd", "4", "hotspare", "0", "bogus"}, 3},
      {{"edit", "pd", "4", "hotspare", "global", "0"}, 3},
      {{"edit", "pd", "4", "locating", "start", "stop"}, 3},
      {{"edit", "pd", "4", "marker", "offline", "online"}, 3},
      {{"edit", "pd", "4", "hotspare", "0", "1"}, 0},
      {{"edit", "pd", "4", "hotspare", "global"}, 0},
  };
  for (auto& c : cases) {
    size_t before = server_.requests_of<::jvapi::PhysicalDriveEditRequest>(Public("PhysicalDriveEdit")).size();
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << r.out << r.err;
    size_t after = server_.requests_of<::jvapi::PhysicalDriveEditRequest>(Public("PhysicalDriveEdit")).size();
    EXPECT_EQ(after - before, c.code ? 0u : 1u) << ::testing::PrintToString(c.args);
  }
  auto sent = server_.requests_of<::jvapi::PhysicalDriveEditRequest>(Public("PhysicalDriveEdit"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].val(), "0,1");
  EXPECT_EQ(sent[1].val(), "global");
}

}  // namespace
}  // namespace jolvoctl

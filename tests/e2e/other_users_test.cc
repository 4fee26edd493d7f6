// jolvoctl run by a user who may not write the machine or the server's files, against a server
// run by root: reads are answered, changes are refused with 7, and the client never aborts.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "jolvoctl/testing/run.h"
#include "tests/e2e/harness.h"
#include "tests/support/other_user.h"

namespace e2e {
namespace {

constexpr const char* kNobody = "65534";

class OtherUserTest : public E2eTest {
 protected:
  void SetUp() override {
    std::string why = test_support::cannot_run_through_setpriv_as(65534, 65534);
    if (!why.empty()) GTEST_SKIP() << why;
    E2eTest::SetUp();
    client_ = std::make_unique<test_support::ReachableProgram>(JOLVOCTL_BIN);
    ASSERT_FALSE(client_->path().empty()) << client_->error();
  }
  Ctl ctl_as_nobody(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", std::string("--reuid=") + kNobody,
                                     std::string("--regid=") + kNobody, "--clear-groups", client_->path()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--daemon-port", std::to_string(port_)});
    jolvoctl::testing::Environment env = client_->environment_map();
    env["JOLVO_MACHINE"] = machine_;
    auto run = jolvoctl::testing::RunProgram(argv, env, "", 120);
    return {run.exit_code, run.out, run.err};
  }
  std::unique_ptr<test_support::ReachableProgram> client_;
};

TEST_F(OtherUserTest, ReadsAreAnsweredAndChangesRefused) {
  // The case's folder is its owner's alone; the machine in it is open to read, as a host's is.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  start_server();
  create_pds(1);
  std::string keys = root_ + "/keys.txt";
  std::ofstream(keys) << "nqn.2019-10.com.example:k, key-1\n";
  ASSERT_EQ(::chmod(keys.c_str(), 0644), 0);

  const std::string no_log = "jolvoctl: cannot open the log file ";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;  // the result line
  } cases[] = {
      {{"list", "pd"}, 0, "List physical drive successfully.\n"},
      {{"describe", "pd", "0"}, 0, "Describe physical drive successfully.\n"},
      {{"list", "event"}, 0, "List event successfully.\n"},
      {{"describe", "config", "sed"}, 0, "Describe config successfully.\n"},
      {{"create", "dg", "RAID0", "0"}, 7, "Create drive group failed: Administrator rights required\n"},
      {{"edit", "config", "sed", "file", keys}, 7, "Edit config failed: Administrator rights required\n"},
      {{"delete", "pd", "0"}, 7, "Delete physical drive failed: Administrator rights required\n"},
  };
  for (auto& c : cases) {
    std::string line;
    for (auto& a : c.args) line += " " + a;
    Ctl r = ctl_as_nobody(c.args);
    EXPECT_EQ(r.code, c.code) << line << "\n" << r.err;
    // The log file is root's: said once, before the result line, and nothing else goes wrong.
    ASSERT_EQ(r.err.rfind(no_log, 0), 0u) << line << "\n" << r.err;
    size_t end = r.err.find('\n');
    EXPECT_EQ(r.err.find(no_log, end), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(end + 1, c.line.size()), c.line) << line << "\n" << r.err;
  }
  EXPECT_TRUE(holds(ctl_as_nobody({"list", "pd"}).out, "PD ID"));
  // Nothing was changed by the refused calls.
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 1u);
  EXPECT_EQ(ctl_json({"list", "dg"}).size(), 0u);
  EXPECT_EQ(saved_config().sed_conf().key_map().size(), 0u);
}

// A machine in a folder closed to the user: the client says why and ends, it does not abort.
TEST_F(OtherUserTest, AMachineTheUserMayNotReadIsSaidNotAborted) {
  ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
  Ctl r = ctl_as_nobody({"list", "pd"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err.rfind("jolvoctl: ", 0), 0u) << r.err;
  EXPECT_TRUE(holds(r.err, "Permission denied")) << r.err;
  EXPECT_TRUE(holds(r.err, machine_ + "/machine.json")) << r.err;
}

}  // namespace
}  // namespace e2e

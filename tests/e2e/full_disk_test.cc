// A full host disk: every file write and every write to a drive image is refused, then the disk
// has room again.
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using FullDiskTest = E2eTest;

constexpr const char* kDiskFull = "error=112";  // ERROR_DISK_FULL
constexpr const char* kInternalIo = "code=271468";  // IOCTL_PCI_INTERNAL_IO

TEST_F(FullDiskTest, ARefusedDgCreateNamesTheCauseAndLeavesItsDrivesUsable) {
  start_server();
  create_pds(4);
  sim({"live", "faults", "add", "fn=WriteFile", "times=-1", kDiskFull});
  sim({"live", "faults", "add", "fn=KernelDriver", kInternalIo, "times=-1", kDiskFull});
  expect_error_line("Failed to do internal IO to PD");
  expect_error_line("IOCTL_PCI_INTERNAL_IO with error 112");
  expect_error_line("CreateDG: Failed to clean PD GPT");
  Ctl refused = ctl({"create", "dg", "RAID5", "0", "1", "2", "--format", "json"});
  EXPECT_EQ(refused.parsed().at("ErrorCode"), 9) << refused.out;
  EXPECT_TRUE(holds(refused.out, "Failed to clean PD GPT: no space left for PD0 (error -112)")) << refused.out;

  // Saves fail too: each edit says so with the file's own error.
  expect_error_line("Failed to write file");
  expect_error_line("Failed to write config to file");
  expect_error_line("The configuration could not be saved (error -112)");
  expect_error_line("Configuration not saved (-112)");
  expect_error_line("EditPD: The change is in effect, but the configuration could not be saved: error -112");
  for (const std::vector<std::string>& edit : {std::vector<std::string>{"edit", "pd", "3", "hotspare", "global"},
                                                std::vector<std::string>{"edit", "pd", "3", "locating", "start"}}) {
    Ctl r = ctl([&] {
      auto args = edit;
      args.insert(args.end(), {"--format", "json"});
      return args;
    }());
    json failed = r.parsed().at("Result").at("FailedPdIds").at(0);
    EXPECT_EQ(failed.at("ErrorCode"), 13) << r.out;
    EXPECT_EQ(failed.at("ErrorMessage"), "The change is in effect, but the configuration could not be saved: error -112");
  }

  // A few worker passes: the refused create's drives are not marked offline.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (int pd = 0; pd < 3; ++pd) EXPECT_EQ(pd_state(pd), "UNCONFIGURED_GOOD") << pd;
  sim({"live", "faults", "clear"});
  ctl_expect({"create", "dg", "RAID5", "0", "1", "2"});
  EXPECT_TRUE(eventually([&] { return dg_state(0) != "OFFLINE"; }));
}

}  // namespace
}  // namespace e2e

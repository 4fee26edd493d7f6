// The SED step end to end: the server's transport, the simulated kernel driver and the TPer.
#include "jolvoserver/platform/sed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/journal.h"
#include "port/sim/nvme_identity.h"
#include "port/sim/opal_tper.h"

namespace jolvo {
namespace {

// Gives the tests a machine with two NVMe drives, of which only nvme0 is set up as a
// self-encrypting one. A test calls make() with the variation it needs before anything else, and
// may call it again for a fresh machine.
class SedTest : public ::testing::Test {
 protected:
  void make(sim::OpalSpec spec) {
    // The old handle and then the old machine go before the next machine is built.
    h_.reset();
    machine_.reset();
    sim::MachineBuilder b;
    b.add_nvme({.id = "nvme0", .bdf = "0000:5e:00.0", .serial = "S0", .size_bytes = 256ull << 20, .driver = "jolvo"});
    b.add_nvme({.id = "nvme1", .bdf = "0000:5e:01.0", .serial = "S1", .size_bytes = 256ull << 20, .driver = "jolvo"});
    // Set here for every test, so that a spec names only what varies.
    spec.key = "secret";
    sim::set_sed(b.state(), "nvme0", spec);
    machine_ = std::make_unique<sim::TestMachine>(b);
    sim::set_sleep_scale(0);
    sim::clear_journals();
    h_ = open_kernel_interface();
    ASSERT_TRUE(h_);
    tper_ = sim::opal_tper("nvme0");
    auto nvme = sim::Machine::get().section("nvme");
    // The results are stored by position, so this relies on the section listing nvme0 before
    // nvme1.
    for (int i = 0; i < 2; ++i) {
      // The record works both ways: the drive's NQN goes in at 76 and the driver's index for it is
      // read back from 24.
      std::vector<uint8_t> record(kPciNvmeQueryRecordSize, 0);
      std::string nqn = sim::nvme_nqn(nvme[i]);
      std::memcpy(record.data() + 76, nqn.data(), nqn.size());
      ASSERT_EQ(ioctl_pci_nvme_query(h_, record.data()), 0);
      std::memcpy(&drive_[i], record.data() + 24, 4);
    }
  }
  void TearDown() override {
    sim::faults().clear();
    h_.reset();
    machine_.reset();
  }
  bool journal_has(const std::string& what) {
    auto lines = sim::journal("opal").lines();
    return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(what) != std::string::npos; });
  }

  std::unique_ptr<sim::TestMachine> machine_;
  std::shared_ptr<JolvoHandle> h_;
  // Fetched anew by make(), so a pointer kept from before a second call must not be used.
  sim::OpalTper* tper_ = nullptr;
  uint32_t drive_[2] = {};
};

TEST_F(SedTest, QueryReportsTheLockState) {
  make({});
  bool locked = false;
  EXPECT_EQ(sed_query_locked(h_, drive_[0], locked), 0);
  EXPECT_TRUE(locked);
  // `locked` is still true from the first query, so the check below proves that the second one
  // writes it.
  make({.locked = false});
  EXPECT_EQ(sed_query_locked(h_, drive_[0], locked), 0);
  EXPECT_FALSE(locked);
}

TEST_F(SedTest, NotLockedGivesNoSession) {
  make({.locked = false});
  EXPECT_EQ(sed_unlock_drive(h_, drive_[0], "secret"), 0);
  // No session means the key was not sent to a drive that did not need it.
  EXPECT_FALSE(journal_has("StartSession"));
}

TEST_F(SedTest, RightKeyUnlocksAndEndsTheSession) {
  make({});
  LogCapture log;
  EXPECT_EQ(sed_unlock_drive(h_, drive_[0], "secret"), 0);
  EXPECT_FALSE(tper_->data_locked());
  EXPECT_TRUE(journal_has("EndSession"));
  EXPECT_EQ(tper_->open_sessions(), 0u);
  // A successful unlock logs nothing at all.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SedTest, WrongKeyGivesMinus13WithoutEndSessionAndNeverLogsTheKey) {
  make({});
  LogCapture log;
  EXPECT_EQ(sed_unlock_drive(h_, drive_[0], "not the secret"), -13);
  // The wrong key is turned down before there is a session to end, unlike the refused Set in the
  // next test.
  EXPECT_FALSE(journal_has("EndSession"));
  EXPECT_TRUE(tper_->data_locked());
  auto lines = log.lines();
  // The numbers are the call's result, 1380, and the drive's status, 1, in the order
  // sed_unlock_drive logs them.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error UnlockGlobalRange failed(1380) (1)"), lines.end());
  // The wrong key contains the right one as a substring, so one search covers both.
  for (auto& l : lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(SedTest, RefusedSetEndsTheSessionAndGivesMinus13) {
  make({});
  // With the right key the session opens and only the Set inside it is refused, so the session
  // must still be closed.
  tper_->set_set_status(0x01);
  EXPECT_EQ(sed_unlock_drive(h_, drive_[0], "secret"), -13);
  EXPECT_TRUE(journal_has("EndSession"));
  EXPECT_TRUE(tper_->data_locked());
}

TEST_F(SedTest, BothOpalVersionsUseTheOpal2ComId) {
  make({.opal1 = true, .opal2 = true});
  EXPECT_EQ(sed_unlock_drive(h_, drive_[0], "secret"), 0);
  // With both versions on offer, no journaled command may go to ComID 4096, not even an early one.
  for (auto& line : sim::journal("opal").lines()) EXPECT_NE(line.find("ComID 4096"), std::string::npos) << line;
}

TEST_F(SedTest, DiscoveryFailureGivesMinus13) {
  make({});
  LogCapture log;
  bool locked = false;
  // A controller without a TPer rejects the security commands.
  EXPECT_EQ(sed_query_locked(h_, drive_[1], locked), -13);
  EXPECT_EQ(sed_unlock_drive(h_, drive_[1], "secret"), -13);
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error Try SED Discovery0 failed(1)"), lines.end());
  // An invalid handle never reaches the driver.
  auto none = std::make_shared<JolvoWinHandle>(os::INVALID_HANDLE_VALUE);
  // Opening the transport on this handle still gives 0; the first transfer then fails with 1167,
  // ERROR_DEVICE_NOT_CONNECTED, which the log shows as the result of Discovery0.
  EXPECT_EQ(sed_query_locked(none, drive_[0], locked), -13);
  lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error Try SED Discovery0 failed(1167)"), lines.end());
}

TEST_F(SedTest, PowerCycleLocksAgain) {
  make({});
  EXPECT_TRUE(tper_->data_locked());
  EXPECT_EQ(sed_unlock_drive(h_, drive_[0], "secret"), 0);
  // An unlock lasts only while the drive has power, so it has to be repeated after each power
  // cycle.
  tper_->power_cycle();
  bool locked = false;
  EXPECT_EQ(sed_query_locked(h_, drive_[0], locked), 0);
  EXPECT_TRUE(locked);
}

}  // namespace
}  // namespace jolvo

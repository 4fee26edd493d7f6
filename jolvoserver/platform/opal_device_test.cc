/*
 * Runs the device against a simulated TPer, with an in-process transport handing over the
 * serialised commands and bringing back the replies. A test calls make() for a fresh machine with
 * one drive, then Discovery0(), then the call it is about. Outcomes are checked from both sides:
 * the return value and last_status() on the host, the lock state, open sessions and journal on the
 * drive. The discovery test at the end feeds in replies built by hand.
 */
#include "jolvoserver/platform/opal_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "port/sim/builder.h"
#include "port/sim/journal.h"
#include "port/sim/opal_tper.h"

namespace jolvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Carries the transfers straight to the simulated TPer of one controller.
class TperInvoker : public COpalInvoker {
 public:
  explicit TperInvoker(sim::OpalTper* tper) : tper_(tper) {}
  int open() override { return 0; }
  void close() override {}
  int security_send(uint32_t, const uint8_t* data, uint32_t length, uint8_t protocol, uint16_t comid) override {
    if (send_error) return send_error;
    return static_cast<int>(tper_->security_send(protocol, comid, std::span<const uint8_t>(data, length)));
  }
  int security_recv(uint32_t, uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) override {
    Bytes out;
    int r = static_cast<int>(tper_->security_recv(protocol, comid, length, out));
    std::copy(out.begin(), out.end(), buffer);
    return r;
  }
  int send_error = 0;

 private:
  sim::OpalTper* tper_;
};

class OpalDeviceTest : public ::testing::Test {
 protected:
  void make(sim::OpalSpec spec) {
    sim::MachineBuilder b;
    b.add_nvme(sim::NvmeSpec{.id = "nvme0", .bdf = "0000:5e:00.0", .serial = "S0"});
    spec.key = "secret";
    sim::set_sed(b.state(), "nvme0", spec);
    // The device goes first because its transport points at the old machine's TPer. The machine is
    // reset by hand since assigning alone would build the new one before destroying the old.
    device.reset();
    machine.reset();  // one machine per process at a time
    machine = std::make_unique<sim::TestMachine>(b);
    sim::set_sleep_scale(0);
    // A test may call make() repeatedly and then assert that a line is missing, so entries from
    // the previous drive must not remain.
    sim::clear_journals();
    tper = sim::opal_tper("nvme0");
    auto inv = std::make_unique<TperInvoker>(tper);
    invoker = inv.get();
    device = std::make_unique<CJolvoOpalDevice>(std::move(inv), 0);
  }
  bool journal_has(const std::string& what) {
    auto lines = sim::journal("opal").lines();
    return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(what) != std::string::npos; });
  }

  std::unique_ptr<sim::TestMachine> machine;
  sim::OpalTper* tper = nullptr;
  TperInvoker* invoker = nullptr;
  // Declared last, so it is destroyed before the machine its transport talks to.
  std::unique_ptr<CJolvoOpalDevice> device;
};

TEST_F(OpalDeviceTest, RightKeyUnlocksAndEndsTheSession) {
  make({});
  ASSERT_EQ(device->Discovery0(), 0);
  EXPECT_TRUE(device->IsLocked());
  EXPECT_EQ(device->GetBaseComId(), 0x1000);
  EXPECT_EQ(device->UnlockGlobalRange("secret"), 0);
  EXPECT_EQ(device->last_status(), 0);
  EXPECT_FALSE(tper->data_locked());
  EXPECT_EQ(tper->open_sessions(), 0u);
  EXPECT_TRUE(journal_has("EndSession"));
  // IsLocked() answers from the stored descriptor, so the unlock shows only after a new discovery.
  ASSERT_EQ(device->Discovery0(), 0);
  EXPECT_FALSE(device->IsLocked());
}

TEST_F(OpalDeviceTest, WrongOrEmptyKeyOpensNoSessionAndSendsNoEndSession) {
  make({});
  ASSERT_EQ(device->Discovery0(), 0);
  // The first key differs in case alone and is sent as a challenge; the empty one takes the path
  // without a challenge. Both must end before the Set.
  for (const char* key : {"Secret", ""}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(device->UnlockGlobalRange(key), CJolvoOpalDevice::kNoSession);
    EXPECT_EQ(device->last_status(), 1);  // NOT_AUTHORIZED
  }
  EXPECT_TRUE(journal_has("no HostChallenge"));
  EXPECT_FALSE(journal_has("EndSession"));
  EXPECT_TRUE(tper->data_locked());
}

TEST_F(OpalDeviceTest, RefusedSetEndsTheSession) {
  make({});
  ASSERT_EQ(device->Discovery0(), 0);
  tper->set_set_status(0x01);
  EXPECT_EQ(device->UnlockGlobalRange("secret"), CJolvoOpalDevice::kSetRefused);
  EXPECT_TRUE(journal_has("EndSession"));
  EXPECT_EQ(tper->open_sessions(), 0u);
  EXPECT_TRUE(tper->data_locked());
}

TEST_F(OpalDeviceTest, TperGivingTheHostsOwnSessionNumberStillWorks) {
  make({});
  // The reply then carries 257 twice, so the TPer's number has to be found by its place in the
  // list.
  tper->assign_tsn(CJolvoOpalDevice::kHostSession);
  ASSERT_EQ(device->Discovery0(), 0);
  EXPECT_EQ(device->UnlockGlobalRange("secret"), 0);
  EXPECT_FALSE(tper->data_locked());
  EXPECT_EQ(tper->open_sessions(), 0u);
}

TEST_F(OpalDeviceTest, BothOpalVersionsUseTheOpal2ComId) {
  make({.opal1 = true, .opal2 = true});
  ASSERT_EQ(device->Discovery0(), 0);
  EXPECT_EQ(device->ssc_code(), 0x0203);
  EXPECT_EQ(device->UnlockGlobalRange("secret"), 0);
  // 4096 is 0x1000, the Opal 2 ComID, and it has to appear in each journal line. Opal 1 alone
  // gives 0x07FE below.
  for (auto& line : sim::journal("opal").lines()) EXPECT_NE(line.find("ComID 4096"), std::string::npos) << line;

  make({.opal1 = true, .opal2 = false});
  ASSERT_EQ(device->Discovery0(), 0);
  EXPECT_EQ(device->GetBaseComId(), 0x07FE);
}

TEST_F(OpalDeviceTest, SpoiledRepliesCountAsRefused) {
  struct Case {
    const char* what;
    int on_reply;  // 1: the SyncSession, 2: the Set reply
    sim::OpalReplyFault fault;
    int want;
  } cases[] = {
      {"StartSession not ready", 1, sim::OpalReplyFault::Empty, CJolvoOpalDevice::kNoSession},
      {"StartSession length beyond the transfer", 1, sim::OpalReplyFault::BadLength, CJolvoOpalDevice::kNoSession},
      {"StartSession truncated", 1, sim::OpalReplyFault::Truncated, CJolvoOpalDevice::kNoSession},
      {"Set not ready", 2, sim::OpalReplyFault::Empty, CJolvoOpalDevice::kSetRefused},
      {"Set truncated", 2, sim::OpalReplyFault::Truncated, CJolvoOpalDevice::kSetRefused},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    make({});
    ASSERT_EQ(device->Discovery0(), 0);
    if (c.on_reply == 1) {
      tper->fault_next_reply(c.fault, 60);
    } else {
      // Spoil the second reply: let the first through by faulting after StartSession is answered.
      struct Delayed : TperInvoker {
        using TperInvoker::TperInvoker;
        int security_recv(uint32_t i, uint8_t* b, uint32_t l, uint8_t p, uint16_t c) override {
          if (++receives == 3) tper->fault_next_reply(fault, 60);  // after discovery and SyncSession
          return TperInvoker::security_recv(i, b, l, p, c);
        }
        int receives = 0;
        sim::OpalTper* tper = nullptr;
        sim::OpalReplyFault fault{};
      };
      auto inv = std::make_unique<Delayed>(tper);
      inv->tper = tper;
      inv->fault = c.fault;
      // The new device knows nothing of the drive yet. Its own discovery below is receive 1, the
      // SyncSession is 2 and the Set reply is 3, the count the override waits for.
      device = std::make_unique<CJolvoOpalDevice>(std::move(inv), 0);
      ASSERT_EQ(device->Discovery0(), 0);
    }
    EXPECT_EQ(device->UnlockGlobalRange("secret"), c.want);
    // In the Set rows StartSession had already left 0 here, so FAIL shows that the spoiled reply
    // replaced it.
    EXPECT_EQ(device->last_status(), opal::kStatusFail);
    // With the first reply spoiled no session was opened on the host's side, so an EndSession is
    // expected in the Set rows alone.
    EXPECT_EQ(journal_has("EndSession"), c.on_reply == 2);
  }
}

TEST_F(OpalDeviceTest, TransportErrorIsReturnedUnchanged) {
  make({});
  ASSERT_EQ(device->Discovery0(), 0);
  // Set after discovery, so the StartSession send is what fails; the error must not turn into
  // kNoSession.
  invoker->send_error = 1167;
  EXPECT_EQ(device->UnlockGlobalRange("secret"), 1167);
  EXPECT_EQ(tper->open_sessions(), 0u);
}

// The length field does not count its own four bytes: a 12-byte and a 16-byte descriptor make 48 +
// 16 + 20 = 84 bytes and a length of 80. A nonzero header_length replaces it, so that the header
// can claim more than there is.
Bytes discovery(std::initializer_list<Bytes> descriptors, uint32_t header_length = 0) {
  Bytes d(48, 0);
  for (auto& x : descriptors) d.insert(d.end(), x.begin(), x.end());
  uint32_t length = header_length ? header_length : static_cast<uint32_t>(d.size() - 4);
  for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
  return d;
}

Bytes descriptor(uint16_t code, Bytes data) {
  const auto length = static_cast<uint8_t>(data.size());
  data.insert(data.begin(), {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0x10, length});
  return data;
}

TEST_F(OpalDeviceTest, DiscoveryReadsLockingBitsAndStaysWithinTheReply) {
  make({});
  Bytes opal2 = descriptor(0x0203, {0x10, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  auto locking = [](uint8_t b0) { return descriptor(0x0002, {b0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); };
  struct Case {
    const char* what;
    Bytes reply;
    bool locked;
    uint16_t comid;
  } cases[] = {
      {"enabled, not locked", discovery({locking(0x03), opal2}), false, 0x1000},
      {"enabled and locked", discovery({locking(0x07), opal2}), true, 0x1000},
      {"locked but not enabled", discovery({locking(0x05), opal2}), false, 0x1000},
      {"locked but no SSC", discovery({locking(0x07)}), false, 0},
      {"empty first descriptor", discovery({descriptor(0x0002, {}), locking(0x07), opal2}), false, 0},
      {"short Opal 2 descriptor", discovery({locking(0x07), descriptor(0x0203, {0x10})}), true, 0x1000},
  };
  // One device serves all rows, so they also check that old results are cleared: the row without
  // an SSC expects ComID 0 right after rows that gave 0x1000. In the empty row the zero length
  // ends the walk before the later descriptors.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    tper->set_discovery(c.reply);
    ASSERT_EQ(device->Discovery0(), 0);
    EXPECT_EQ(device->IsLocked(), c.locked);
    EXPECT_EQ(device->GetBaseComId(), c.comid);
  }

  // A header claiming far more than the 2048 bytes received, with descriptors up to the last byte.
  Bytes runaway = discovery({locking(0x07), opal2}, 0xFFFFFFFF);
  // From 84 bytes, seven fillers of 254 reach 1862; an eighth would pass 2048. The final
  // descriptor starts there and would end at 2121, so the walk must drop it and keep what it read
  // before.
  while (runaway.size() + 4 + 250 <= 2048) {
    Bytes filler = descriptor(0x0400, Bytes(250, 0xAB));
    runaway.insert(runaway.end(), filler.begin(), filler.end());
  }
  // The last descriptor says 255 data bytes; fewer arrived.
  runaway.insert(runaway.end(), {0x04, 0x01, 0x10, 0xFF});
  runaway.resize(2048, 0xCD);
  tper->set_discovery(runaway);
  ASSERT_EQ(device->Discovery0(), 0);
  EXPECT_TRUE(device->IsLocked());
}

}  // namespace
}  // namespace jolvo

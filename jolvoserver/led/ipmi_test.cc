/*
 * Runs the IPMI functions against a simulated machine and judges them by the journals it leaves:
 * "ipmi" holds the request bytes in hex, "wmi" the provider calls. Tests describe a BMC as JSON,
 * make() turns it into a fresh machine, and the calls then go through the public functions of
 * ipmi.h. Since the drive-state call returns 0 even on failure, its failure cases are told apart
 * by the number of requests sent and by the log.
 */
#include "jolvoserver/led/ipmi.h"

#include <gtest/gtest.h>

#include "jolvoserver/platform/testing/log_capture.h"
#include "port/sim/bmc.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/machine.h"

namespace {

// A machine whose BMC answers as machine.json "bmc" says.
class IpmiTest : public ::testing::Test {
 protected:
  std::unique_ptr<sim::TestMachine> machine;

  // The learnt server type is process-wide and outlives a machine, so it must be forgotten here,
  // or a row would run with the type of the row before. Clearing the journals last keeps entries
  // made during construction out of the expected requests. A null `bmc` leaves the key out of the
  // machine's state.
  void make(sim::json bmc) {
    machine.reset();
    sim::MachineBuilder b;
    if (!bmc.is_null()) b.state()["bmc"] = bmc;
    machine = std::make_unique<sim::TestMachine>(b);
    reset_dell_server_type();
    sim::clear_journals();
  }
  void SetUp() override { make({{"server_type", 0x30}, {"bays", {{{"bdf", "0000:3b:00.0"}, {"bay", 1}, {"slot", 4}}}}}); }
  void TearDown() override {
    sim::faults().clear();
    machine.reset();
  }
  static std::vector<std::string> requests() { return sim::journal("ipmi").lines(); }
  // Adds one for each journal line that equals the provider lookup, so a command that reused an
  // open session would make the count too low.
  static int sessions() {
    int n = 0;
    for (auto& l : sim::journal("wmi").lines()) n += l == "GetObject Microsoft_IPMI";
    return n;
  }
};

TEST_F(IpmiTest, CommandLinesBecomeRawRequests) {
  struct Row {
    const char* line;
    std::vector<std::string> sent;
  } rows[] = {
      {"ipmitool raw 0x30 0x70 0x0c 0x01", {"30 70 0c 01"}},
      {"raw 6 1", {"06 01"}},
      {"ipmitool raw 0x30", {}},
      {"ipmitool raw 0x30 0x70 0x0c 0 && ipmitool raw 6 1", {"30 70 0c 00", "06 01"}},
      {"ipmitool raw 0x30 x1 5 & raw 6 1x 0x1ff", {"06 01 ff"}},  // no number in "x1"; low 8 bits
  };
  // "raw 0x30" has a netfn but no command, so neither a request nor a session is expected. In the
  // last row "x1" drops the whole first command although a 5 follows, while "1x" is read as 1 and
  // 0x1ff is sent as ff.
  for (const Row& r : rows) {
    sim::clear_journals();
    EXPECT_EQ(send_ipmi_command(r.line), 0);
    EXPECT_EQ(requests(), r.sent) << r.line;
    // Each command on a session of its own, closed after it.
    EXPECT_EQ(sessions(), static_cast<int>(r.sent.size())) << r.line;
    EXPECT_FALSE(ipmi_transport().is_open());
  }
}

TEST_F(IpmiTest, ResponseLengthIsBoundedByCapacityAndByTheReturnedArray) {
  struct Row {
    sim::json answer;
    int capacity;
    int length;
  } rows[] = {
      {{{"netfn", 6}, {"cmd", 1}, {"data", sim::json::array()}}, 16, 0},  // ResponseDataSize 1
      {{{"netfn", 6}, {"cmd", 1}, {"data", {1, 2, 3, 4, 5}}}, 16, 5},
      {{{"netfn", 6}, {"cmd", 1}, {"data", {1, 2, 3, 4, 5}}}, 3, 3},
      {{{"netfn", 6}, {"cmd", 1}, {"data", {1, 2}}, {"response_size", 200}}, 16, 2},
  };
  // ResponseDataSize counts the completion code as well, which is why a reply without data has
  // size 1 and length 0. In the last row the claimed 200 must give way to the two bytes really in
  // the array.
  for (const Row& r : rows) {
    make({{"answers", {r.answer}}});
    uint8_t response[16] = {};
    int length = r.capacity;
    // Starts at a value the BMC does not answer with, so the 0 checked below proves that the call
    // stored the code.
    uint8_t ccode = 0xEE;
    ASSERT_EQ(ipmi_cmdraw_ms(0x01, 0x06, 0, 0x20, nullptr, 0, response, &length, &ccode, false), 0) << r.answer;
    EXPECT_EQ(length, r.length) << r.answer;
    EXPECT_EQ(ccode, 0);
    if (r.length > 0) {
      EXPECT_EQ(response[0], 1);
    }
    // The request leaves its session open; without this close the handle count after the loop
    // would not be 0.
    ipmi_close_ms();
  }
  EXPECT_EQ(sim::open_handle_count(), 0u);
}

TEST_F(IpmiTest, ProviderFailuresAreMinusOne) {
  uint8_t response[8];
  int length = sizeof response;
  uint8_t ccode = 0;
  sim::faults().add({.fn = "ExecMethod"});
  EXPECT_EQ(ipmi_cmdraw_ms(0x01, 0x06, 0, 0x20, nullptr, 0, response, &length, &ccode, false), -1);
  ipmi_close_ms();
  // With no "bmc" in the machine's state the open itself fails, whereas the fault above fails the
  // request's method call.
  make(nullptr);  // no provider
  EXPECT_EQ(ipmi_open_ms(false), -1);
  EXPECT_EQ(ipmi_cmdraw_ms(0x01, 0x06, 0, 0x20, nullptr, 0, response, &length, &ccode, false), -1);
  EXPECT_FALSE(ipmi_transport().is_open());
  EXPECT_EQ(sim::open_handle_count(), 0u);
}

TEST_F(IpmiTest, BackplaneRequestsPerServerType) {
  struct Row {
    int type;
    const char* bay_request;
    const char* state_request;
  } rows[] = {
      {0x30, "30 d5 01 37 06 00 00 00 3b 00", "30 d5 00 34 0e 00 00 00 0e 00 01 04 22 00 00 00 00 00 00 00 00 00"},
      {0x11, "30 d5 01 07 06 00 00 00 3b 00", "30 d5 00 04 0e 00 00 00 0e 00 01 04 22 00 00 00 00 00 00 00 00 00"},
      {0x20, "30 d5 01 17 06 00 00 00 3b 00", "30 d5 00 14 0e 00 00 00 0e 00 01 04 22 00 00 00 00 00 00 00 00 00"},
      {0x51, "30 d5 01 37 06 00 00 00 3b 00", "30 d5 00 34 0e 00 00 00 0e 00 01 04 22 00 00 00 00 00 00 00 00 00"},
  };
  // The third byte separates the bay lookup (01) from the state change (00). The lookup ends in
  // the bus, 3b, and its answer of bay 1, slot 4 returns in the second request as "01 04",
  // followed by the state 22.
  for (const Row& r : rows) {
    make({{"server_type", r.type}, {"bays", {{{"bdf", "0000:3b:00.0"}, {"bay", 1}, {"slot", 4}}}}});
    EXPECT_EQ(dell_set_drive_state(0x3b, 0, 0, 0x22), 0);
    EXPECT_EQ(requests(), (std::vector<std::string>{"06 59 00 dd 02 00", r.bay_request, r.state_request})) << r.type;
    // The type is learnt once.
    sim::clear_journals();
    // A state other than the first call's 0x22 shows that this second call reached the bay. Two
    // requests instead of three mean the type was not asked for again.
    dell_set_drive_state(0x3b, 0, 0, 0x0A);
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests()[0].substr(0, 8), "30 d5 01");
    auto states = sim::Machine::get().module<sim::Bmc>().drive_states();
    EXPECT_EQ(states[std::make_pair(1, 4)], 0x0A);
  }
}

TEST_F(IpmiTest, BackplaneFailuresStopBeforeAnotherBayIsSet) {
  struct Row {
    sim::json bmc;
    size_t requests;
    const char* log;
  } rows[] = {
      {{{"server_type", 0x99}}, 1, "debug Unable to determine Dell Server type"},
      {{{"server_type", 0x30}, {"answers", {{{"netfn", 6}, {"cmd", 0x59}, {"completion_code", 0xC1}}}}}, 1,
       "debug Unable to issue IPMI command GetSystemInfo"},
      {{{"server_type", 0x30}}, 2, "error Unable to determine the bay and slot of device 3b:0.0"},  // unknown bay
      // A failing code or a short reply must not read as bay 0, slot 0.
      {{{"server_type", 0x30},
        {"answers", {{{"netfn", 0x30}, {"cmd", 0xD5}, {"data0", 1}, {"completion_code", 0xC1}, {"data", sim::json::array()}}}}},
       2, "error Unable to determine the bay and slot of device 3b:0.0"},
      {{{"server_type", 0x30}, {"answers", {{{"netfn", 0x30}, {"cmd", 0xD5}, {"data0", 1}, {"data", {0, 0, 0}}}}}}, 2,
       "error Unable to determine the bay and slot of device 3b:0.0"},
      {{{"server_type", 0x30},
        {"bays", {{{"bdf", "0000:3b:00.0"}, {"bay", 1}, {"slot", 4}}}},
        {"answers", {{{"netfn", 0x30}, {"cmd", 0xD5}, {"data0", 0}, {"completion_code", 0xC0}}}}},
       3, "error Unable to set the drive state of device 3b:0.0"},
  };
  // The request count tells where the call stopped: 1 at the server type, 2 at the bay lookup, 3
  // once the state change was sent and refused.
  for (const Row& r : rows) {
    make(r.bmc);
    LogCapture log;
    EXPECT_EQ(dell_set_drive_state(0x3b, 0, 0, 0x22), 0);
    EXPECT_EQ(requests().size(), r.requests) << r.bmc;
    EXPECT_TRUE(log.has(r.log)) << r.bmc;
  }
}

}  // namespace

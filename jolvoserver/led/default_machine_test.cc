// The LED manager on the default simulated machine, as the server starts it, and what a user sees
// of it with `jolvo-sim show`.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "jolvoserver/led/ipmi.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/led/testing/led_machine.h"
#include "port/sim/control.h"
#include "port/sim/machine.h"

#ifndef JOLVO_SIM_BIN
#error "the build passes the jolvo-sim program"
#endif

namespace {

// Runs the jolvo-sim program on the given machine folder and returns what it printed. Error output
// is merged in, so a failing run shows its message in the test's output.
std::string show(const std::string& folder) {
  std::string cmd = "JOLVO_MACHINE=" + folder + " " JOLVO_SIM_BIN " show 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// True if a single line holds all cells. Each must stand between spaces, so "1" does not match
// inside "0x10", and the search for a cell starts where the one before it was found.
bool has_row(const std::string& text, const std::vector<std::string>& cells) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = 0;
    bool all = true;
    for (auto& c : cells) {
      at = line.find(" " + c + " ", at);
      if (at == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

TEST(LedDefaultMachine, LocateShowsOnTheBayAndInJolvoSimShow) {
  sim::TestMachine machine;
  auto handle = open_kernel_interface();
  ASSERT_TRUE(handle);
  // The detected server type is kept for the whole process; clearing it makes this machine be
  // asked afresh.
  reset_dell_server_type();
  auto led = std::make_shared<JolvoLedManager>(handle);
  jvapi::LedConfig c;
  ASSERT_EQ(led->load_led_config(c), 0);
  EXPECT_EQ(c.led_bdf_size(), 8);
  led->apply_led_config(c);
  int32_t id = 0;
  // The address holds bus, device and function in a byte each: 0x5d0200 is the slot listed below
  // as 0000:5d:02.0.
  ASSERT_EQ(led->get_slot_id(0x5d0200, id), 0);
  EXPECT_EQ(id, 1);

  PdLedInfo nvme0;
  nvme0.slot_addr = 0x5d0200;
  nvme0.dev_addr = 0x5e0000;
  nvme0.state = jvapi::PDS_ONLINE;
  led->locate_pd_led(nvme0);
  nvme0.slot_addr = 0xd70300;  // nvme5's bay
  nvme0.state = jvapi::PDS_FAILED;
  led->update_pd_led(nvme0);
  dell_set_drive_state(0x5e, 0, 0, 0x0A);

  // Nothing is served yet, so the tool shows the starting state and none of the LED changes made
  // above.
  std::string before = show(machine.folder());
  EXPECT_NE(before.find("as the machine starts"), std::string::npos) << before;
  EXPECT_TRUE(has_row(before, {"0000:5d:02.0", "1", "off", "off"})) << before;

  ASSERT_NO_THROW(sim::Machine::get().serve());
  std::string live = show(machine.folder());
  EXPECT_NE(live.find("live from the running server"), std::string::npos) << live;
  EXPECT_TRUE(has_row(live, {"0000:5d:02.0", "1", "off", "on"})) << live;   // attention off, power on
  EXPECT_TRUE(has_row(live, {"0000:d7:03.0", "6", "on", "off"})) << live;   // failure
  EXPECT_TRUE(has_row(live, {"0", "0", "0x0a"})) << live;                   // nvme0's backplane bay
  // Letting the manager go must put the located slot back to off.
  led.reset();
  live = show(machine.folder());
  EXPECT_TRUE(has_row(live, {"0000:5d:02.0", "1", "off", "off"})) << live;
}

}  // namespace

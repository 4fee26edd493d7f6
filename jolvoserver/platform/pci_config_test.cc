/*
 * Drives PciDevice through the simulated kernel driver against a PCI space that the tests fill by
 * hand. The fixture builds a machine first and then opens the driver handle on it; the space
 * belongs to the current machine, so functions are defined after that. Besides return values, the
 * tests look at the journal of requests that reached the driver and at the captured log.
 */
#include "jolvoserver/platform/pci_config.h"

#include <gtest/gtest.h>

#include <cstring>

#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/journal.h"
#include "port/sim/pci_space.h"

namespace {

// Packed from the low byte up as function 3, device 2, bus 1 and domain 0.
constexpr uint64_t kFn = 0x00010203;  // 0000:01:02.3

class PciConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::faults().clear();
    sim::clear_journals();
    machine_ = std::make_unique<sim::TestMachine>(sim::MachineBuilder());
    h_ = open_kernel_interface();
    ASSERT_TRUE(h_);
  }
  void TearDown() override {
    sim::faults().clear();
    // The handle was opened on this machine, so it goes first.
    h_.reset();
    machine_.reset();
  }
  sim::PciSpace& space() { return sim::Machine::get().module<sim::PciSpace>(); }
  // A function with the capability list bit and these (offset, id, next) entries.
  void define(std::initializer_list<std::array<uint32_t, 3>> caps, uint8_t pointer) {
    space().define(kFn);
    space().write(kFn, 0x06, 2, 0x10);
    space().write(kFn, 0x34, 1, pointer);
    // An entry is two bytes, the id at its offset and the next pointer right above it.
    for (auto& c : caps) {
      space().write(kFn, c[0], 1, c[1]);
      space().write(kFn, c[0] + 1, 1, c[2]);
    }
  }
  // Built with the fixture, before SetUp runs, so messages from opening the driver are captured as
  // well.
  LogCapture log_;
  std::unique_ptr<sim::TestMachine> machine_;
  JolvoHandlePtr h_;
};

TEST_F(PciConfigTest, CapabilityWalks) {
  // Entries are written as given, so broken lists can be set up. Low pointer bits are ignored:
  // 0x42 means 0x40 and a next of 0x53 means 0x50, while 0x01 and 0x03 become 0, which is no list,
  // even with a matching id at offset 0.
  struct Case {
    const char* name;
    std::vector<std::array<uint32_t, 3>> caps;
    uint8_t pointer;
    bool status_bit;
    uint8_t wanted;
    int found;
  } cases[] = {
      {"found second", {{0x40, 0x01, 0x50}, {0x50, 0x10, 0x00}}, 0x40, true, 0x10, 0x50},
      {"absent", {{0x40, 0x01, 0x50}, {0x50, 0x05, 0x00}}, 0x40, true, 0x10, -1},
      {"no capability bit", {{0x40, 0x10, 0x00}}, 0x40, false, 0x10, -1},
      {"pointer 0x01", {{0x00, 0x10, 0x00}}, 0x01, true, 0x10, -1},
      {"pointer 0x03", {}, 0x03, true, 0x10, -1},
      {"low bits of next masked", {{0x40, 0x01, 0x53}, {0x50, 0x10, 0x00}}, 0x42, true, 0x10, 0x50},
      {"loop 0x40 -> 0x50 -> 0x40", {{0x40, 0x01, 0x50}, {0x50, 0x05, 0x40}}, 0x40, true, 0x10, -1},
      {"found before the loop closes", {{0x40, 0x01, 0x50}, {0x50, 0x10, 0x40}}, 0x40, true, 0x10, 0x50},
      {"id 0xFF ends", {{0x40, 0xFF, 0x50}, {0x50, 0x10, 0x00}}, 0x40, true, 0x10, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entries are written separately below because define() takes an initializer list and the
    // case holds a vector.
    define({}, c.pointer);
    for (auto& cap : c.caps) {
      space().write(kFn, cap[0], 1, cap[1]);
      space().write(kFn, cap[0] + 1, 1, cap[2]);
    }
    // define() has just set the capability bit, so a case without it must clear the register
    // afterwards.
    if (!c.status_bit) space().write(kFn, 0x06, 2, 0);
    // The entry count below must cover this walk alone.
    sim::clear_journals();
    EXPECT_EQ((PciDevice{kFn, h_}.find_capability(c.wanted)), c.found);
    if (!c.status_bit) {
      // Only the status register was read.
      EXPECT_EQ(sim::journal("kernel_driver").entries().size(), 1u);
    }
  }
}

TEST_F(PciConfigTest, ExtendedCapabilityWalks) {
  // A header holds the id in its low 16 bits and the next offset from bit 20 up, so 0x0001 |
  // (0x180 << 20) leads from 0x100 to 0x180. The next offset 0x003 loses its low bits, becomes 0
  // and ends the list.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> headers;  // offset, header
    bool pcie;
    uint16_t wanted;
    int found;
  } cases[] = {
      {"first", {{0x100, 0x0001}}, true, 0x0001, 0x100},
      {"chained", {{0x100, 0x0001u | (0x180u << 20)}, {0x180, 0x0029}}, true, 0x0029, 0x180},
      {"no PCIe capability", {{0x100, 0x0029}}, false, 0x0029, -1},
      {"zero header", {}, true, 0x0029, -1},
      {"next below 0x004", {{0x100, 0x0001u | (0x003u << 20)}}, true, 0x0029, -1},
      {"loop", {{0x100, 0x0001u | (0x180u << 20)}, {0x180, 0x0002u | (0x100u << 20)}}, true, 0x0029, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without PCIe the entry at 0x40 gets id 0x01: the ordinary list can still be walked, but the
    // id 0x10 that the extended walk requires is missing.
    define({{0x40, c.pcie ? 0x10u : 0x01u, 0x00}}, 0x40);
    for (auto& [at, header] : c.headers) space().write(kFn, at, 4, header);
    EXPECT_EQ((PciDevice{kFn, h_}.find_ext_capability(c.wanted)), c.found);
  }
}

TEST_F(PciConfigTest, VanishedDeviceReadsAllOnes) {
  // Bus 0xFF, device 0x1F, function 7: the highest numbers each field can have.
  PciDevice dev{0x00FF1F07, h_};  // nothing there
  EXPECT_EQ(dev.read8(0), 0xFF);
  EXPECT_EQ(dev.read16(0), 0xFFFF);
  EXPECT_EQ(dev.read32(0), 0xFFFFFFFFu);
  EXPECT_EQ(dev.find_capability(0x10), -1);
  // A device that vanishes under a walk: the header reads all ones.
  define({{0x40, 0x10, 0x00}}, 0x40);
  // The list held the wanted id until this point, so the -1 results come from the removal.
  space().remove(kFn);
  EXPECT_EQ((PciDevice{kFn, h_}.find_capability(0x10)), -1);
  EXPECT_EQ((PciDevice{kFn, h_}.find_ext_capability(0x29)), -1);
}

TEST_F(PciConfigTest, ReadsAndWrites) {
  define({}, 0);
  PciDevice dev{kFn, h_};
  sim::clear_journals();
  // The value is wider than 16 bits on purpose; the request must carry 0x2345.
  EXPECT_EQ(dev.write16(0x80, 0x12345), 0);
  auto e = sim::journal("kernel_driver").entries();
  ASSERT_EQ(e.size(), 1u);
  PciConfigRequest sent;
  // The journal entry is 16 bytes longer than the request, which starts at byte 12 of it.
  ASSERT_EQ(e[0].bytes.size(), 16u + 24u);
  std::memcpy(&sent, e[0].bytes.data() + 12, sizeof sent);
  EXPECT_EQ(sent.address, kFn);
  EXPECT_EQ(sent.offset, 0x80u);
  EXPECT_EQ(sent.value, 0x2345u);
  EXPECT_EQ(sent.width, 2u);
  // The upper half reads as zero, which shows that the 16-bit write touched two bytes only.
  EXPECT_EQ(dev.read32(0x80), 0x2345u);
  EXPECT_EQ(dev.write8(0x83, 0x9A), 0);
  EXPECT_EQ(dev.read8(0x83), 0x9A);
  // Configuration space is little-endian, so the byte at 0x83 is the high half of the word at
  // 0x82.
  EXPECT_EQ(dev.read16(0x82), 0x9A00);

  // The rule is good for two calls, one for the read and one for the write that follow.
  sim::faults().add({.fn = "KernelDriver", .times = 2, .error = 1167});
  EXPECT_EQ(dev.read16(0x80), 0xFFFF);
  EXPECT_TRUE(log_.has("debug Failed to read pci config of 0000:01:02.3, error = 1167"));
  EXPECT_EQ(dev.write32(0x80, 1), -5);
  EXPECT_TRUE(log_.has("warning Failed to write pci config."));

  // A missing handle gives -2 on a write, not the -5 of a failed request, while a read shows all
  // ones in both cases.
  PciDevice none{kFn, nullptr};
  EXPECT_EQ(none.read8(0), 0xFF);
  EXPECT_EQ(none.write8(0, 1), -2);
  EXPECT_TRUE(log_.has("warning __pci_config_read: Failed to get jolvo handle"));
  EXPECT_TRUE(log_.has("warning __pci_config_write: Failed to get jolvo handle"));
}

TEST_F(PciConfigTest, RootPortsOfTheMachine) {
  sim::MachineBuilder b;
  b.state()["pci"]["root_ports"] =
      sim::json::array({sim::json{{"bdf", "0000:5d:02.0"}, {"slot", 3}, {"slot_led", true}, {"npem", true}}});
  h_.reset();
  machine_.reset();  // one machine at a time
  machine_ = std::make_unique<sim::TestMachine>(b);
  h_ = open_kernel_interface();
  // Gives 0x005D0200, the packed form of 0000:5d:02.0.
  PciDevice port{(0x5dull << 16) | (0x02 << 8), h_};
  int pcie = port.find_capability(0x10);
  ASSERT_GT(pcie, 0);
  // The slot capabilities register lies 0x14 into the PCI Express capability and holds the slot
  // number from bit 19 up; the builder asked for slot 3.
  EXPECT_EQ(port.read32(pcie + 0x14) >> 19, 3u);  // physical slot number
  // 0x29 is the extended capability for enclosure management (NPEM), which the builder's npem flag
  // asks for.
  EXPECT_GT(port.find_ext_capability(0x29), 0);
}

}  // namespace

/*
 * Tests the LED manager on a simulated PCI machine, and the word conversions by themselves. The
 * fixture opens a handle on the machine, brings three slots to a known register value and builds a
 * manager. A test then applies a configuration, asks for a pattern through a drive record, and
 * looks at the registers in the simulated space, the writes in the driver journal or the log.
 * Journal entries pile up, so a test clears them just before the step it wants to examine.
 */
#include "jolvoserver/led/led_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "jolvoserver/led/ipmi.h"
#include "jolvoserver/led/testing/led_machine.h"
#include "jolvoserver/persistence/shutdown_cleaner.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "port/sim/faults.h"

namespace {

using namespace led_testing;

// The power indicator is bits 9:8 and the attention indicator bits 7:6, with 01 for on, 10 for
// blink and 11 for off. 0x13DF has 11 in both, and bit 10, Power Controller Control, is 0. The
// other set bits reveal a write that disturbs its neighbours.
constexpr uint32_t kStart = 0x13DF;  // both indicators off, other Slot Control bits set, power on

// Members are built in this order before SetUp runs and destroyed in reverse. The machine must
// come first, because the handle is opened on it and the manager still writes registers while it
// is being destroyed.
class LedManagerTest : public ::testing::Test {
 protected:
  sim::TestMachine machine{slot_machine()};
  std::shared_ptr<JolvoHandle> handle = open_kernel_interface();
  std::shared_ptr<JolvoLedManager> led;

  void SetUp() override {
    // A null handle ends SetUp here; gtest then skips the test body but still runs TearDown.
    ASSERT_TRUE(handle);
    reset_dell_server_type();
    sim::clear_journals();
    // kNpem and kBuiltin stay as the machine built them, so a test that compares their whole
    // registers has to write a starting value first.
    for (uint64_t s : {kSlotA, kSlotB, kBare}) config_write(s, kSlotControl, 2, kStart);
    led = std::make_shared<JolvoLedManager>(handle);
  }
  void TearDown() override { led.reset(); }
  void apply(jvapi::LedConfig c) {
    led->apply_led_config(c);
  }
  // A configuration of the three indicator slots, numbered from 1.
  static jvapi::LedConfig three_slots() {
    // Addresses and domains are parallel lists, joined by index.
    jvapi::LedConfig c;
    for (uint64_t s : {kSlotA, kSlotB, kBare}) {
      c.add_led_bdf(static_cast<uint32_t>(s));
      c.add_led_domain(0);
    }
    c.set_slot_id_offset(1);
    return c;
  }
  // The device address is kDrive whatever the slot, because the backplane route goes by the device
  // and not by the slot. The state can stay at its default where the call itself names the
  // pattern.
  static PdLedInfo drive(uint64_t slot, jvapi::PhysicalDriveState state = jvapi::PDS_ONLINE) {
    PdLedInfo info;
    info.slot_addr = static_cast<int64_t>(slot);
    info.dev_addr = static_cast<int64_t>(kDrive);
    info.path = "\\\\?\\pci#ven_1e4b";
    info.state = state;
    return info;
  }
  // Reads the simulated space directly and not through the manager's handle, so the check does not
  // depend on the code under test.
  uint32_t slot_control(uint64_t s) { return config_read(s, kSlotControl, 2); }
};

// The hotspare flag changes the result for PDS_UNCONFIGURED_GOOD alone: a missing or online drive
// with the flag set still gives missing or normal.
TEST(LedWords, StatePatternsAndWords) {
  struct Row {
    jvapi::PhysicalDriveState state;
    bool hotspare;
    LedPattern want;
  } rows[] = {
      {jvapi::PDS_FAILED, false, jvapi::LP_FAILURE},         {jvapi::PDS_UNCONFIGURED_BAD, false, jvapi::LP_FAILURE},
      {jvapi::PDS_REBUILD, false, jvapi::LP_REBUILD},        {jvapi::PDS_MISSING, true, jvapi::LP_MISSING},
      {jvapi::PDS_UNCONFIGURED_GOOD, false, jvapi::LP_NORMAL}, {jvapi::PDS_UNCONFIGURED_GOOD, true, jvapi::LP_HOTSPARE},
      {jvapi::PDS_ONLINE, true, jvapi::LP_NORMAL},           {jvapi::PDS_OFFLINE, false, jvapi::LP_NORMAL},
      {jvapi::PDS_FOREIGN, false, jvapi::LP_NORMAL},         {jvapi::PDS_UNKNOWN, false, jvapi::LP_NORMAL},
  };
  for (const Row& r : rows) {
    PdLedInfo info;
    info.state = r.state;
    info.hotspare = r.hotspare;
    info.locating = true;  // not consulted
    EXPECT_EQ(led_pattern_of(info), r.want) << r.state << " " << r.hotspare;
  }
  // Pattern and type words match in any case, but state words only in the listed spellings, so
  // "oN" falls back to off. "none" is no pattern word and falls back to normal.
  EXPECT_EQ(led_pattern_from_string("HotSpare"), jvapi::LP_HOTSPARE);
  EXPECT_EQ(led_pattern_from_string("none"), jvapi::LP_NORMAL);
  EXPECT_EQ(led_pattern_to_string(jvapi::LP_NONE), "unknown");
  EXPECT_EQ(led_state_from_string("On"), jvapi::LS_ON);
  EXPECT_EQ(led_state_from_string("oN"), jvapi::LS_OFF);
  EXPECT_EQ(led_state_from_string("Blink"), jvapi::LS_BLINK);
  EXPECT_EQ(led_type_from_string("attn"), jvapi::LT_ATTN);
  EXPECT_EQ(led_type_from_string("power"), jvapi::LT_UNKNOWN);
  EXPECT_EQ(led_state_to_string(jvapi::LS_BLINK), "BLINK");
  EXPECT_EQ(led_type_to_string(jvapi::LT_UNKNOWN), "UNKNOWN");
}

// The expected words follow from kStart. Failure is power off (11) and attention on (01), so the
// low byte 0xDF becomes 0x5F and the word 0x135F; rebuild has both on, giving 0x115F. The register
// is not restored between rows, which also shows that a pattern fully replaces the one before it.
TEST_F(LedManagerTest, EachPatternWritesItsTwoFieldsAndKeepsTheOtherBits) {
  apply(three_slots());
  struct Row {
    LedPattern pattern;
    uint32_t slot_control;
  } rows[] = {
      {jvapi::LP_FAILURE, 0x135F}, {jvapi::LP_REBUILD, 0x115F},  {jvapi::LP_LOCATE, 0x11DF},
      {jvapi::LP_HOTSPARE, 0x12DF}, {jvapi::LP_MISSING, 0x13DF}, {jvapi::LP_NORMAL, 0x13DF},
  };
  for (const Row& r : rows) {
    sim::journal("kernel_driver").clear();
    led->set_pd_led_pattern(drive(kSlotA), r.pattern);
    EXPECT_EQ(slot_control(kSlotA), r.slot_control) << led_pattern_to_string(r.pattern);
    // One byte each, power first.
    auto writes = pci_writes(kSlotA);
    // Exactly two writes also means that no reset pattern was shown first, as three_slots names
    // none.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].offset, kSlotControl + 1);
    EXPECT_EQ(writes[1].offset, kSlotControl);
    EXPECT_EQ(writes[0].width, 1u);
  }
  int32_t id = 0;
  // The id is the index plus the offset, 1 + 1 for kSlotB. An unknown slot returns -2 and sets the
  // output to -1, so an older id does not survive in it.
  EXPECT_EQ(led->get_slot_id(kSlotB, id), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(led->get_slot_id(kAbsent, id), -2);
  EXPECT_EQ(id, -1);
}

TEST_F(LedManagerTest, ConfiguredValuesStayInsideTheirField) {
  // Bit 2 of the power value would be Power Controller Control: power off for a live drive.
  jvapi::LedConfig c = three_slots();
  c.set_use_conf_addr(true);
  (*c.mutable_pwr_state())[jvapi::LS_OFF] = 0xFF;
  (*c.mutable_pwr_state())[jvapi::LS_ON] = 0x05;
  (*c.mutable_pwr_state())[jvapi::LS_BLINK] = 0x06;
  (*c.mutable_attn_state())[jvapi::LS_OFF] = 0xFF;
  (*c.mutable_attn_state())[jvapi::LS_ON] = 0x7F;
  (*c.mutable_attn_state())[jvapi::LS_BLINK] = 0x80;
  apply(c);
  // Both indicators are off and the other bits are clear, so a stray bit would show in the results
  // below.
  config_write(kSlotA, kSlotControl, 2, 0x0000 | 0x03C0);
  // For locate, 0x05 & 0x03 gives power 1 and 0xFF & 0xC0 gives attention 0xC0, hence 0x01C0. For
  // failure, 0xFF is cut to 3 and 0x7F to 0x40, hence 0x0340. Bit 10 stays 0 both times.
  led->locate_pd_led(drive(kSlotA));
  EXPECT_EQ(slot_control(kSlotA), 0x01C0u);
  led->set_pd_led_pattern(drive(kSlotA), jvapi::LP_FAILURE);
  EXPECT_EQ(slot_control(kSlotA), 0x0340u);
}

TEST_F(LedManagerTest, ConfiguredPairsAndValuesExceptOnBuiltinSlots) {
  jvapi::LedConfig c = three_slots();
  c.set_use_conf_pattern(true);
  jvapi::LedPairState swapped;
  swapped.set_pwr(jvapi::LS_OFF);
  swapped.set_attn(jvapi::LS_BLINK);
  (*c.mutable_pattern())[jvapi::LP_LOCATE] = swapped;
  apply(c);
  // kBuiltin has the same bus, device and function as kSlotA but domain 0x10000. A configuration
  // entry with that domain is skipped, so the slot is added by a call of its own.
  config_write(kBuiltin, kSlotControl, 2, kStart);
  led->add_led_slot(kBuiltin, 9);
  EXPECT_TRUE(led->config_snapshot().slots[kBuiltin].use_builtin);
  led->locate_pd_led(drive(kSlotA));
  // The configured pair leaves the power field at 11 and sets attention to 10, which turns the low
  // byte 0xDF into 0x9F.
  EXPECT_EQ(slot_control(kSlotA), 0x139Fu);  // attention blinks
  led->locate_pd_led(drive(kBuiltin));
  EXPECT_EQ(slot_control(kBuiltin), 0x11DFu);  // the built-in locate pair
}

TEST_F(LedManagerTest, SlotsRegisterFromTheirCapabilities) {
  LogCapture log;
  // 0xAB marks the second byte, to show that NPEM updates leave it alone.
  config_write(kNpem, kNpemControl, 4, 0x0000AB00);
  jvapi::LedConfig c = three_slots();
  c.add_led_bdf(static_cast<uint32_t>(kNpem));
  c.add_led_bdf(static_cast<uint32_t>(kAbsent));
  apply(c);
  // This is a copy, so operator[] below cannot add a record to the manager's own table.
  auto slots = led->config_snapshot().slots;
  EXPECT_TRUE(slots[kSlotA].led_supported && slots[kSlotA].has_slot_control);
  EXPECT_EQ(slots[kSlotA].pwr_offset, kSlotControl + 1);
  EXPECT_FALSE(slots[kBare].led_supported);
  EXPECT_TRUE(slots[kBare].has_slot_control);
  EXPECT_TRUE(slots[kNpem].npem);
  EXPECT_EQ(slots[kNpem].npem_control_offset, kNpemControl);
  EXPECT_FALSE(slots[kAbsent].led_supported || slots[kAbsent].has_slot_control);
  EXPECT_TRUE(log.has("warning Failed to query LED reg of 0000:99:00.0"));
  // NPEM shows the normal pattern at once; a pattern replaces only the low byte.
  EXPECT_EQ(config_read(kNpem, kNpemControl, 4), 0x0000AB05u);
  led->set_pd_led_pattern(drive(kNpem), jvapi::LP_FAILURE);
  EXPECT_EQ(config_read(kNpem, kNpemControl, 4), 0x0000AB11u);

  // No indicators: refused, but a reset of all slots still writes the fields.
  sim::journal("kernel_driver").clear();
  led->set_pd_led_pattern(drive(kBare), jvapi::LP_FAILURE);
  EXPECT_TRUE(pci_writes(kBare).empty());
  EXPECT_TRUE(log.has("warning BDF (0000:5d:04.0) led is not supported, skip update led state with failure"));
  // The pattern call asks for led_supported, while the reset asks for a Slot Control or NPEM
  // register. kBare has the register without the indicators, so the first refuses it and the
  // second writes it.
  led->reset_all_slots(jvapi::LP_FAILURE);
  EXPECT_EQ(slot_control(kBare), 0x135Fu);
  EXPECT_TRUE(log.has("warning BDF (0000:99:00.0) reg not loaded, skip set led state with failure"));
  led->set_slot_pattern(0x770000, jvapi::LP_LOCATE);
  EXPECT_TRUE(log.has("warning BDF (0000:77:00.0) not found in map, skip update led state with locate"));
}

TEST_F(LedManagerTest, AFailedReadIsToldByItsResultNotByAllOnes) {
  apply(three_slots());
  // Every hot-plug enable set and the attention indicator off: the low byte really reads 0xFF.
  config_write(kSlotA, kSlotControl, 2, 0x03FF);
  LogCapture log;
  // The low byte becomes (0x40 & 0xC0) | (0xFF & 0x3F) = 0x7F. The power field already was 11, so
  // the high byte stays 0x03.
  led->set_pd_led_pattern(drive(kSlotA), jvapi::LP_FAILURE);
  EXPECT_EQ(slot_control(kSlotA), 0x037Fu);  // attention on, the enables kept
  EXPECT_FALSE(log.has("Read PCI configure space error"));
  // A read that the driver fails leaves the register unwritten.
  int fault = sim::faults().add(
      {.fn = "KernelDriver", .match = [](const sim::CallInfo& c) { return c.code == IOCTL_PCI_CONFIG_READ; }, .times = -1});
  sim::journal("kernel_driver").clear();
  led->locate_pd_led(drive(kSlotA));
  // Removed before the test ends, so that the manager's closing writes meet a working driver.
  sim::faults().remove(fault);
  EXPECT_TRUE(pci_writes(kSlotA).empty());
  // The two bytes are tried separately, power at 0x79 (121) and then attention at 0x78 (120), and
  // the first failure does not stop the second attempt.
  EXPECT_TRUE(log.has("error Read PCI configure space error(byte): 121"));
  EXPECT_TRUE(log.has("error Read PCI configure space error(byte): 120"));
}

// Slot Control lies at the same place in every PCI Express capability, but only a slot's port
// has one: elsewhere those bytes belong to something else and are never written.
TEST_F(LedManagerTest, OnlySlotsTakeSlotRegisterWrites) {
  // kUpstream has the slot bit set but port type 5, so the bit alone must not be enough to count
  // as a slot.
  struct Row {
    uint64_t address;
    bool slot;
  } rows[] = {{kSlotA, true},     {kBare, true},      {kNpem, true},     {kDownstream, true},
              {kEndpoint, false}, {kUpstream, false}, {kAbsent, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(led_slot_text(r.address));
    // A new manager per row keeps the previous address out of the slot table. The assignment
    // destroys the old manager, which may still write to its slot, so the journal is cleared only
    // after this.
    led = std::make_shared<JolvoLedManager>(handle);
    jvapi::LedConfig c;
    c.add_led_bdf(static_cast<uint32_t>(r.address));
    c.add_led_domain(0);
    c.set_init_all_led(true);
    std::string why;
    // The check refuses a function without a slot and gives a reason. The same configuration is
    // then applied regardless, to show that the write path holds back by itself as well.
    EXPECT_EQ(led->check_api_led_config(c, why), r.slot ? 0 : -22);
    EXPECT_EQ(why.empty(), r.slot) << why;
    sim::journal("kernel_driver").clear();
    apply(c);
    led->reset_all_slots(jvapi::LP_FAILURE);
    EXPECT_EQ(pci_writes(r.address).empty(), !r.slot);
    const LedSlot slot = led->config_snapshot().slots[r.address];
    EXPECT_EQ(slot.has_slot_control || slot.npem, r.slot);
    // The capability of this function is at 0x40, which puts Slot Control at 0x58. It starts as
    // 0x03C0, and failure turns the low byte from 0xC0 into 0x40.
    if (r.address == kDownstream) {
      EXPECT_EQ(config_read(kDownstream, 0x58, 2), 0x0340u);  // attention on
    }
  }
}

TEST_F(LedManagerTest, SlotTableSizeAndDomains) {
  jvapi::LedConfig c;
  // Of the forty entries, indices 0 to 31 are considered and index 0 is dropped for its domain,
  // which leaves 31 slots.
  for (uint32_t i = 0; i < 40; ++i) c.add_led_bdf(0x100000 + (i << 8));
  c.add_led_domain(0x10000);  // skipped
  c.add_led_domain(2);
  // The rest have no domain: taken as 0.
  apply(c);
  auto slots = led->config_snapshot().slots;
  EXPECT_EQ(slots.size(), 31u);
  EXPECT_EQ(slots.count(0x100000), 0u);
  // The domain sits above the 24 address bits. Index 1 still pairs with the second domain, so a
  // skipped entry does not shift the later ones.
  EXPECT_EQ(slots.count((2ull << 24) | 0x100100), 1u);
  EXPECT_EQ(slots.count(0x101F00), 1u);  // entry 31
  EXPECT_EQ(slots.count(0x102000), 0u);  // entry 32
  EXPECT_EQ(slots[0x101F00].slot_id, 31);
}

TEST_F(LedManagerTest, RoutingByVendorAndSlotAddress) {
  jvapi::LedConfig c = three_slots();
  // The backplane route needs the vendor "Dell Inc." with exactly this case and full stop, and
  // then wins even over a valid slot address. In the last two rows the low 32 bits of the slot
  // address are all ones, which stands for no slot.
  struct Row {
    const char* vendor;
    int64_t slot;
    bool backplane;
    bool slot_written;
  } rows[] = {
      {"Dell Inc.", static_cast<int64_t>(kSlotA), true, false},
      {"Dell Inc", static_cast<int64_t>(kSlotA), false, true},
      {"dell inc.", static_cast<int64_t>(kSlotA), false, true},
      {"ACME", 0x12000000FFFFFFFFll, false, false},
      {"ACME", -1, false, false},
  };
  for (const Row& r : rows) {
    led = std::make_shared<JolvoLedManager>(handle);
    c.set_vendor(r.vendor);
    apply(c);
    // Must follow the new manager: destroying the previous one writes kSlotA back to normal, and
    // those writes would be counted for this row.
    sim::clear_journals();
    PdLedInfo info = drive(kSlotA, jvapi::PDS_FAILED);
    info.slot_addr = r.slot;
    led->update_pd_led(info);
    size_t states = 0;
    // Counts just the commands that begin with these three bytes, so other IPMI traffic does not
    // disturb the result. The size test keeps the indexing in range.
    for (auto& e : sim::journal("ipmi").entries())
      states += e.bytes.size() > 2 && e.bytes[0] == 0x30 && e.bytes[1] == 0xD5 && e.bytes[2] == 0x00;
    EXPECT_EQ(states, r.backplane ? 1u : 0u) << r.vendor << " " << r.slot;
    EXPECT_EQ(!pci_writes(kSlotA).empty(), r.slot_written) << r.vendor << " " << r.slot;
  }
}

TEST_F(LedManagerTest, ResetPatternShowsBeforeEachNewPattern) {
  jvapi::LedConfig c = three_slots();
  c.set_reset_pattern_before_set("locate");
  apply(c);
  sim::journal("kernel_driver").clear();
  led->set_pd_led_pattern(drive(kSlotA), jvapi::LP_FAILURE);
  auto writes = pci_writes(kSlotA);
  ASSERT_GE(writes.size(), 4u);
  std::vector<uint32_t> fields;
  // Even entries are the power byte and odd ones the attention byte, so each is masked to its own
  // field. The list reads locate (1, 0xC0) and then failure (3, 0x40).
  for (size_t i = 0; i < 4; ++i) fields.push_back(writes[i].value & (i % 2 == 0 ? 0x3 : 0xC0));
  EXPECT_EQ(fields, (std::vector<uint32_t>{1, 0xC0, 3, 0x40}));

  // An unknown word is taken as normal, which still switches the reset step on; an empty word
  // gives LP_NONE and switches it off.
  c.set_reset_pattern_before_set("no such word");
  apply(c);
  EXPECT_EQ(led->config_snapshot().reset_pattern, jvapi::LP_NORMAL);
  c.set_reset_pattern_before_set("");
  apply(c);
  EXPECT_EQ(led->config_snapshot().reset_pattern, jvapi::LP_NONE);
}

// A slot lasts 125 ms, and a list shorter than eight slots is repeated: 250 ms on and 250 ms off
// make two slots each and play twice. Steps are rounded down one by one, so 100 ms and 124 ms both
// yield nothing, although together they exceed one slot, and the pattern gets no entry.
TEST_F(LedManagerTest, SpecialPatternsExpandToEightSlots) {
  auto steps = [](std::vector<std::pair<LedState, uint32_t>> list) {
    jvapi::LedPatternSteps out;
    for (auto& [state, ms] : list) {
      auto* s = out.add_pattern_steps();
      s->set_type(jvapi::LT_PWR);
      s->set_stat(state);
      s->set_ms(ms);
    }
    return out;
  };
  jvapi::LedConfig c;
  (*c.mutable_special_pattern())[jvapi::LP_REBUILD] = steps({{jvapi::LS_ON, 250}, {jvapi::LS_OFF, 250}});
  (*c.mutable_special_pattern())[jvapi::LP_LOCATE] = steps({{jvapi::LS_BLINK, 375}});
  (*c.mutable_special_pattern())[jvapi::LP_FAILURE] = steps({{jvapi::LS_ON, 100}, {jvapi::LS_OFF, 124}});
  // An unbounded step from the API fills only the eight slots that are played.
  (*c.mutable_special_pattern())[jvapi::LP_HOTSPARE] = steps({{jvapi::LS_ON, 0xFFFFFFFFu}, {jvapi::LS_OFF, 125}});
  apply(c);
  auto special = led->config_snapshot().special_pattern;
  // operator[] creates an entry that is absent, so LP_FAILURE is checked with count and not passed
  // in here.
  auto states = [&](LedPattern p) {
    std::vector<LedState> out;
    for (auto& s : special[p]) out.push_back(s.second);
    return out;
  };
  using S = std::vector<LedState>;
  const LedState on = jvapi::LS_ON, off = jvapi::LS_OFF, blink = jvapi::LS_BLINK;
  EXPECT_EQ(states(jvapi::LP_REBUILD), (S{on, on, off, off, on, on, off, off}));
  EXPECT_EQ(states(jvapi::LP_LOCATE), S(8, blink));
  EXPECT_EQ(special.count(jvapi::LP_FAILURE), 0u);
  EXPECT_EQ(states(jvapi::LP_HOTSPARE), S(8, on));
}

TEST_F(LedManagerTest, LighterPlaysTheStepsAndHandsSlotsBack) {
  led->set_lighter_step(std::chrono::milliseconds(2));
  jvapi::LedConfig c = three_slots();
  auto* list = (*c.mutable_special_pattern())[jvapi::LP_REBUILD].mutable_pattern_steps();
  for (auto [type, state] : {std::pair{jvapi::LT_PWR, jvapi::LS_ON}, {jvapi::LT_PWR, jvapi::LS_OFF},
                             {jvapi::LT_ATTN, jvapi::LS_ON}, {jvapi::LT_ATTN, jvapi::LS_OFF}}) {
    auto* s = list->Add();
    s->set_type(type);
    s->set_stat(state);
    s->set_ms(250);
  }
  apply(c);
  // Applying again must not start a second lighter beside the first.
  apply(c);
  EXPECT_EQ(led->lighter_starts(), 1);

  sim::journal("kernel_driver").clear();
  led->set_pd_led_pattern(drive(kSlotA), jvapi::LP_REBUILD);
  EXPECT_EQ(led->active_special_snapshot().count(kSlotA), 1u);
  std::vector<PciWrite> writes;
  // Polls for up to 500 rounds of 10 ms, about five seconds, because thread timing varies. Forty
  // writes make twenty steps, enough for the sixteen compared below.
  for (int i = 0; i < 500 && writes.size() < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    writes = pci_writes(kSlotA);
  }
  ASSERT_GE(writes.size(), 40u);
  // (power field, attention field) per step: one period of eight, from wherever it began.
  std::vector<std::pair<uint32_t, uint32_t>> steps;
  // The i + 1 bound drops a power write whose attention write was not yet in the journal.
  for (size_t i = 0; i + 1 < writes.size(); i += 2) steps.emplace_back(writes[i].value & 3, writes[i + 1].value & 0xC0);
  // A step drives one indicator while the other is off, and 250 ms fills two of the eight places.
  const std::vector<std::pair<uint32_t, uint32_t>> period = {{1, 0xC0}, {1, 0xC0}, {3, 0xC0}, {3, 0xC0},
                                                             {3, 0x40}, {3, 0x40}, {3, 0xC0}, {3, 0xC0}};
  // The slot can join at any point of the period, so eight starting points are tried against two
  // full periods. The value 8 means that none fitted.
  size_t phase = 8;
  for (size_t p = 0; p < 8 && phase == 8; ++p) {
    bool fits = true;
    for (size_t i = 0; i < 16; ++i) fits = fits && steps[i] == period[(p + i) % 8];
    if (fits) phase = p;
  }
  EXPECT_NE(phase, 8u) << "the writes do not follow the pattern";

  led->set_pd_led_pattern(drive(kSlotA), jvapi::LP_LOCATE);
  EXPECT_TRUE(led->active_special_snapshot().empty());
  // This is about fifteen steps of 2 ms, so a lighter still playing the slot would have
  // overwritten locate by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(slot_control(kSlotA), 0x11DFu);
  led->set_pd_led_pattern(drive(kSlotA), jvapi::LP_REBUILD);
  EXPECT_EQ(led->active_special_snapshot().count(kSlotA), 1u);
}

TEST_F(LedManagerTest, RemovedDrivesAreForgottenAndTheEndShowsNormal) {
  apply(three_slots());
  led->set_pd_led_pattern(drive(kSlotA), jvapi::LP_FAILURE);
  led->set_pd_led_pattern(drive(kSlotB), jvapi::LP_REBUILD);
  led->remove_pd_led(drive(kSlotA));
  EXPECT_EQ(slot_control(kSlotA), kStart);
  sim::journal("kernel_driver").clear();
  // Setting one slot applies the remembered patterns of the others again, so an entry left behind
  // for kSlotA would show up as writes.
  led->set_pd_led_pattern(drive(kSlotB), jvapi::LP_LOCATE);
  EXPECT_TRUE(pci_writes(kSlotA).empty());  // no pattern of its own any more
  int32_t id = 0;
  EXPECT_EQ(led->get_slot_id(kSlotA, id), 0);  // the record stays
  EXPECT_EQ(slot_control(kSlotB), 0x11DFu);
  // The test holds the sole reference, so this runs the destructor, which takes kSlotB from locate
  // back to normal.
  led.reset();
  EXPECT_EQ(slot_control(kSlotB), kStart);
}

TEST_F(LedManagerTest, EnableCommandAndInitialReset) {
  LogCapture log;
  jvapi::LedConfig c = three_slots();
  // The word "null" stands for no command: nothing is sent and no enabling is logged, yet the
  // configuration counts as applied.
  c.set_enabled_cmd("null");
  apply(c);
  EXPECT_TRUE(sim::journal("ipmi").entries().empty());
  EXPECT_FALSE(log.has("info LED config enabled"));
  EXPECT_TRUE(led->config_applied());
  led->clear_led_config();
  EXPECT_FALSE(led->config_applied());
  EXPECT_TRUE(log.has("info LED config cleared"));

  config_write(kSlotB, kSlotControl, 2, 0x1000 | 0x0100 | 0x0040);  // both on
  c.set_enabled_cmd("ipmitool raw 0x30 0x70 0x0c 0x01");
  c.set_init_all_led(true);
  // The initial reset sets both fields to 11, so 0x1140 becomes 0x13C0 with bit 12 kept. Of the
  // command text, only the four bytes after "raw" are sent.
  apply(c);
  EXPECT_EQ(sim::journal("ipmi").lines(), std::vector<std::string>{"30 70 0c 01"});
  EXPECT_TRUE(log.has("info LED config enabled"));
  EXPECT_EQ(slot_control(kSlotB), 0x13C0u);
}

TEST_F(LedManagerTest, AManagerWithoutAHandleSaysSo) {
  LogCapture log;
  // Construction reports the null handle in the log and does not throw.
  JolvoLedManager empty(nullptr);
  EXPECT_TRUE(log.has("error jolvo handle is NULL."));
}

}  // namespace

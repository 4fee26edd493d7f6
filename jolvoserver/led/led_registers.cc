// The lower half of the LED manager: patterns of one bay turned into slot-indicator, NPEM or
// backplane writes.
#include "jolvoserver/led/ipmi.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/pci_config.h"

namespace {

// Missing shares the code of normal, so the backplane shows no difference between them. A pattern
// outside the list gives 0x00.
uint16_t backplane_code(LedPattern pattern) {
  switch (pattern) {
    case jvapi::LP_NORMAL: return 0x02;
    case jvapi::LP_FAILURE: return 0x22;
    case jvapi::LP_REBUILD: return 0x12;
    case jvapi::LP_LOCATE: return 0x0A;
    case jvapi::LP_HOTSPARE: return 0x06;
    case jvapi::LP_MISSING: return 0x02;
    default: return 0x00;
  }
}

}  // namespace

// Records the pattern and lets refresh_led_patterns write it, all under slot_lock_. The slot must
// be in the table and have led_supported set; otherwise nothing is recorded or written.
void JolvoLedManager::set_slot_pattern(uint64_t slot_addr, LedPattern pattern) {
  auto log = jolvo_log();
  std::lock_guard lock(slot_lock_);
  auto it = config_.slots.find(slot_addr);
  if (it == config_.slots.end()) {
    log->warn("BDF ({}) not found in map, skip update led state with {}", led_slot_text(slot_addr),
              led_pattern_to_string(pattern));
    return;
  }
  if (!it->second.led_supported) {
    log->warn("BDF ({}) led is not supported, skip update led state with {}", led_slot_text(slot_addr),
              led_pattern_to_string(pattern));
    return;
  }
  // The reset pattern is applied without being recorded, so later refreshes do not repeat it. It
  // has to come before the refresh, or it would replace the new pattern.
  if (config_.reset_pattern != jvapi::LP_NONE) apply_slot_pattern(slot_addr, config_.reset_pattern);
  slot_patterns_[slot_addr] = pattern;
  refresh_led_patterns(0);
  const int32_t id = it->second.slot_id;
  log->info("Set slot {} LED ({}) to pattern {}", id == -1 ? std::string("N/A") : std::to_string(id),
            led_slot_text(slot_addr), led_pattern_to_string(pattern));
}

void JolvoLedManager::set_path_pattern(const std::string& path, LedPattern pattern) {
  std::lock_guard lock(slot_lock_);
  path_patterns_[path] = pattern;
  refresh_led_patterns(0);
  jolvo_log()->info("Set slot N/A LED ({}) to pattern {}", path, led_pattern_to_string(pattern));
}

// Passes its own address as the filter, so the other remembered backplane drives are not sent
// again.
void JolvoLedManager::set_dell_pattern(uint64_t dev_addr, LedPattern pattern) {
  std::lock_guard lock(slot_lock_);
  dell_patterns_[dev_addr] = pattern;
  refresh_led_patterns(dev_addr);
  jolvo_log()->info("Set dev N/A LED ({}) to pattern {}", led_slot_text(dev_addr), led_pattern_to_string(pattern));
}

// The filter concerns the backplane drives alone: low 32 bits of all ones select every one,
// another value just the drive with that address. Slot patterns are applied again on each call,
// whatever the filter.
void JolvoLedManager::refresh_led_patterns(uint64_t filter) {
  const bool all = (filter & 0xFFFFFFFFull) == 0xFFFFFFFFull;
  for (const auto& [address, pattern] : dell_patterns_) {
    if (!all && address != filter) continue;
    // An address holds bus, device and function in its three low bytes, so 0x5e0000 is sent as
    // 0x5e, 0 and 0. A domain above them is dropped.
    dell_set_drive_state(static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                         static_cast<uint8_t>(address), backplane_code(pattern));
  }
  for (const auto& [slot, pattern] : slot_patterns_) apply_slot_pattern(slot, pattern);
}

// Shows a pattern without recording it. It asks for a register and not for led_supported, so a
// slot without indicators can still be written from here.
void JolvoLedManager::apply_slot_pattern(uint64_t slot_addr, LedPattern pattern) {
  auto log = jolvo_log();
  auto it = config_.slots.find(slot_addr);
  if (it == config_.slots.end()) {
    log->warn("BDF ({}) not found in map, skip set led state with {}", led_slot_text(slot_addr),
              led_pattern_to_string(pattern));
    return;
  }
  const LedSlot& record = it->second;
  if (!record.has_slot_control && !record.npem) {
    log->warn("BDF ({}) reg not loaded, skip set led state with {}", led_slot_text(slot_addr),
              led_pattern_to_string(pattern));
    return;
  }
  // NPEM returns before the special patterns are looked up, so they do not play on such a slot.
  if (record.npem) {
    write_led_state(slot_addr, record, pattern);
    return;
  }
  bool other_special = false;
  {
    // set_slot_pattern already holds slot_lock_ when it gets here, so the order is slot_lock_ and
    // then lighter_lock_; taking them the other way round could deadlock. The scope releases
    // lighter_lock_ before the calls that follow.
    std::lock_guard lock(lighter_lock_);
    auto active = active_special_.find(slot_addr);
    // A slot already playing this same pattern is not taken off first.
    other_special = active != active_special_.end() && active->second != pattern;
  }
  if (other_special) unset_special_pattern(slot_addr);
  if (config_.special_pattern.count(pattern)) {
    set_special_pattern(slot_addr, pattern, record);
    return;
  }
  const auto& pairs = record.use_builtin ? builtin_patterns_ : config_.pattern;
  auto pair = pairs.find(pattern);
  // A pattern without a pair turns both indicators off.
  const LedPair shown = pair == pairs.end() ? LedPair{jvapi::LS_OFF, jvapi::LS_OFF} : pair->second;
  write_led_step(slot_addr, record, shown.first, shown.second);
}

// Writes one byte per indicator, power first. A state absent from the table gives the value 0, and
// values are not yet cut to their field here: led_reg_access does that with the mask.
void JolvoLedManager::write_led_step(uint64_t slot_addr, const LedSlot& record, LedState power, LedState attention) {
  auto value_of = [&](LedType type, LedState state) -> uint32_t {
    const auto& table = record.use_builtin ? builtin_register_values_.at(type)
                                           : (type == jvapi::LT_PWR ? config_.pwr_state : config_.attn_state);
    auto it = table.find(state);
    return it == table.end() ? 0 : it->second;
  };
  led_reg_access(slot_addr, record.pwr_offset, record.pwr_mask, value_of(jvapi::LT_PWR, power), 1);
  led_reg_access(slot_addr, record.attn_offset, record.attn_mask, value_of(jvapi::LT_ATTN, attention), 1);
}

void JolvoLedManager::write_led_state(uint64_t slot_addr, const LedSlot& record, LedPattern pattern) {
  jolvo_log()->debug("Set ({}) LED state with {}", led_slot_text(slot_addr), led_pattern_to_string(pattern));
  // A pattern without an NPEM value leaves the register as it is.
  auto it = npem_control_values_.find(pattern);
  if (it == npem_control_values_.end()) return;
  // One byte is accessed, so the upper three bytes of the register are kept: 0xAB05 becomes 0xAB11
  // for failure in the tests.
  led_reg_access(slot_addr, record.npem_control_offset, 0xFF, it->second, 1);
}

// Replaces the masked bits by reading, merging and writing back: old 0xDF, mask 0xC0 and value
// 0x40 give 0x40 | 0x1F = 0x5F. A mask of all ones skips the read. Failures and exceptions end in
// the log, so the caller is not told of them.
void JolvoLedManager::led_reg_access(uint64_t slot_addr, uint32_t offset, uint32_t mask, uint32_t value,
                                     uint32_t width) {
  auto log = jolvo_log();
  try {
    PciDevice dev{slot_addr, handle_};
    uint32_t next = value;
    if (mask != 0xFFFFFFFFu) {
      // A failed read is told by the access's result: all ones can be the register's real value
      // (Slot Control with every enable set and the attention indicator off).
      if (width != 1 && width != 2 && width != 4) return log->error("Not a supported width: {}", width);
      uint32_t old = 0;
      if (dev.read(offset, width, old) != 0) {
        if (width == 1) return log->error("Read PCI configure space error(byte): {}", offset);
        if (width == 2) return log->error("Read PCI configure space error(word): {}", offset);
        return log->error("Read PCI configure space error(long): {}", offset);
      }
      // Bits of the value outside its field must not reach the neighbouring fields (Power
      // Controller Control sits beside the power indicator).
      next = (value & mask) | (old & ~mask);
    }
    switch (width) {
      case 1:
        if (dev.write8(offset, static_cast<uint8_t>(next)) != 0) log->error("Write PCI configure space error(byte): {}", offset);
        break;
      case 2:
        if (dev.write16(offset, next) != 0) log->error("Write PCI configure space error(word): {}", offset);
        break;
      case 4:
        if (dev.write32(offset, next) != 0) log->error("Write PCI configure space error(long): {}", offset);
        break;
      default:
        log->error("Not a supported width: {}", width);
    }
  } catch (const std::exception& e) {
    log->error("{}", e.what());
  }
}

// With dell set, the slot counts as supported without a look at its indicators or NPEM. Otherwise
// a usable NPEM capability is preferred over Slot Control.
JolvoLedManager::SlotProbe JolvoLedManager::probe_slot(uint64_t slot_addr, bool dell) const {
  SlotProbe probe;
  PciDevice dev{slot_addr, handle_};
  int cap = dev.find_capability(0x10);
  if (dell) {
    probe.supported = true;
  } else if (cap >= 0) {
    int npem = dev.find_ext_capability(0x29);
    // Bit 0 of the NPEM capability register says that the function supports NPEM. The control
    // register follows at offset 8. The early return leaves pcie_cap and slot_port at their
    // defaults.
    if (npem >= 0 && (dev.read8(static_cast<uint32_t>(npem) + 4) & 1)) {
      probe.supported = probe.npem = true;
      probe.npem_control_offset = static_cast<uint32_t>(npem) + 8;
      return probe;
    }
    // Bits 3 and 4 of Slot Capabilities report the attention and power indicators. Both are
    // required, so a slot with just one is not supported.
    probe.supported = (dev.read32(static_cast<uint32_t>(cap) + 0x14) & 0x18) == 0x18;
  }
  probe.pcie_cap = cap;
  // The test for cap comes first because slot_port turns it into an unsigned offset.
  probe.slot_port = cap >= 0 && slot_port(slot_addr, cap);
  return probe;
}

// Flags of 0x0162 give type 6 with bit 8 set and pass; 0x0152 is type 5, an upstream port, and
// fails despite the slot bit.
bool JolvoLedManager::slot_port(uint64_t address, int pcie_cap) const {
  PciDevice dev{address, handle_};
  const uint16_t flags = dev.read16(static_cast<uint32_t>(pcie_cap) + 2);
  const uint32_t type = (flags >> 4) & 0xF;
  return (type == 4 || type == 6) && (flags & 0x100);  // root port, downstream port; slot implemented
}

// Asks for less than probe_slot, since a slot port counts even without indicators. NPEM is the
// second chance for a function that is not a slot port.
bool JolvoLedManager::device_has_slot(uint64_t address) const {
  PciDevice dev{address, handle_};
  const int cap = dev.find_capability(0x10);
  if (cap < 0) return false;
  if (slot_port(address, cap)) return true;
  const int npem = dev.find_ext_capability(0x29);
  return npem >= 0 && (dev.read8(static_cast<uint32_t>(npem) + 4) & 1);
}

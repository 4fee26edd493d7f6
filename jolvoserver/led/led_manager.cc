/*
 * Installs an LED configuration, keeps the table of slots and routes each drive's pattern to its
 * slot, its vendor backplane or its path. A configuration is loaded from files or handed in,
 * checked against this platform's own files, and then written into config_ by apply_led_config,
 * which also registers the slots and may start the lighter thread. That thread plays multi-step
 * patterns from its own copies of the slot records, so it needs only lighter_lock_. Methods ending
 * in _locked expect slot_lock_ to be held; the mutex is not recursive, so they must not call the
 * public methods that take it.
 */
#include "jolvoserver/led/led_manager.h"

#include "jolvoserver/led/ipmi.h"
#include "jolvoserver/led/led_files.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/pci_config.h"
#include "jolvoserver/platform/sysinfo.h"
#include "jolvoserver/platform/errors.h"

namespace {

constexpr uint32_t kMaxSlots = 32;
// The lighter plays one period of eight steps.
constexpr size_t kLighterSteps = 8;
// Eight steps of 125 ms make a period of 1000 ms.
constexpr uint32_t kStepMs = 125;

// An address of -1 becomes all ones when cast to unsigned. Only the low 32 bits are compared, so
// the bits above them do not matter.
bool has_slot_address(uint64_t address) { return (address & 0xFFFFFFFFull) != 0xFFFFFFFFull; }

// The text "null" counts as no command, just like an empty one.
bool no_command(const std::string& cmd) { return cmd.empty() || cmd == "null"; }

// The slots a configuration registers: (address, index in led_bdf).
std::vector<std::pair<uint64_t, uint32_t>> configured_slots(const jvapi::LedConfig& c) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  // Entries beyond the first 32 are left out. Checking and applying both go through this function,
  // so exactly the slots that were checked are registered.
  const uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(c.led_bdf_size()), kMaxSlots);
  for (uint32_t i = 0; i < count; ++i) {
    // A configuration from the API may give fewer domains than addresses: domain 0.
    const uint32_t domain = i < static_cast<uint32_t>(c.led_domain_size()) ? c.led_domain(i) : 0;
    // A skipped entry does not shift the others, because each carries its own index: if entry 1 of
    // three is dropped, 0 and 2 remain, and with a slot_id_offset of 1 they become bays 1 and 3.
    if (domain > 0xFFFF) continue;
    out.emplace_back((uint64_t{domain} << 24) | (c.led_bdf(i) & 0xFFFFFF), i);
  }
  return out;
}

}  // namespace

// Takes the address apart as configured_slots packs it: 0x13a0800 is domain 1, bus 0x3a, device 8,
// function 0. The domain mask is 17 bits wide so that the flag in its bit 16 shows in the text.
std::string led_slot_text(uint64_t address) {
  return format_bdf(static_cast<uint32_t>((address >> 24) & 0x1FFFF), static_cast<uint32_t>((address >> 16) & 0xFF),
                    static_cast<uint32_t>((address >> 8) & 0xFF), static_cast<uint32_t>(address & 0xFF));
}

JolvoLedManager::JolvoLedManager(std::shared_ptr<JolvoHandle> handle) : handle_(std::move(handle)) {
  if (!handle_) jolvo_log()->error("jolvo handle is NULL.");
  // The values already stand where their field lies within its byte: "on" is 1 in both fields,
  // which is 1 under the power mask 3 and 0x40 under the attention mask 0xC0.
  builtin_register_values_[jvapi::LT_PWR] = {{jvapi::LS_OFF, 3}, {jvapi::LS_ON, 1}, {jvapi::LS_BLINK, 2}};
  builtin_register_values_[jvapi::LT_ATTN] = {{jvapi::LS_OFF, 0xC0}, {jvapi::LS_ON, 0x40}, {jvapi::LS_BLINK, 0x80}};
  builtin_patterns_ = {{jvapi::LP_NORMAL, {jvapi::LS_OFF, jvapi::LS_OFF}},  {jvapi::LP_FAILURE, {jvapi::LS_OFF, jvapi::LS_ON}},
                       {jvapi::LP_REBUILD, {jvapi::LS_ON, jvapi::LS_ON}},   {jvapi::LP_LOCATE, {jvapi::LS_ON, jvapi::LS_OFF}},
                       {jvapi::LP_HOTSPARE, {jvapi::LS_BLINK, jvapi::LS_OFF}}, {jvapi::LP_MISSING, {jvapi::LS_OFF, jvapi::LS_OFF}}};
  // Bit 0, the enable bit of the NPEM control register, is set in each value, and the indicator's
  // own bit is added: failure is 0x01 | 0x10 = 0x11. A missing drive has the enable bit alone.
  npem_control_values_ = {{jvapi::LP_NORMAL, 0x05},  {jvapi::LP_FAILURE, 0x11},  {jvapi::LP_REBUILD, 0x21},
                          {jvapi::LP_LOCATE, 0x09},  {jvapi::LP_HOTSPARE, 0x81}, {jvapi::LP_MISSING, 0x01}};
  // The working tables start as copies, so slots can be driven before a configuration is applied.
  // The built-in tables stay as they are for slots that ignore configured values.
  config_.pwr_state = builtin_register_values_[jvapi::LT_PWR];
  config_.attn_state = builtin_register_values_[jvapi::LT_ATTN];
  config_.pattern = builtin_patterns_;
}

JolvoLedManager::~JolvoLedManager() {
  if (lighter_running_.exchange(false)) {
    {
      // The empty critical section prevents a lost wake-up. Without it the lighter could find the
      // flag still set, miss the notify just before it blocks, and hold up the join for a whole
      // step.
      std::lock_guard lock(lighter_sleep_mutex_);
    }
    lighter_wake_.notify_all();
  }
  if (lighter_.joinable()) lighter_.join();
  // Comes after the join, so that no lighter step can overwrite the normal pattern.
  reset_all_slots(jvapi::LP_NORMAL);
}

// Reads config_.vendor, so the caller must hold slot_lock_.
bool JolvoLedManager::is_dell() const { return config_.vendor == "Dell Inc."; }

// The product file is parsed into the same message as the default file, so values it does not
// replace carry over. When no product file fits, a default file that was found is enough for a
// result of 0; otherwise the code of the product selection is returned.
int JolvoLedManager::load_led_config(jvapi::LedConfig& out) {
  auto log = jolvo_log();
  std::string path;
  bool have_default = false;
  if (select_led_config(handle_, path, true) == 0) {
    have_default = true;
    std::string vendor;
    if (get_sysinfo(vendor, "sys_vendor") == 0) {
      log->info("Read {} default LED config", vendor);
      parse_led_yaml(out, path, true);
    }
  }
  std::string product_path;
  int rc = select_led_config(handle_, product_path, false);
  if (rc != 0) return have_default ? 0 : rc;
  log->info("Read product LED config: {}", product_path);
  return parse_led_yaml(out, product_path, false);
}

void JolvoLedManager::apply_led_config(const jvapi::LedConfig& c) {
  auto log = jolvo_log();
  std::lock_guard slot_guard(slot_lock_);
  config_.auto_import = c.auto_import();
  // Has to be set before the slots are registered below, because add_led_slot_locked asks
  // is_dell() for the probe. An empty vendor turns the Dell path off.
  config_.vendor = c.vendor();
  config_.product = c.product();
  config_.enabled_cmd = c.enabled_cmd();
  config_.init_all_led = c.init_all_led();
  config_.slot_id_offset = c.slot_id_offset();
  config_.use_conf_addr = c.use_conf_addr();
  config_.use_conf_pattern = c.use_conf_pattern();
  if (config_.use_conf_addr) {
    // The lighter calls write_led_step with lighter_lock_ alone, so slot_lock_ would not keep it
    // away from these tables while they change.
    std::lock_guard lighter_guard(lighter_lock_);
    // A configuration from the API may lack a state: that entry keeps its value.
    for (LedState s : {jvapi::LS_OFF, jvapi::LS_ON, jvapi::LS_BLINK}) {
      if (auto it = c.pwr_state().find(s); it != c.pwr_state().end()) config_.pwr_state[s] = it->second;
      if (auto it = c.attn_state().find(s); it != c.attn_state().end()) config_.attn_state[s] = it->second;
    }
  }
  // Slots are added or updated here, never removed: those registered earlier stay. The locked
  // variant is needed because slot_lock_ is already held.
  for (const auto& [address, i] : configured_slots(c))
    add_led_slot_locked(address, static_cast<int32_t>(i + config_.slot_id_offset));
  if (config_.use_conf_pattern) {
    for (LedPattern p : {jvapi::LP_NORMAL, jvapi::LP_FAILURE, jvapi::LP_REBUILD, jvapi::LP_LOCATE, jvapi::LP_HOTSPARE,
                         jvapi::LP_MISSING}) {
      if (auto it = c.pattern().find(p); it != c.pattern().end())
        config_.pattern[p] = {it->second.pwr(), it->second.attn()};
    }
  }
  {
    std::lock_guard lighter_guard(lighter_lock_);
    // Turns lengths into one entry per 125 ms: two steps of 250 ms give four entries. A step
    // shorter than 125 ms gives none, and a pattern left with no entry does not replace the one
    // installed before.
    for (const auto& [key, steps] : c.special_pattern()) {
      std::vector<LedStep> list;
      for (const auto& step : steps.pattern_steps()) {
        // The lighter plays eight steps: a longer list would only hold memory.
        for (uint32_t k = 0; k < step.ms() / kStepMs && list.size() < kLighterSteps; ++k)
          list.emplace_back(step.type(), step.stat());
      }
      if (list.empty()) continue;
      const size_t n = list.size();
      // Repeats the list until it fills the period: three entries are played as 0 1 2 0 1 2 0 1.
      // The length is fixed in n beforehand, since i % list.size() would be 0 in each round and
      // repeat only the first entry.
      for (size_t i = n; i < kLighterSteps; ++i) list.push_back(list[i % n]);
      config_.special_pattern[static_cast<LedPattern>(key)] = std::move(list);
    }
    for (const auto& [pattern, list] : config_.special_pattern)
      for (size_t i = 0; i < list.size(); ++i)
        log->debug("{}-{}: {}->{}", led_pattern_to_string(pattern), i, led_type_to_string(list[i].first),
                   led_state_to_string(list[i].second));
  }
  // The exchange lets only the first configuration with a special pattern start the thread. Later
  // ones reuse it, as the lighter looks its list up anew at each step.
  if (!config_.special_pattern.empty() && !lighter_running_.exchange(true)) {
    lighter_starts_++;
    lighter_ = std::thread([this] { led_lighter(); });
  }
  if (!c.reset_pattern_before_set().empty()) {
    config_.reset_pattern = led_pattern_from_string(c.reset_pattern_before_set());
    log->debug("led: reset parttern with {} before set", c.reset_pattern_before_set());
  } else {
    // Replaces the initial LP_NORMAL, so a configuration without this text turns the reset step
    // off.
    config_.reset_pattern = jvapi::LP_NONE;
  }
  config_.applied = true;
  log->info("LED config set");
  // A command that fails is only logged; the configuration stays applied and the slots are still
  // reset. slot_lock_ is held while it is sent, so other LED calls that need the lock wait for it.
  if (!config_.enabled_cmd.empty() && config_.enabled_cmd != "null") {
    if (send_ipmi_command(config_.enabled_cmd) < 0)
      log->error("Failed to enable LED. Command: {}", config_.enabled_cmd);
    else
      log->info("LED config enabled");
  }
  if (config_.init_all_led) reset_all_slots_locked(jvapi::LP_NORMAL);
}

// The files are read afresh for each check. The result of the load is not needed: where nothing
// could be read, files stays empty, and then a command, vendor or product given by the caller is
// refused because it differs.
int JolvoLedManager::check_api_led_config(const jvapi::LedConfig& c, std::string& why) {
  jvapi::LedConfig files;
  load_led_config(files);
  // A command of the caller's own would reach the BMC as it stands, whatever it asks for.
  if (!no_command(c.enabled_cmd()) && c.enabled_cmd() != files.enabled_cmd()) {
    why = "enabled_cmd is not the one of this platform's LED configuration";
    return kErrInvalid;
  }
  // The vendor chooses how the drives' LEDs are driven: another maker's name would send its
  // backplane's commands to this BMC instead of lighting the slots.
  if (!c.vendor().empty() && c.vendor() != files.vendor()) {
    why = "vendor is not the one of this platform's LED configuration";
    return kErrInvalid;
  }
  if (!c.product().empty() && c.product() != files.product()) {
    why = "product is not the one of this platform's LED configuration";
    return kErrInvalid;
  }
  for (const auto& [address, i] : configured_slots(c)) {
    if (!device_has_slot(address)) {
      why = "led_bdf " + std::to_string(i) + " (" + led_slot_text(address) + ") is no slot";
      return kErrInvalid;
    }
  }
  return 0;
}

// Where check_api_led_config would refuse, this drops the foreign fields and applies the rest.
// Vendor and product go together even if only one differs. The edits are made on a copy, so the
// caller's message keeps its values.
void JolvoLedManager::apply_stored_led_config(const jvapi::LedConfig& c) {
  auto log = jolvo_log();
  jvapi::LedConfig files;
  load_led_config(files);
  jvapi::LedConfig taken = c;
  if (!no_command(c.enabled_cmd()) && c.enabled_cmd() != files.enabled_cmd()) {
    log->warn("Stored LED enable command is not this platform's; not sent: {}", c.enabled_cmd());
    taken.clear_enabled_cmd();
  }
  if ((!c.vendor().empty() && c.vendor() != files.vendor()) ||
      (!c.product().empty() && c.product() != files.product())) {
    log->warn("Stored LED vendor and product are not this platform's; not used: {} {}", c.vendor(), c.product());
    taken.clear_vendor();
    taken.clear_product();
  }
  apply_led_config(taken);
}

void JolvoLedManager::clear_led_config() {
  {
    std::lock_guard lock(slot_lock_);
    config_.applied = false;
  }
  jolvo_log()->info("LED config cleared");
}

bool JolvoLedManager::config_applied() const {
  std::lock_guard lock(slot_lock_);
  return config_.applied;
}

void JolvoLedManager::update_pd_led(const PdLedInfo& info) { set_pd_led_pattern(info, led_pattern_of(info)); }

void JolvoLedManager::locate_pd_led(const PdLedInfo& info) { set_pd_led_pattern(info, jvapi::LP_LOCATE); }

// The vendor decides first: on a Dell machine the drive's own address is used even when a bay
// address is known. Elsewhere a drive with slot_addr -1 is tracked by its path. The vendor is
// copied under the lock, which is released before the pattern is set.
void JolvoLedManager::set_pd_led_pattern(const PdLedInfo& info, LedPattern pattern) {
  bool dell;
  {
    std::lock_guard lock(slot_lock_);
    dell = is_dell();
  }
  const uint64_t slot = static_cast<uint64_t>(info.slot_addr);
  if (dell) set_dell_pattern(static_cast<uint64_t>(info.dev_addr), pattern);
  else if (has_slot_address(slot)) set_slot_pattern(slot, pattern);
  else set_path_pattern(info.path, pattern);
}

// Tests in the same order as set_pd_led_pattern, so the entry is erased from the map that belongs
// to the way the drive was shown. A drive in a slot is also taken off the lighter's list.
void JolvoLedManager::remove_pd_led(const PdLedInfo& info) {
  bool dell;
  {
    std::lock_guard lock(slot_lock_);
    dell = is_dell();
  }
  const uint64_t slot = static_cast<uint64_t>(info.slot_addr);
  if (dell) {
    const uint64_t dev = static_cast<uint64_t>(info.dev_addr);
    set_dell_pattern(dev, jvapi::LP_NORMAL);
    std::lock_guard lock(slot_lock_);
    dell_patterns_.erase(dev);
  } else if (!has_slot_address(slot)) {
    set_path_pattern(info.path, jvapi::LP_NORMAL);
    std::lock_guard lock(slot_lock_);
    path_patterns_.erase(info.path);
  } else {
    set_slot_pattern(slot, jvapi::LP_NORMAL);
    unset_special_pattern(slot);
    std::lock_guard lock(slot_lock_);
    slot_patterns_.erase(slot);
  }
}

// Takes slot_lock_ twice, first to learn the vendor the probe needs and then to record the result,
// so that slow register reads do not hold up other slots.
void JolvoLedManager::add_led_slot(uint64_t slot_addr, int32_t slot_id) {
  bool dell;
  {
    std::lock_guard lock(slot_lock_);
    dell = is_dell();
  }
  // Drives starting side by side read their own slots' registers at once; the record and an
  // NPEM slot's first state are written under the lock.
  const SlotProbe probe = probe_slot(slot_addr, dell);
  std::lock_guard lock(slot_lock_);
  add_probed_slot_locked(slot_addr, slot_id, probe);
}

void JolvoLedManager::add_led_slot_locked(uint64_t slot_addr, int32_t slot_id) {
  add_probed_slot_locked(slot_addr, slot_id, probe_slot(slot_addr, is_dell()));
}

// Creates the record or updates the one that is there; the caller holds slot_lock_. An NPEM slot
// needs its control offset stored before its first state is written, and it returns before the
// indicator fields are filled, since it is not driven through them.
void JolvoLedManager::add_probed_slot_locked(uint64_t slot_addr, int32_t slot_id, const SlotProbe& probe) {
  LedSlot& record = config_.slots[slot_addr];
  record.led_supported = probe.supported;
  if (probe.npem) {
    record.npem = true;
    record.npem_control_offset = probe.npem_control_offset;
    write_led_state(slot_addr, record, jvapi::LP_NORMAL);
  }
  if (slot_id >= 0) record.slot_id = slot_id;
  if (record.npem) return;
  // Only a slot's port has a Slot Control register: elsewhere those bytes are another's.
  if (probe.pcie_cap < 0 || !probe.slot_port) {
    jolvo_log()->warn("Failed to query LED reg of {}", led_slot_text(slot_addr));
    return;
  }
  // Slot Control is the 16-bit register at offset 0x18 of the PCI Express capability. Its
  // attention field is bits 6-7, in the low byte; its power field is bits 8-9, the lowest two of
  // the next byte. With the capability at 0x40 these are bytes 0x58 and 0x59.
  record.pwr_offset = static_cast<uint32_t>(probe.pcie_cap) + 0x19;
  record.attn_offset = static_cast<uint32_t>(probe.pcie_cap) + 0x18;
  record.pwr_mask = 3;
  record.attn_mask = 0xC0;
  record.has_slot_control = true;
  // Bit 16 of the domain is bit 40 of the address. configured_slots drops domains above 0xFFFF, so
  // slots from a configuration do not carry it.
  record.use_builtin = ((slot_addr >> 24) & 0x10000) != 0;
}

int JolvoLedManager::get_slot_id(uint64_t slot_addr, int32_t& out) {
  std::lock_guard lock(slot_lock_);
  auto it = config_.slots.find(slot_addr);
  if (it == config_.slots.end()) {
    out = -1;
    return kErrNotFound;
  }
  // May be -1 together with a result of 0: the slot is registered but was never given a number.
  out = it->second.slot_id;
  return 0;
}

void JolvoLedManager::reset_all_slots(LedPattern pattern) {
  std::lock_guard lock(slot_lock_);
  reset_all_slots_locked(pattern);
}

// The caller holds slot_lock_. apply_slot_pattern runs while the map is being walked, so it must
// neither take that lock again nor add or erase slots.
void JolvoLedManager::reset_all_slots_locked(LedPattern pattern) {
  for (const auto& [address, record] : config_.slots) apply_slot_pattern(address, pattern);
}

// Keeps a copy of the record, so the lighter never has to read config_.slots. Later changes to the
// slot's record reach it only when the pattern is set again. Both maps change under one lock and
// therefore stay in step.
void JolvoLedManager::set_special_pattern(uint64_t slot_addr, LedPattern pattern, const LedSlot& record) {
  std::lock_guard lock(lighter_lock_);
  jolvo_log()->debug("Set ({}) LED {} special pettern.", led_slot_text(slot_addr), led_pattern_to_string(pattern));
  active_special_[slot_addr] = pattern;
  special_slots_[slot_addr] = record;
}

void JolvoLedManager::unset_special_pattern(uint64_t slot_addr) {
  std::lock_guard lock(lighter_lock_);
  // Looked up before the erase only for the message; an address without a special pattern is
  // logged as LP_NONE and nothing else happens.
  auto it = active_special_.find(slot_addr);
  jolvo_log()->debug("Unset ({}) LED {} special pettern.", led_slot_text(slot_addr),
                     led_pattern_to_string(it == active_special_.end() ? jvapi::LP_NONE : it->second));
  active_special_.erase(slot_addr);
  special_slots_.erase(slot_addr);
}

// One counter k serves all slots, so their patterns run in phase, and a slot added in mid-period
// joins at the current step. lighter_lock_ is released before the sleep, which lets patterns be
// set or removed between steps.
void JolvoLedManager::led_lighter() {
  jolvo_log()->info("LED lighter thread: started");
  size_t k = 0;
  while (lighter_running_) {
    {
      std::lock_guard lock(lighter_lock_);
      for (const auto& [slot, pattern] : active_special_) {
        auto list = config_.special_pattern.find(pattern);
        auto record = special_slots_.find(slot);
        if (list == config_.special_pattern.end() || record == special_slots_.end() || k >= list->second.size())
          continue;
        const LedStep& step = list->second[k];
        // A step names one indicator and the other is written as off: (LT_PWR, LS_ON) gives power
        // on and attention off.
        if (step.first == jvapi::LT_PWR) write_led_step(slot, record->second, step.second, jvapi::LS_OFF);
        else write_led_step(slot, record->second, jvapi::LS_OFF, step.second);
      }
    }
    std::unique_lock sleep(lighter_sleep_mutex_);
    // Ends early only when the lighter is told to stop. The step length is read on each round, so
    // a change takes effect from the next sleep.
    lighter_wake_.wait_for(sleep, std::chrono::microseconds(lighter_step_us_.load()),
                           [this] { return !lighter_running_; });
    k = k + 1 == kLighterSteps ? 0 : k + 1;
  }
}

LedRuntimeConfig JolvoLedManager::config_snapshot() const {
  // slot_lock_ alone gives a consistent copy, special patterns included: apply_led_config holds it
  // for all its changes, and the lighter's loop only looks patterns up.
  std::lock_guard lock(slot_lock_);
  return config_;
}

std::map<uint64_t, LedPattern> JolvoLedManager::active_special_snapshot() const {
  std::lock_guard lock(lighter_lock_);
  return active_special_;
}

void JolvoLedManager::set_lighter_step(std::chrono::microseconds step) { lighter_step_us_ = step.count(); }

int JolvoLedManager::lighter_starts() const { return lighter_starts_; }

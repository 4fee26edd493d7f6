// The one owner of the drive-bay LEDs: turns drive states into LED patterns and shows them on the
// slot's indicator registers, its NPEM control register, a vendor backplane over IPMI, or nowhere
// for a drive known only by its path. LED work is best effort: nothing here fails a caller.
//
// Locks: slot_lock_ guards config_.slots, the register tables and the three pattern maps, and is
// held across every register write started from them; lighter_lock_ guards active_special_ and
// special_slots_. Order: slot_lock_ before lighter_lock_; the lighter thread takes only
// lighter_lock_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jolvoapi_public.pb.h"
#include "jolvoserver/platform/driver_request.h"

using LedType = jvapi::LedType;
using LedState = jvapi::LedState;
using LedPattern = jvapi::LedPattern;

// What a drive tells the manager about itself.
struct PdLedInfo {
  // bay address (the PCI Express port above the drive); -1 without one
  int64_t slot_addr = -1;
  // the drive's own PCI address; -1 when unknown
  int64_t dev_addr = -1;
  std::string path;
  jvapi::PhysicalDriveState state = jvapi::PDS_UNKNOWN;
  bool hotspare = false;
  bool locating = false;
};

// The manager's record of one slot address.
struct LedSlot {
  // bay number shown in messages; -1 when unknown
  int32_t slot_id = -1;
  // the PCI Express capability was found and the four fields below are valid
  bool has_slot_control = false;
  uint32_t pwr_offset = 0;
  uint32_t attn_offset = 0;
  uint32_t pwr_mask = 0;
  uint32_t attn_mask = 0;
  // bit 16 of the domain: ignore the configured values and pairs
  bool use_builtin = false;
  bool led_supported = false;
  bool npem = false;
  uint32_t npem_control_offset = 0;
};

// One 125 ms slot of a multi-step pattern.
using LedStep = std::pair<LedType, LedState>;
using LedPair = std::pair<LedState, LedState>;  // power, attention

struct LedRuntimeConfig {
  bool applied = false;
  bool auto_import = false;
  std::string vendor;
  std::string product;
  std::string enabled_cmd;
  bool init_all_led = false;
  uint32_t slot_id_offset = 0;
  bool use_conf_addr = false;
  bool use_conf_pattern = false;
  std::map<uint64_t, LedSlot> slots;
  // field values written into the power and attention indicator fields
  std::map<LedState, uint32_t> pwr_state;
  std::map<LedState, uint32_t> attn_state;
  std::map<LedPattern, LedPair> pattern;
  // each installed list holds at least 8 steps
  std::map<LedPattern, std::vector<LedStep>> special_pattern;
  // shown before every new pattern; LP_NONE for none
  LedPattern reset_pattern = jvapi::LP_NORMAL;
};

std::string led_pattern_to_string(LedPattern pattern);
LedPattern led_pattern_from_string(const std::string& text);
std::string led_state_to_string(LedState state);
LedState led_state_from_string(const std::string& text);
std::string led_type_to_string(LedType type);
LedType led_type_from_string(const std::string& text);

// "dddd:bb:dd.f" of a slot or device address (domain in bits 24-40).
std::string led_slot_text(uint64_t address);

// Pattern that belongs to a drive's state; the locating flag is not consulted.
LedPattern led_pattern_of(const PdLedInfo& info);

class JolvoLedManager {
 public:
  // One for each start of the service, made by whoever starts it.
  explicit JolvoLedManager(std::shared_ptr<JolvoHandle> handle);
  // Stops the lighter, then shows the normal pattern on every registered slot.
  ~JolvoLedManager();
  JolvoLedManager(const JolvoLedManager&) = delete;
  JolvoLedManager& operator=(const JolvoLedManager&) = delete;

  // Fills `out` from the LED files of this machine: the vendor's default file, then the product
  // file over it. 0, or the negative code of the product file's selection.
  int load_led_config(jvapi::LedConfig& out);
  void apply_led_config(const jvapi::LedConfig& c);
  // Whether a configuration from the management API may be installed: its enable command is
  // none ("" or "null") or the platform's, its vendor and product none or the platform's, and
  // every slot it registers is a device with a slot. 0, or kErrInvalid with the reason in `why`.
  int check_api_led_config(const jvapi::LedConfig& c, std::string& why);
  // apply_led_config for the configuration kept in the server's file: an enable command, a
  // vendor or a product that is not the platform's is left out.
  void apply_stored_led_config(const jvapi::LedConfig& c);
  // Clears only the applied flag.
  void clear_led_config();
  bool config_applied() const;

  void update_pd_led(const PdLedInfo& info);
  void locate_pd_led(const PdLedInfo& info);
  void set_pd_led_pattern(const PdLedInfo& info, LedPattern pattern);
  // Shows the normal pattern and forgets the drive; a slot's record stays.
  void remove_pd_led(const PdLedInfo& info);

  // Registers a slot; a slot_id below 0 keeps the record's number.
  void add_led_slot(uint64_t slot_addr, int32_t slot_id);
  // 0 with the record's number, or kErrNotFound with out = -1 for an unknown address.
  int get_slot_id(uint64_t slot_addr, int32_t& out);
  void reset_all_slots(LedPattern pattern);

  void set_special_pattern(uint64_t slot_addr, LedPattern pattern, const LedSlot& record);
  void unset_special_pattern(uint64_t slot_addr);

  void set_slot_pattern(uint64_t slot_addr, LedPattern pattern);
  void set_path_pattern(const std::string& path, LedPattern pattern);
  void set_dell_pattern(uint64_t dev_addr, LedPattern pattern);

  // Copies for inspection.
  LedRuntimeConfig config_snapshot() const;
  std::map<uint64_t, LedPattern> active_special_snapshot() const;
  // Length of one lighter step (125 ms); tests run the lighter on a faster clock.
  void set_lighter_step(std::chrono::microseconds step);
  // Lighter threads started by this manager (at most one).
  int lighter_starts() const;

 private:
  // What a slot's registers say, read without the slot lock.
  struct SlotProbe {
    bool supported = false;
    bool npem = false;
    uint32_t npem_control_offset = 0;
    int pcie_cap = -1;  // the PCI Express capability, -1 when there is none
    bool slot_port = false;
  };
  SlotProbe probe_slot(uint64_t slot_addr, bool dell) const;
  void add_led_slot_locked(uint64_t slot_addr, int32_t slot_id);
  void add_probed_slot_locked(uint64_t slot_addr, int32_t slot_id, const SlotProbe& probe);
  void reset_all_slots_locked(LedPattern pattern);
  void refresh_led_patterns(uint64_t filter);
  void apply_slot_pattern(uint64_t slot_addr, LedPattern pattern);
  void write_led_step(uint64_t slot_addr, const LedSlot& record, LedState power, LedState attention);
  void write_led_state(uint64_t slot_addr, const LedSlot& record, LedPattern pattern);
  void led_reg_access(uint64_t slot_addr, uint32_t offset, uint32_t mask, uint32_t value, uint32_t width);
  // A root port or switch downstream port with an implemented slot (its PCI Express capability
  // at `pcie_cap`).
  bool slot_port(uint64_t address, int pcie_cap) const;
  // Such a port, or a function with an NPEM capability.
  bool device_has_slot(uint64_t address) const;
  void led_lighter();
  bool is_dell() const;

  std::shared_ptr<JolvoHandle> handle_;
  std::thread lighter_;
  std::atomic<bool> lighter_running_{false};
  std::atomic<int> lighter_starts_{0};
  std::atomic<int64_t> lighter_step_us_{125000};
  // wakes the lighter from its sleep when it is to stop
  std::mutex lighter_sleep_mutex_;
  std::condition_variable lighter_wake_;
  LedRuntimeConfig config_;
  mutable std::mutex slot_lock_;
  std::map<uint64_t, LedPattern> slot_patterns_;
  std::map<std::string, LedPattern> path_patterns_;
  std::map<uint64_t, LedPattern> dell_patterns_;
  mutable std::mutex lighter_lock_;
  std::map<uint64_t, LedPattern> active_special_;
  std::map<uint64_t, LedSlot> special_slots_;
  std::map<LedPattern, LedPair> builtin_patterns_;
  std::map<LedType, std::map<LedState, uint32_t>> builtin_register_values_;
  std::map<LedPattern, uint8_t> npem_control_values_;
};

// The product's kernel driver in the simulated machine: its virtual controller in the device tree,
// the decoder of every request envelope, and the state the commands imply. The state lives as long
// as the process (a server restart is a host reboot for the driver); the media persist.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "port/sim/machine.h"

namespace sim {

// A drive's TCG security endpoint (its TPer). The kernel driver routes security send and receive
// of a controller to the responder registered for it.
class SecurityResponder {
 public:
  virtual ~SecurityResponder() = default;
  // Windows error (0 on success).
  virtual uint32_t send(uint8_t protocol, uint16_t comid, std::span<const uint8_t> data) = 0;
  virtual uint32_t receive(uint8_t protocol, uint16_t comid, std::span<uint8_t> out) = 0;
  // The drive's data is locked: the driver's own I/O on it is refused.
  virtual bool locked() const = 0;
};

// How a request completes.
struct Completion {
  enum Mode { immediate, pending, held } mode = immediate;
  uint32_t delay_ms = 0;  // pending: completed by another thread after this long
};

struct DriverHooks {
  // Per request; empty: every request completes at once.
  std::function<Completion(uint32_t command, std::span<const uint8_t> payload)> completion;
  // Sees (and may change) every successful reply before it is returned: malformed replies.
  std::function<void(uint32_t command, std::span<const uint8_t> payload, std::vector<uint8_t>& reply)> reply;
};

struct DriverState;

// Failures: sim::faults() with fn "KernelDriver", the command code and its payload. Journal
// "kernel_driver": one entry per request, named by command, with the whole envelope.
class KernelDriver : public Module {
 public:
  static constexpr const char* kInstanceId = "ROOT\\SCSIADAPTER\\0000";
  static constexpr const char* kInterfacePath =
      "\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  static constexpr const char* kDescription = "Jolvo Virtual NVMe Controller";

  // The identifier of the driver's custom events: {9d2104ef-8e64-4b61-b1be-8a0a7ed85239}.
  static constexpr uint32_t kEventPdAdded = 0, kEventPdRemoved = 1;

  KernelDriver();
  ~KernelDriver() override;
  const char* name() const override { return "kernel_driver"; }
  // Verbs: status, event (code, nqn), help.
  json control(const std::string& verb, const json& args) override;
  void report_open(std::vector<std::string>& out) const override;

  // The driver's custom events on its handle: a 32-bit code and the NQN of the drive concerned.
  // Each is recorded in journal "driver_events" ("event <code> <nqn>") and given to every listener.
  int subscribe_events(std::function<void(uint32_t code, const std::string& nqn)> listener);
  void unsubscribe_events(int id);
  void raise_event(uint32_t code, const std::string& nqn);
  // A controller of the machine was bound to us, pulled or re-inserted: its drive number follows
  // and the matching event is raised when it is (or was) ours.
  void controller_changed(const std::string& controller_id, uint32_t code);
  // machine.json "driver": {"present", "version", "interface_active", "open_error", "test_counters"}.
  void load(Machine& machine, const json& state) override;

  void set_hooks(DriverHooks hooks);
  // Held requests, in the order they arrived.
  size_t held_count() const;
  bool wait_held(size_t count, uint32_t timeout_ms) const;
  // Completes the index-th request still held (its reply as decoded, or its failure).
  void complete_held(size_t index);

  void set_security_responder(const std::string& controller_id, std::shared_ptr<SecurityResponder> responder);

  // What tests and jolvo-sim look at.
  int free_drive_numbers() const;
  size_t live_mappings() const;
  std::optional<int> drive_number_of(const std::string& nqn) const;
  bool controller_disabled(const std::string& controller_id) const;
  uint32_t reset_count(int drive_number) const;
  bool dg_exists(int dg_id) const;
  bool vd_exists(uint32_t key) const;
  std::string vd_disk_path(uint32_t key) const;  // empty when there is none
  bool forwarding_forced(const std::string& nqn) const;
  bool forwarding_set(int drive_number) const;
  std::optional<uint32_t> replaced_dg(const std::string& guid) const;

 private:
  std::shared_ptr<DriverState> state_;
  int opener_ = 0;
  mutable std::mutex events_mutex_;
  std::map<int, std::function<void(uint32_t, const std::string&)>> listeners_;
  int next_listener_ = 1;
};

}  // namespace sim

// The TCG Opal TPer of a self-encrypting NVMe namespace: Level 0 Discovery, the Session Manager,
// the global locking range of the Locking SP and the Admin1 PIN. It reads the host's packets with
// its own decoder. Its lasting state is the controller's "opal" object in machine.json.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "port/sim/machine.h"

namespace sim {

struct OpalSpec {
  bool opal1 = false;  // advertise the Opal SSC 1.0 feature
  bool opal2 = true;   // advertise the Opal SSC 2.0 feature
  uint16_t opal1_comid = 0x07FE;
  uint16_t opal2_comid = 0x1000;
  bool locking_enabled = true;
  bool locked = true;  // ReadLocked and WriteLocked of the global range
  bool lock_on_reset = true;
  std::string key;     // kept only as the derived Admin1 PIN
};

// The Admin1 PIN a drive keyed with `key` holds: PBKDF2-HMAC-SHA1, 20 zero bytes of salt, 75000
// iterations, 32 bytes.
std::vector<uint8_t> opal_pin_from_key(std::string_view key);

// Makes controller `nvme_id` of a machine state self-encrypting; false when there is no such
// controller.
bool set_sed(json& machine_state, const std::string& nvme_id, const OpalSpec& spec);
// Locks (power cycle) or unlocks the global range; false when the controller is not self-encrypting.
bool set_sed_locked(json& machine_state, const std::string& nvme_id, bool locked);
bool clear_sed(json& machine_state, const std::string& nvme_id);

enum class OpalReplyFault {
  Empty,       // no response available yet (an empty ComPacket)
  Truncated,   // the reply's bytes end early; its lengths stay as they were
  BadLength,   // the ComPacket Length claims more than any transfer holds
};

class OpalTper {
 public:
  OpalTper(Machine* machine, std::string controller_id, const json& opal);

  // The security protocol transfers. 0 or a Windows error.
  uint32_t security_send(uint8_t protocol, uint16_t comid, std::span<const uint8_t> data);
  // Fills `out` with `length` bytes.
  uint32_t security_recv(uint8_t protocol, uint16_t comid, uint32_t length, std::vector<uint8_t>& out);

  const std::string& controller_id() const { return id_; }
  bool read_locked() const;
  bool write_locked() const;
  bool locking_enabled() const;
  // Media access is refused while either lock is set.
  bool data_locked() const { return read_locked() || write_locked(); }
  size_t open_sessions() const;

  // Hooks.
  void set_start_session_status(std::optional<uint8_t> status);
  void set_set_status(std::optional<uint8_t> status);
  // Every new session gets this TPer session number.
  void assign_tsn(std::optional<uint32_t> tsn);
  // The next reply (of a session exchange) comes back spoiled; `keep` is the byte count a
  // truncated reply keeps.
  void fault_next_reply(OpalReplyFault fault, size_t keep = 60);
  // Level 0 Discovery answers these bytes instead.
  void set_discovery(std::optional<std::vector<uint8_t>> raw);
  // Power is lost and back: sessions end, and the range locks again when LockOnReset is set.
  void power_cycle();

 private:
  struct Session {
    uint32_t tsn;
    uint32_t hsn;
    bool write;
    bool admin1;
  };
  std::vector<uint8_t> discovery() const;
  void handle(uint16_t comid, std::span<const uint8_t> data);
  void persist();

  Machine* machine_;
  std::string id_;
  mutable std::mutex mutex_;
  json opal_;
  std::vector<uint8_t> pin_;
  std::vector<Session> sessions_;
  uint32_t next_tsn_ = 0x1001;
  std::map<uint16_t, std::vector<uint8_t>> pending_;  // by ComID
  std::optional<uint8_t> start_status_, set_status_;
  std::optional<uint32_t> assigned_tsn_;
  std::optional<OpalReplyFault> reply_fault_;
  size_t reply_keep_ = 0;
  std::optional<std::vector<uint8_t>> discovery_override_;
};

// The TPer of a controller of the process's machine; nullptr when it is not self-encrypting.
OpalTper* opal_tper(const std::string& controller_id);
// Whether any machine of the process had a self-encrypting drive: until then no drive is locked.
bool any_opal_tper();

// The module that holds them (listed in make_modules()).
class OpalModule : public Module {
 public:
  const char* name() const override { return "opal"; }
  void load(Machine& machine, const json& state) override;
  // Verbs: lock id=... (a power cycle of the running drive), status, help.
  json control(const std::string& verb, const json& args) override;
  OpalTper* find(const std::string& controller_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<OpalTper>> tpers_;
};

}  // namespace sim

// The server's persisted configuration: a store that owns the whole jvapi.JolvoConfig message,
// loads and upgrades it with the rules it is given, saves it to the file it was loaded from and to
// the metadata area of every drive that carries one, and keeps its records in step with the
// running drives, drive groups and virtual drives. Its owner hands it to whoever needs it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jolvoapi_private.pb.h"
#include "jolvoapi_public.pb.h"
#include "jolvoserver/platform/os_files.h"

inline constexpr uint32_t CURRENT_CONFIG_VER = 4;

// A running PD as the store reads it. The storage code fills one per drive; write_metadata is
// that drive's region writer (0 or a negative code) and holds the drive for as long as it lives.
struct PdView {
  int pd_id = -1;
  int dg_id = -1;
  std::string guid;
  jvapi::PhysicalDriveType pd_type = jvapi::PDT_UNKNOWN;
  jvapi::PhysicalDriveState state = jvapi::PDS_UNKNOWN;
  uint32_t flags = 0;
  uint64_t rebuild_pos = ~uint64_t{0};
  uint32_t timeout_ms = 0;
  uint64_t sects = 0;                 // usable 512-byte sectors
  uint64_t slot_bdf = 0xFFFFFFFFull;  // domain << 24 | bus, device, function
  bool blk_flag = false;              // get_blk_flag()
  std::function<int(int region, const void* buffer, uint32_t length)> write_metadata;
};
// The service's PD map: device GUID to drive, walked in key order.
using PdViewMap = std::map<std::string, PdView>;

// A running DG: its members in member order; make_vd_serial is the DG's serial maker.
struct DgView {
  int dg_id = -1;
  jvapi::DriveGroupMode mode = jvapi::DGM_UNKNOWN;
  uint32_t flags = 0;
  jvapi::RebuildSpeed rebuild_speed = jvapi::RBS_PLACE_HOLDER;
  uint64_t sync_pos = 0;
  std::vector<PdView> members;
  std::function<std::string(int vd_id, uint64_t block_num)> make_vd_serial;
};

// A running VD; cache_vd names its linked stripe-cache VD (DG id, VD id).
struct VdView {
  int dg_id = -1;
  int vd_id = -1;
  bool exported = false;
  std::optional<std::pair<int, int>> cache_vd;
};

// get_devpath_by_nqn: 0 and the interface path, kErrNotFound when no controller of that binding has
// the NQN.
using DevpathByNqn = std::function<int(const std::string& nqn, std::string& path, bool driver_bound)>;
using LevelRedundancy = std::function<bool(jvapi::DriveGroupMode mode)>;

// What the fixes for files of old server versions consult.
struct ConfigRules {
  // The NVMe inventory; empty: the machine's own, get_devpath_by_nqn.
  DevpathByNqn devpath_lookup;
  // Whether a level keeps redundancy, as the storage model's rules say: the fixes leave the DGs
  // of a level without it alone. Empty: every level keeps it.
  LevelRedundancy level_redundant;
};

class JolvoConfig {
 public:
  // An empty store that saves to `path`.
  explicit JolvoConfig(std::string path = config_file_path()) : path_(std::move(path)) {}

  // The configuration of the file at `path` (a new one when there is none), layout and running
  // version brought forward under `rules`; empty when it cannot be loaded or is of a newer layout.
  // Each call loads afresh.
  static std::shared_ptr<JolvoConfig> load(const std::string& path, const ConfigRules& rules);

  jvapi::JolvoConfig& message() { return msg_; }
  const jvapi::JolvoConfig& message() const { return msg_; }

  // Raises the epoch, writes the file and, given a PD map, the drive copies. `file_result`, when
  // given, gets 0 once the file holds this configuration, else the failure that kept it out.
  int save(const PdViewMap* pd_map = nullptr, int* file_result = nullptr);

  int add_pd(const std::string& guid, jvapi::PhysicalDriveType pd_type, uint32_t flags, int pd_id,
             uint32_t timeout_ms, uint64_t restricted_nr_sects, uint64_t uuid);
  void remove_pd(int pd_id);
  int get_pd_guid(int pd_id, std::string& guid) const;
  void remove_dg(int dg_id);
  void remove_vd(int dg_id, int vd_id);
  void set_led_config(const jvapi::LedConfig& led);
  static std::string product_line() { return "Tessaradisk QE"; }

  // Records of running objects.
  void update_pd(const PdView& pd);
  void save_pd_slot(const PdView& pd);
  // `blocks` is the capacity the storage model's rules give the level over these members, and
  // `redundant` whether the level keeps redundancy: only then is there something to initialise.
  jvapi::DriveGroupConfig* add_dg(jvapi::DriveGroupMode mode, jvapi::DriveGroupInitType init_type,
                                  const std::vector<PdView>& members, uint64_t blocks, bool redundant);
  void update_dg(const DgView& dg);
  jvapi::VirtualDriveConfig* add_vd(const DgView& dg, uint64_t block_offset, uint64_t block_num);
  void update_vd_links(const VdView& vd);

  // SED keys by device GUID and locking range; stored only in protected form.
  int set_sed_key(const std::string& guid, uint32_t range, const std::string& key);
  std::string get_sed_key(const std::string& guid, uint32_t range) const;
  bool has_sed_key(const std::string& guid, uint32_t range) const;
  // Range 0 also clears the in-memory key of that drive's PD records.
  void remove_sed_key(const std::string& guid, uint32_t range);
  // Turns every stored key of the earlier form into the protected form (done at load and before
  // every save); a key the host refuses to protect stays in the earlier form and is logged. A
  // protected value that is not base64 behind its marker is damaged: dropped with a warning.
  void convert_legacy_sed_keys();
  // Makes every text valid UTF-8 but the values of earlier-form SED keys, which are key bytes; a
  // key whose GUID changes is combined again with the new GUID. Returns how many texts were
  // changed. Run at load, and by a save that finds a text changed since.
  int repair_texts();

  bool upgrade_config_version();
  bool upgrade_running_version(const ConfigRules& rules);
  std::string uuid_string() const;
  // True when this load found no UUID and drew one: drive copies written under the missing UUID
  // (a zero one in their header) are this configuration's.
  bool uuid_given_at_load() const { return uuid_given_; }
  // Takes the UUID the drives' headers carry in place of the one this load drew, once, with a
  // warning line naming it: only when more than half of the `expected` drives that should hold a
  // copy gave a header (`read`, one UUID each) and every one of them names the same nonzero UUID.
  // Otherwise the drawn one stays, with a line that says why. False when nothing changed.
  bool adopt_uuid(size_t expected, const std::vector<std::pair<uint64_t, uint64_t>>& read);
  // True while the file loaded empty and nothing has been saved over it since.
  bool keeps_empty_file() const { return empty_file_kept_; }

  // One drive's copy: the header (region 0), then the configuration (region 1).
  static int write_pd_metadata_job(const PdView& pd, const uint8_t* header, const std::string& config);

  // The length of what a save would write (texts not yet valid UTF-8 counted as they stand).
  size_t stored_size();

  // The bytes a save writes: the whole message, SED keys of the PD records left out, every text
  // made valid UTF-8, maps in key order. An earlier-form key the host has not protected stays as
  // its bytes, which the file's own load reads; `copies`, when given, gets the bytes for the drive
  // copies, which strict readers decode: empty when they are `out`, else `out` without such keys.
  bool serialize(std::string* out, std::string* copies = nullptr);

 private:
  // body() run with the records' SED keys taken out of the message, then put back; its result.
  template <typename F>
  auto without_record_keys(F&& body);
  int write_metadata_copies(const PdViewMap& pd_map, const std::string& bytes);
  // body() run with the earlier-form SED keys that are not UTF-8 taken out, then put back; its result.
  bool without_unreadable_legacy_keys(const std::function<bool()>& body);
  // Gives a configuration without a UUID one, before any save writes it to the file or a drive.
  void give_missing_uuid();
  // Clears the PD records' flag bits the schema does not define, with a line naming each PD.
  void clear_unknown_pd_flags();
  std::string path_;
  jvapi::JolvoConfig msg_;
  bool uuid_given_ = false;
  bool empty_file_kept_ = false;
};

// The earlier key form: each byte combined with the GUID text's bytes taken from its end.
std::string legacy_sed_xor(const std::string& value, const std::string& guid);

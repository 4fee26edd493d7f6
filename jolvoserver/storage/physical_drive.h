// A physical drive (PD) the server manages: its identity and persisted settings, flags and the
// state derived from them, drive-group membership, rebuild position, the kernel driver's drive
// number, and the drive's share of the tables the GPU reads. Every kind-specific step is a virtual
// operation; the kinds are NVMePCIDrive (nvme_pci_drive.h) and the four of other_drives.h.
//
// Threads: a drive has no lock of its own. Callers that change it hold the service mutex, or work
// on one drive per task; the notifier, the event database and the LED manager lock inside.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "jolvoapi_private.pb.h"
#include "jolvoapi_public.pb.h"
#include "jolvoserver/gpu/device_tables.h"
#include "jolvoserver/persistence/event_codes.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/storage/storage_context.h"

class DMASpace;
class GPUDevice;
class JolvoLedManager;
struct PdLedInfo;

// Bounds of the shared tables: a drive number indexes the per-PD arrays of the IPC page and the
// PD part of the queue-pair table; a drive owns kPdQueues entries of that table.
inline constexpr int kMaxDriveNumber = kPdSlots - 1;
inline constexpr int kMaxPdQueues = kPdQueues;
inline bool drive_number_valid(int n) { return n >= 0 && n <= kMaxDriveNumber; }
inline bool dg_id_valid(int dg) { return dg >= 0 && dg < kDgSlots; }

inline constexpr uint64_t kRebuildDone = ~uint64_t{0};

// The internal-I/O request header (40 bytes, little-endian), as the driver takes it.
struct InternalIoRequest {
  uint32_t pd_id = 0;
  uint32_t drive_number = 0;
  uint32_t type = 0;  // kInternalRead, kInternalWrite, kInternalFlush
  uint32_t reserved = 0;
  uint64_t buffer = 0;  // address of the caller's data
  uint64_t offset = 0;  // byte offset on the drive
  uint64_t length = 0;
};
static_assert(sizeof(InternalIoRequest) == kInternalIoHeaderSize);
enum : uint32_t { kInternalRead = 0, kInternalWrite = 1, kInternalFlush = 2 };

// The event code of a state change into `state` (kEventPdState*), none for any other state.
std::optional<EventCode> pd_state_event(int state);

class JolvoPhysicalDrive {
 public:
  // Keeps `storage` (which must outlive the drive; the driver, the IPC page, the notifier and the
  // LED manager are read from it) and takes the record's fields; the kind's set-up runs right
  // after (the factory and the kinds construct drives).
  JolvoPhysicalDrive(const StorageContext& storage, std::shared_ptr<DMASpace> dma_space,
                     std::shared_ptr<GPUDevice> gpu, const jvapi::PhysicalDriveConfig& record);
  virtual ~JolvoPhysicalDrive();
  JolvoPhysicalDrive(const JolvoPhysicalDrive&) = delete;
  JolvoPhysicalDrive& operator=(const JolvoPhysicalDrive&) = delete;

  // --- kind-specific operations, in slot order (kErrNotSupported: the kind does not support it)
  virtual MappingRecord get_doorbell_page() = 0;
  virtual uint32_t get_doorbell_stride() = 0;
  virtual bool get_blk_flag() = 0;
  virtual void map_doorbell() {}
  virtual void unmap_doorbell() {}
  virtual void update_led() {}
  virtual int reset_device() { return 0; }
  // Writes the drive's queue-pair entries (drive_number x 65 + qid - 1, qid 1..nrq) and adds their
  // indexes to `changed`. Runs while no kernel run is in progress; callers preparing drives in
  // parallel hold one lock of their own around it.
  virtual void reset_qps(std::set<int>& changed);
  virtual int dealloc() = 0;
  virtual int disable_controller() { return 0; }
  // True when a SMART read hung and the drive was just made missing.
  virtual bool check_smart() { return false; }
  virtual int get_vwc(bool& enabled) = 0;
  virtual int set_vwc(bool enable) = 0;
  virtual int get_driver_id() { return 1; }
  // 1 with a Locking feature, 0 without one, negative when unknown: only NVMe drives tell.
  virtual int locking_feature() { return -1; }
  virtual int internal_io(InternalIoRequest& request) = 0;
  virtual int hot_plugged() = 0;
  virtual int hot_removed() = 0;

  // --- state
  // Derives `state` from the flags: hint -1 declares the drive missing, 1 lifts a missing state,
  // 0 keeps it. Publishes state and rebuild position to the GPU, and on a change updates the LED
  // and writes the state event. 0 unchanged; 1 changed within (in)activity; 2 became active;
  // 3 became inactive.
  int update_state(int hint);
  // A PhysicalDriveMarker: 0 or the update_state result, -1 when already so, kErrNotFound for other
  // values.
  int set_marker(int marker);
  int assign_to_dg(int dg_id, bool rebuild);
  int release_from_dg();
  // Active or not; an inactive drive is also marked for a rebuild from 0 (state left as it is).
  bool mark_rebuild_if_inactive();
  void update_rebuild_progress(uint64_t pos);
  int complete_rebuild();
  // The device step with up to three tries while it reports busy (kErrBusy); a failure makes the
  // drive missing (hot_removed). 0 for a missing drive.
  int reset();
  int disable();
  int get_numa_node();
  PdLedInfo get_led_info() const;
  // One flush request through internal_io.
  int flush_cache();

  // --- on-drive metadata (drive_metadata.cc) 0, -1 (drive without metadata), kErrTooLarge (length
  // above the region or the drive), or internal_io's.
  int read_metadata(int region, void* buffer, uint32_t length);
  // 0 (also skipped for a drive without metadata), kErrTooLarge, or internal_write's.
  int write_metadata(int region, const void* buffer, uint32_t length);
  // 0, kErrTooLarge when `length` exceeds the usable bytes, or internal_io's.
  int internal_write(const void* buffer, uint64_t offset, uint64_t length);
  // 0 when the copy is current or no check applies, kErrInvalid otherwise; marks the drive offline
  // when the area cannot be read, is not ours, or belongs to another configuration.
  // zero_uuid_is_ours: the configuration had no UUID until this start, so a copy whose header has
  // none was written by it.
  int check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low, bool zero_uuid_is_ours = false);
  // The UUID halves a drive's metadata header carries, where check_metadata would read the header
  // and finds it valid but for its UUID; false otherwise (no area, not usable, unreadable, damaged).
  bool header_uuid(uint64_t& uuid_low, uint64_t& uuid_high);
  // Zeroes the first 32 KiB of the area of a usable drive.
  int wipe_metadata();

  // The configuration store's view of this drive, built per call. Its writer holds the drive.
  static PdView view_of(const std::shared_ptr<JolvoPhysicalDrive>& pd);

  // --- fields
  const StorageContext& storage;  // its event database records the state changes
  std::shared_ptr<DMASpace> dma_space;
  std::shared_ptr<GPUDevice> gpu;

  jvapi::PhysicalDriveType pd_type = jvapi::PDT_UNKNOWN;
  std::string guid;
  std::string dev_path;
  int32_t slot_id = -1;
  int32_t dg_id = -1;
  int32_t pd_id = -1;
  int32_t drive_number = -1;
  uint64_t slot_bdf = 0xFFFFFFFFull;
  std::string model;
  std::string serial = "N/A";
  // usable 512-byte sectors; a multiple of 8; the metadata area starts behind them
  uint64_t sects = 0;
  // I/O queue pairs the GPU uses (at most kMaxPdQueues)
  int32_t nrq = 0;
  // queue depth as a power of two
  int32_t qlen = 0;
  // logical block size as a power of two
  int32_t lba_shift = 0;
  uint32_t flags = 0;
  jvapi::PhysicalDriveState state = jvapi::PDS_UNKNOWN;
  uint64_t rebuild_pos = 0;
  std::string sed_key;
  uint32_t timeout_ms = 0;
  uint64_t uuid = 0;
  bool dblfwd = false;
  bool dblfwd_forced = false;
  uint64_t restricted_nr_sects = 0;
  // the last internal I/O through the driver failed; a successful controller reset clears it
  bool io_failed = false;
  // the Windows error of the last failed internal I/O, 0 when none is known
  uint32_t io_error = 0;
  uint64_t dev_bdf = ~uint64_t{0};
  std::array<uint8_t, 512> smart_log{};
  bool smart_valid = false;
  // degrees Celsius of smart_log
  int16_t temperature = 0;

 protected:
  // The context's LED manager; null when the drives' LEDs are left alone.
  const std::shared_ptr<JolvoLedManager>& leds() const { return storage.led_manager; }
  // The LED update NVMe PCI and SCSI drives share: locate while PDF_LOCATING, else the state.
  void shared_update_led();
  // Tells the LED manager to forget the drive.
  void forget_led();
  // `sects` from a capacity in sectors: capped by restricted_nr_sects, rounded down to 8.
  uint64_t usable_sects(uint64_t capacity) const;
  // The drive's doorbell page in the DMA space; zeros while the drive number is out of range.
  MappingRecord dma_doorbell_page() const;
  // Volatile write cache through NVMe commands on dev_path, when `features` has NVME_FEAT_VWC.
  // get: false and 0 without one; set: kErrNotSupported without one, PDF_VWC_OFF set on success.
  int path_get_vwc(uint64_t features, bool& enabled);
  int path_set_vwc(uint64_t features, bool enable);

 private:
  // Retries of reset/disable; `words` names the step in the log lines.
  int device_step_with_retries(bool reset);
  void mark_offline();
  // One internal read or write of `length` bytes at byte `offset` after the length checks.
  int transfer(uint32_t type, void* buffer, uint64_t offset, uint64_t length);
  void publish_rebuild_pos();
};

using PhysicalDrivePtr = std::shared_ptr<JolvoPhysicalDrive>;

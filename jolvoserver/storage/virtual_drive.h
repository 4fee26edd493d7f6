// A virtual drive (VD): a contiguous range of its DG's block space that the kernel driver presents
// as a disk. It lives by value in its DG's VD map; every caller holds the service mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "jolvoapi_private.pb.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/driver_commands.h"

class JolvoDriveGroup;

// The IOCTL_VD_CREATE record, in the driver's order (little-endian; texts padded with spaces).
struct VdCreateRecord {
  uint64_t block_offset;
  uint64_t block_num;
  uint32_t dg_id;
  uint32_t vd_id;
  // 1 when the DG serves I/O from the start: optimal, initialising or resynchronising
  uint32_t ready;
  // largest transfer in KiB
  uint32_t max_transfer_kib;
  // parity levels: data drives minus 1; 0 otherwise
  uint32_t data_drives_less_one;
  uint8_t reserved1[32];
  // zero-terminated
  char nqn[223];
  char model[40];
  char serial[20];
  char fw_rev[8];
  uint8_t id16[16];
  uint8_t id8[8];
  // largest transfer as a power of two of 4 KiB units
  uint8_t max_transfer_exponent;
  // 1 unless the DG is RAID0
  uint8_t redundant;
  uint8_t zero;
  // 1 when no member has forced doorbell forwarding
  uint8_t no_forced_dblfwd;
  uint8_t reserved2[5];
};
static_assert(sizeof(VdCreateRecord) == kVdCreateRecordSize);
static_assert(offsetof(VdCreateRecord, nqn) == 68 && offsetof(VdCreateRecord, model) == 291);
static_assert(offsetof(VdCreateRecord, serial) == 331 && offsetof(VdCreateRecord, fw_rev) == 351);
static_assert(offsetof(VdCreateRecord, id16) == 359 && offsetof(VdCreateRecord, id8) == 375);
static_assert(offsetof(VdCreateRecord, max_transfer_exponent) == 383 && offsetof(VdCreateRecord, no_forced_dblfwd) == 386);


// The VD's id in the kernel driver.
inline uint32_t vd_key(int dg_id, int vd_id) {
  return static_cast<uint32_t>(dg_id) * 65536u + (static_cast<uint32_t>(vd_id) % 65536u);
}

// Always kErrOpNotSupp: there is no device mapper on this platform.
int stripe_cache_dm_remove(const std::string& name);

class JolvoVirtualDrive {
 public:
  JolvoVirtualDrive(JolvoDriveGroup* dg, const jvapi::VirtualDriveConfig& record);
  ~JolvoVirtualDrive();
  JolvoVirtualDrive(const JolvoVirtualDrive&) = delete;
  JolvoVirtualDrive& operator=(const JolvoVirtualDrive&) = delete;

  int start_vd();
  int stop_vd();
  int resume_vd();
  jvapi::DriveGroupState get_vd_state() const;
  // The stored path, or the disk found for the NQN ("N/A" when none).
  std::string get_dev_path() const;
  void refresh_dev_path();
  std::string get_display_path(bool stored) const;
  void warn_destroying_running_vd() const;
  void CleanVirtualDisk();
  void enable_write_back_cache();

  // --- stripe cache
  int check_vd_mapper();
  int setup_stripe_cache(bool clear_head);
  int remove_stripe_cache(bool wait_flushed, double* progress);
  int start_cache_flush();
  int get_flush_progress(double& progress);

  // The configuration store's view of this VD, built per call.
  VdView view() const;

  // The IOCTL_VD_CREATE record of this VD; false when the serial is no 64-bit hexadecimal number.
  bool fill_create_record(uint8_t* record) const;

  // --- fields
  JolvoDriveGroup* dg = nullptr;  // the owner, not owned
  int32_t dg_id = -1;
  int32_t vd_id = -1;
  uint32_t key = 0;
  uint64_t block_offset = 0;
  uint64_t block_num = 0;
  std::string nqn;
  std::string model;
  std::string serial;
  std::string fw_rev;
  std::shared_ptr<JolvoHandle> handle;
  bool started = false;
  uint64_t uuid = 0;
  bool exported = false;  // record `exported`: the VD is served to a remote host
  JolvoVirtualDrive* cache_vd = nullptr;   // the VD serving as this one's stripe cache
  JolvoVirtualDrive* cached_vd = nullptr;  // the VD this one is the stripe cache of
  // Forgets this VD's stripe cache on both sides of the link; a VD it is the cache of keeps it.
  void unlink_stripe_cache() {
    if (cache_vd) cache_vd->cached_vd = nullptr;
    cache_vd = nullptr;
  }
  std::string dev_path;
  bool stripe_cache_active = false;

 private:
  std::string mapper_name() const;
  // The DG is active and not zero-initialising; logs why not ("start", "resume").
  bool group_serves(const char* verb) const;
  // Opens the VD's disk for a disk request; logs and returns false when it cannot.
  bool open_disk(void*& file) const;
};

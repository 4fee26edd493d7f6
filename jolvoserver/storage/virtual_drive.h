// A virtual drive (VD): a contiguous range of its DG's block space that the kernel driver presents
// as a disk. It lives by value in its DG's VD map; every caller holds the service mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jolvoapi_private.pb.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/driver_commands.h"

class JolvoDriveGroup;


// The VD's id in the kernel driver.
inline uint32_t vd_key(int dg_id, int vd_id) {
  return static_cast<uint32_t>(dg_id) * 65536u + (static_cast<uint32_t>(vd_id) % 65536u);
}

// Always -130: there is no device mapper on this platform.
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
  std::string dev_path;
  bool stripe_cache_active = false;

 private:
  std::string mapper_name() const;
  // The DG is active and not zero-initialising; logs why not ("start", "resume").
  bool group_serves(const char* verb) const;
  // Opens the VD's disk for a disk request; logs and returns false when it cannot.
  bool open_disk(void*& file) const;
};

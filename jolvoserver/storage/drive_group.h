// A drive group (DG): one RAID set over member PDs, its life in the kernel driver, its descriptor
// and queue pairs in the tables the GPU reads, and its VDs.
//
// Threads: the object has no lock of its own; every caller holds the service mutex. Member work
// that runs in parallel (creation, flush_vwc) touches one PD per task and is waited for.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "jolvoapi_private.pb.h"
#include "jolvoapi_public.pb.h"
#include "jolvoserver/gpu/device_tables.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/storage_context.h"
#include "jolvoserver/storage/virtual_drive.h"
#include "metadata/raid_levels.h"  // kMaxDgMembers: the room of the member table and the DG records

class DMASpace;

// The driver's code of a DG state: 1 optimal, 3 offline/failed, 4 init/resync, 2 otherwise.
uint32_t dg_driver_state(int state);
// The event code of a DG state change into `state` (kEventDgState*), none for any other state.
std::optional<EventCode> dg_state_event(int state);

class JolvoDriveGroup {
 public:
  // Builds the DG of a stored record over `members` (in layout order; the record's own member
  // map is not read) and publishes it to the GPU. Null when the members cannot form the DG: a bad
  // DG id, no IPC page in `storage`, a member count the mode does not take, more than kMaxDgMembers,
  // or one PD listed twice. `new_dg` is true only for a DG being created now (before any VD):
  // only such a DG may have its members deallocated as a fast initialisation, since a reloaded
  // one may already hold data. `storage` must outlive the DG.
  static std::shared_ptr<JolvoDriveGroup> create_drive_group(const StorageContext& storage,
                                                             const jvapi::DriveGroupConfig& record,
                                                             std::vector<PhysicalDrivePtr> members,
                                                             bool new_dg = false);

  ~JolvoDriveGroup();
  JolvoDriveGroup(const JolvoDriveGroup&) = delete;
  JolvoDriveGroup& operator=(const JolvoDriveGroup&) = delete;

  // --- the driver
  int start_dg();
  int stop_dg();
  int reset_dg();
  int resume_dg();
  // Releases the members and empties the slot; refused (logged) while the DG holds a VD.
  void delete_dg();

  // --- members
  void attach_replacement_pd(const PhysicalDrivePtr& pd, int index);
  // The former index of the member with the PD's GUID, kErrNotFound when none.
  int detach_pd(const PhysicalDrivePtr& pd);
  int replace_pd(const PhysicalDrivePtr& old_pd, const PhysicalDrivePtr& new_pd);
  PhysicalDrivePtr find_member_pd(int drive_number) const;

  void setup_queue_pairs(DMASpace& dma_space, std::set<int>& dirty_set);
  // True when the new speed must reach the running kernels.
  bool set_rebuild_speed(jvapi::RebuildSpeed speed);
  void finish_dg_rebuild();
  int flush_vwc();

  // The rules of `mode` (raid_levels.h); null for an unknown mode.
  const RaidLevel* level() const;

  // --- size rules; 0 sectors (logged) when the mode is unknown or the DG lacks members for it
  int data_drive_count() const;
  uint64_t pd_required_sectors() const;
  uint64_t pd_used_sectors() const;
  // A member's rebuild position, which the GPU counts in the group's 4 KiB blocks (0 to
  // block_num), on the scale of `end`, the member's sectors a reply gives as the rebuild's end.
  // A position past block_num (none, or done) is given as it is.
  uint64_t rebuild_pos_on(uint64_t pos, uint64_t end) const;

  // --- state (dg_state.cc)
  int evaluate_dg_state();
  void sync_to_gpu();

  // --- VDs (virtual_drive.cc)
  JolvoVirtualDrive* create_vd(const jvapi::VirtualDriveConfig& record);
  int delete_vd(int vd_id);
  JolvoVirtualDrive* find_vd(int vd_id);
  JolvoVirtualDrive* find_vd_by_block(uint64_t block);
  int stop_vd_by_id(int vd_id);
  int check_vd(int vd_id);
  uint64_t align_vd_size(uint64_t size_bytes) const;
  std::string make_vd_serial(int vd_id, uint64_t block_num) const;

  // The configuration store's view of this DG, built per call.
  DgView view() const;

  // --- fields
  const StorageContext& storage;
  int32_t dg_id = -1;
  jvapi::DriveGroupMode mode = jvapi::DGM_UNKNOWN;
  int32_t parity_count = 0;
  uint64_t block_num = 0;
  uint64_t free_block_num = 0;
  uint64_t used_block_num = 0;
  int32_t highest_vd_id = -1;
  jvapi::DriveGroupState state = jvapi::DGS_UNKNOWN;
  std::vector<PhysicalDrivePtr> members;
  std::map<int, JolvoVirtualDrive> vds;
  uint32_t flags = 0;
  jvapi::RebuildSpeed rebuild_speed = jvapi::RBS_NORMAL;
  uint64_t sync_pos = 0;
  bool resync_restart = false;
  bool dblfwd_forced = false;
  uint64_t uuid = 0;

 private:
  // The record's values but for the flags and the sync position the factory settled.
  JolvoDriveGroup(const StorageContext& storage, const jvapi::DriveGroupConfig& record,
                  std::vector<PhysicalDrivePtr> members, uint32_t flags, uint64_t sync_pos);
  // A driver request that carries only the DG id, with its log lines.
  int driver_step(const char* step, int (*request)(const JolvoHandlePtr&, int), const char* refusal);
  // Members within the records' room; logs otherwise.
  bool members_fit(const char* what) const;
  // The members' words of the driver records: drive number << 16 | state.
  void put_member_words(uint8_t* at) const;
};

using DriveGroupPtr = std::shared_ptr<JolvoDriveGroup>;

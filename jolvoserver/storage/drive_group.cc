/*
 * Turns a stored group record and its member drives into a live RAID group and carries it through
 * its life in the kernel driver. The factory checks the members, settles flags and sync position,
 * prepares the drives in parallel, and only then constructs and publishes the group. That
 * publication also works out the state, which start_dg and resume_dg encode into their driver
 * records, so it has to come first. The methods that change members edit the shared list in layout
 * order and do not publish; a later sync_to_gpu makes the change visible.
 */
#include "jolvoserver/storage/drive_group.h"

#include <cstring>
#include <unordered_set>

#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/task_group.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/storage/cc_manager.h"
#include "jolvoserver/storage/raid_levels.h"
#include "jolvoserver/storage/record_bytes.h"
#include "jolvoserver/platform/errors.h"

using jvapi::DGF_DIRTY;
using jvapi::DGF_INCONSISTENT;
using jvapi::DGF_INIT;
using jvapi::DGF_RESYNC;
using jvapi::DGF_SKIP_HEAD_STRIPE;
using jvapi::DGF_ZERO_INIT;

// Recovery falls under the default 2 together with the degraded states, although a rebuild is
// running; only init and resync give 4.
uint32_t dg_driver_state(int state) {
  switch (state) {
    case jvapi::DGS_OPTIMAL: return 1;
    case jvapi::DGS_OFFLINE:
    case jvapi::DGS_FAILED: return 3;
    case jvapi::DGS_INIT:
    case jvapi::DGS_RESYNC: return 4;
    default: return 2;
  }
}

std::shared_ptr<JolvoDriveGroup> JolvoDriveGroup::create_drive_group(const StorageContext& storage,
                                                                     const jvapi::DriveGroupConfig& record,
                                                                     std::vector<PhysicalDrivePtr> members,
                                                                     bool new_dg) {
  const int dg_id = record.dg_id();
  const jvapi::DriveGroupMode mode = record.mode();
  const jvapi::DriveGroupInitType init_type = record.init_type();
  uint32_t flags = record.flags();
  uint64_t sync_pos = record.sync_pos();
  auto log = jolvo_log();
  log->info("DG{}: Create DG{} start", dg_id, dg_id);

  // Refused before anything changes: the records and the descriptor have room for 32 members, the
  // size rules divide by the data-drive count, and a PD cannot hold two layout positions.
  if (!dg_id_valid(dg_id) || storage.ipc_page == nullptr) {
    log->error("DG{}: Invalid DG id", dg_id);
    return nullptr;
  }
  const int n = static_cast<int>(members.size());
  // Later steps dereference raid_level(mode) without a check and rely on this refusal.
  if (!raid_level(mode)) {
    log->error("Unknown DG{} mode: {}", dg_id, static_cast<int>(mode));
    return nullptr;
  }
  if (!dg_member_count_ok(mode, members.size())) {
    log->error("DG{}: Invalid number of PDs for {}: {}", dg_id, dg_mode_to_string(mode), n);
    return nullptr;
  }
  std::unordered_set<const JolvoPhysicalDrive*> seen;
  std::unordered_set<std::string> guids;
  for (auto& pd : members) {
    // The null test comes first because the other two dereference the drive. Both pointer and GUID
    // must be unique: detach_pd and replace_pd look members up by GUID and stop at the first
    // match.
    if (!pd || !seen.insert(pd.get()).second || !guids.insert(pd->guid).second) {
      log->error("DG{}: PD {} listed twice", dg_id, pd ? pd->guid : std::string("(none)"));
      return nullptr;
    }
  }

  bool was_dirty = false;
  // A flag already set on entry voids the stored position. RAID5 with DGF_DIRTY and position 500
  // becomes DGF_DIRTY | DGF_RESYNC at 0; with DGF_INIT also set, the initialisation itself starts
  // over and no resync is added. RAID0 has no redundancy to resync. An inconsistent group passes
  // through with its flags and position unchanged.
  if (!(flags & DGF_INCONSISTENT)) {
    was_dirty = flags & DGF_DIRTY;
    flags |= DGF_DIRTY;
    if (was_dirty) {
      sync_pos = 0;
      if (!(flags & DGF_INIT) && raid_level(mode)->redundant) flags |= DGF_RESYNC;
    }
  }

  // One member with the block flag rules out deallocation for the whole group.
  bool fast_zero = true;
  for (auto& pd : members)
    if (pd->get_blk_flag()) fast_zero = false;

  // Deallocation erases the members: only a DG made now, which holds no VD yet, may have it.
  if (new_dg && (flags & DGF_INIT) && sync_pos == 0 && !was_dirty && init_type == jvapi::DGIT_DEFAULT && fast_zero) {
    // One task per drive, all waited for. A member that is not online counts as a failure, and a
    // single failure keeps DGF_INIT and position 0, so the ordinary initialisation still has to
    // run.
    TaskGroup tasks;
    for (auto& pd : members)
      tasks.add("PD" + std::to_string(pd->pd_id) + ": dealloc failed",
                [pd] { return pd->state == jvapi::PDS_ONLINE ? pd->dealloc() : kErrNotFound; });
    if (tasks.wait_all() == 0) {
      sync_pos = kRebuildDone;
      flags &= ~(DGF_INIT | DGF_ZERO_INIT);
    }
  }
  // Still true only if the deallocation did not run or failed. Foreground always asks for zeroing,
  // the default only with a block member; a failed deallocation alone leaves fast_zero true and so
  // adds nothing.
  if ((flags & DGF_INIT) &&
      (init_type == jvapi::DGIT_FOREGROUND || (init_type == jvapi::DGIT_DEFAULT && !fast_zero)))
    flags |= DGF_ZERO_INIT;

  {
    // Runs for new and reloaded groups alike, once any deallocation has finished.
    TaskGroup resets;
    for (auto& pd : members)
      resets.add("PD" + std::to_string(pd->pd_id) + ": reset failed", [pd] {
        if (pd->pd_type != jvapi::PDT_NVME_PCI) pd->reset();
        return 0;
      });
    resets.wait_all();
  }

  log->info("DG{}: Create DG{} end", dg_id, dg_id);
  // Plain new, because make_shared cannot reach the private constructor. The local member list is
  // empty after this line.
  std::shared_ptr<JolvoDriveGroup> dg(new JolvoDriveGroup(storage, record, std::move(members), flags, sync_pos));
  // Published once whole: the state walk and the descriptor read every field.
  dg->sync_to_gpu();
  return dg;
}

JolvoDriveGroup::JolvoDriveGroup(const StorageContext& storage_, const jvapi::DriveGroupConfig& record,
                                 std::vector<PhysicalDrivePtr> members_, uint32_t flags_, uint64_t sync_pos_)
    : storage(storage_),
      dg_id(record.dg_id()),
      mode(record.mode()),
      parity_count(raid_level(record.mode()) ? raid_level(record.mode())->parity_drives : 0),
      block_num(record.block_num()),
      free_block_num(record.block_num()),
      members(std::move(members_)),
      flags(flags_),
      rebuild_speed(record.rebuild_speed()),
      sync_pos(sync_pos_),
      uuid(record.uuid()) {
  for (auto& pd : members)
    if (pd->dblfwd_forced) dblfwd_forced = true;
  // Sets aside one block per data drive: RAID6 of 6 with 3000 blocks starts with 4 used and 2996
  // free. The clamps keep a negative drive count or a tiny group from wrapping the unsigned
  // counters.
  if (flags & DGF_SKIP_HEAD_STRIPE) {
    uint64_t head = static_cast<uint64_t>(std::max(data_drive_count(), 0));
    head = std::min(head, free_block_num);
    free_block_num -= head;
    used_block_num += head;
  }
}

JolvoDriveGroup::~JolvoDriveGroup() = default;

const RaidLevel* JolvoDriveGroup::level() const { return raid_level(mode); }

// -1 for an unknown mode, and 0 is possible once members are detached, so callers must test for
// both before dividing.
int JolvoDriveGroup::data_drive_count() const {
  const RaidLevel* level = this->level();
  return level ? level->data_drives(static_cast<int>(members.size())) : -1;
}

uint64_t JolvoDriveGroup::pd_required_sectors() const {
  const RaidLevel* level = this->level();
  if (!level) {
    jolvo_log()->error("Unknown DG{} mode: {}", dg_id, static_cast<int>(mode));
    return 0;
  }
  const int data = data_drive_count();
  if (data <= 0) {
    jolvo_log()->error("DG{}: {} members are too few for {}", dg_id, members.size(), dg_mode_to_string(mode));
    return 0;
  }
  // The division rounds down before the factor 8 turns 4 KiB blocks into sectors: RAID5 of 4 with
  // 3001 blocks gives 3001 / 3 = 1000, then 8000. RAID10 has two rows, so 4 drives with 1000
  // blocks need 2 * 1000 / 4 * 8 = 4000.
  return static_cast<uint64_t>(level->stripe_rows) * block_num / static_cast<uint64_t>(data) * 8;
}

uint64_t JolvoDriveGroup::pd_used_sectors() const {
  const uint64_t required = pd_required_sectors();
  const RaidLevel* level = this->level();
  // Before its zero initialisation a stripe of several rows counts one row per member as used.
  if (level && level->stripe_rows > 1 && !(flags & DGF_ZERO_INIT))
    return required / static_cast<uint64_t>(level->stripe_rows);
  return required;
}

uint64_t JolvoDriveGroup::rebuild_pos_on(uint64_t pos, uint64_t end) const {
  if (block_num == 0 || pos > block_num) return pos;
  // The product is taken in 128 bits since pos * end can exceed 64. Position 500 of 1000 blocks
  // with end 8000 gives 4000.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(pos) * end / block_num);
}

// The factory bounds the list too, but members is public and can grow afterwards, so it is checked
// again before a record is filled.
bool JolvoDriveGroup::members_fit(const char* what) const {
  if (members.size() <= static_cast<size_t>(kMaxDgMembers)) return true;
  jolvo_log()->error("DG{}: {} members do not fit the {} record", dg_id, members.size(), what);
  return false;
}

void JolvoDriveGroup::put_member_words(uint8_t* at) const {
  for (size_t i = 0; i < members.size() && i < static_cast<size_t>(kMaxDgMembers); ++i) {
    const auto& pd = members[i];
    // Drive 4 in state 5 gives 0x00040005. The mask keeps the state out of the drive number's
    // half.
    uint32_t word = (static_cast<uint32_t>(pd->drive_number) << 16) | (static_cast<uint32_t>(pd->state) & 0xFFFF);
    put32(at + 4 * i, word);
  }
}

// The record starts zeroed, so gaps and unused member slots reach the driver as zeros. The
// driver's own error code is passed back unchanged, unlike in driver_step, which turns every
// failure into kErrIo.
int JolvoDriveGroup::start_dg() {
  auto log = jolvo_log();
  log->info("DG{}: Start DG{} start", dg_id, dg_id);
  if (!members_fit("IOCTL_DG_CREATE")) return kErrInvalid;
  std::array<uint8_t, kDgCreateRecordSize> record{};
  put32(&record[0], static_cast<uint32_t>(dg_id));
  put64(&record[8], block_num);
  record[16] = static_cast<uint8_t>(parity_count);
  record[17] = static_cast<uint8_t>(members.size());
  put32(&record[20], dg_driver_state(state));
  put32(&record[24], static_cast<uint32_t>(mode));
  put_member_words(&record[28]);
  int rc = ioctl_dg_create(storage.driver, record.data());
  if (rc != 0) {
    log->error("DG{}: Can not create DG in kernel module: {}", dg_id, rc);
    return rc;
  }
  log->info("DG{}: Start DG{} end (mode {} size {} bytes)", dg_id, dg_id, dg_mode_to_string(mode), block_num * 4096);
  return 0;
}

int JolvoDriveGroup::driver_step(const char* step, int (*request)(const JolvoHandlePtr&, int),
                                 const char* refusal) {
  auto log = jolvo_log();
  log->info("DG{}: {} DG{} start", dg_id, step, dg_id);
  if (request(storage.driver, dg_id) != 0) {
    log->error("DG{}: Can not {} DG in kernel module", dg_id, refusal);
    return kErrIo;
  }
  log->info("DG{}: {} DG{} end", dg_id, step, dg_id);
  return 0;
}

int JolvoDriveGroup::stop_dg() { return driver_step("Stop", ioctl_dg_destroy, "destroy"); }
int JolvoDriveGroup::reset_dg() { return driver_step("Reset", ioctl_dg_reset, "reset"); }

// Sends only id, state and member words, the words from byte 12 instead of 28. The driver must
// already know the group, as size and mode are not repeated.
int JolvoDriveGroup::resume_dg() {
  auto log = jolvo_log();
  log->debug("DG{}: Resume start", dg_id);
  if (!members_fit("IOCTL_DG_RESUME")) return kErrInvalid;
  std::array<uint8_t, kDgResumeRecordSize> record{};
  put32(&record[0], static_cast<uint32_t>(dg_id));
  put32(&record[4], dg_driver_state(state));
  put_member_words(&record[12]);
  int rc = ioctl_dg_resume(storage.driver, record.data());
  if (rc != 0) {
    log->error("DG{}: Failed to resume : {}", dg_id, rc);
    return rc;
  }
  log->debug("DG{}: Resume end", dg_id);
  return 0;
}

void JolvoDriveGroup::delete_dg() {
  auto log = jolvo_log();
  log->info("DG{}: Delete DG{} start", dg_id, dg_id);
  if (!vds.empty()) {
    log->error("DG{}: Deleting DG which contains VD", dg_id);
    return;
  }
  // The drives are released while the list still holds them. The staged count of 0 then leaves the
  // GPU no members, and the check error is cleared because it is kept by group id and would pass
  // to the next group in this slot.
  for (auto& pd : members) pd->release_from_dg();
  members.clear();
  ipc_store(storage.ipc_page->staged_dg(dg_id).member_count, 0);
  if (storage.config) clear_cc_error_mark(*storage.config, dg_id);
  log->info("DG{}: Delete DG{} end", dg_id, dg_id);
}

// Takes the index detach_pd returned, so the new drive fills the same layout position; an index
// past the end appends.
void JolvoDriveGroup::attach_replacement_pd(const PhysicalDrivePtr& pd, int index) {
  pd->assign_to_dg(dg_id, true);
  pd->reset();
  index = std::clamp(index, 0, static_cast<int>(members.size()));
  members.insert(members.begin() + index, pd);
}

int JolvoDriveGroup::detach_pd(const PhysicalDrivePtr& pd) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i]->guid != pd->guid) continue;
    // Must come before the erase: pd may be a reference to this very list element, which the erase
    // would shift to the next drive.
    pd->release_from_dg();
    members.erase(members.begin() + static_cast<long>(i));
    return static_cast<int>(i);
  }
  return kErrNotFound;
}

// Swaps in place, so neither the member count nor the other positions change. The slot is
// overwritten last, since old_pd may refer to it.
int JolvoDriveGroup::replace_pd(const PhysicalDrivePtr& old_pd, const PhysicalDrivePtr& new_pd) {
  for (auto& member : members) {
    if (member->guid != old_pd->guid) continue;
    new_pd->assign_to_dg(dg_id, true);
    old_pd->release_from_dg();
    member = new_pd;
    return 0;
  }
  return kErrNotFound;
}

PhysicalDrivePtr JolvoDriveGroup::find_member_pd(int drive_number) const {
  for (auto& pd : members)
    if (pd->drive_number == drive_number) return pd;
  return nullptr;
}

// Queue ids start at 1. The table indices are added to dirty_set without clearing it, so one set
// can collect several groups.
void JolvoDriveGroup::setup_queue_pairs(DMASpace& dma_space, std::set<int>& dirty_set) {
  MappingRecord doorbell = dma_space.dg_doorbell_page(dg_id);
  if (doorbell.host) std::memset(reinterpret_cast<void*>(doorbell.host), 0, 4096);
  NvmeQueuePair* qps = dma_space.tables().nvme_qps();
  for (int q = 1; q <= kDgQueues; ++q) {
    const int index = dg_qp_index(dg_id, q);
    init_qp_descriptor(qps[index], static_cast<uint16_t>(q), 4, doorbell, dma_space.dg_sq_pages(dg_id, q),
                       dma_space.dg_cq_pages(dg_id, q), kDgQueueKind);
    dirty_set.insert(index);
  }
}

// The speed is stored even when the answer is false. A non-zero check policy in the GPU's current
// descriptor counts as running work, whatever the state.
bool JolvoDriveGroup::set_rebuild_speed(jvapi::RebuildSpeed speed) {
  if (speed == rebuild_speed) return false;
  rebuild_speed = speed;
  return state == jvapi::DGS_RECOVERY || state == jvapi::DGS_INIT || state == jvapi::DGS_RESYNC ||
         ipc_load(storage.ipc_page->current_dg(dg_id).cc_policy) != 0;
}

void JolvoDriveGroup::finish_dg_rebuild() {
  // With a restart pending the position is kept, so a position of 5 stays 5, while the work flags
  // are cleared either way.
  if (!resync_restart) sync_pos = kRebuildDone;
  flags &= ~(DGF_INIT | DGF_RESYNC | DGF_ZERO_INIT);
  for (auto& pd : members)
    if (pd->state == jvapi::PDS_REBUILD) pd->complete_rebuild();
  if (storage.config) clear_cc_error_mark(*storage.config, dg_id);
}

// Caches are queried one after another and flushed in parallel. Drives that are inactive, have the
// cache off or do not answer the query are passed over; a failed flush gives -1.
int JolvoDriveGroup::flush_vwc() {
  TaskGroup tasks;
  for (auto& pd : members) {
    if (!is_pd_state_active(pd->state)) continue;
    bool on = false;
    if (pd->get_vwc(on) != 0 || !on) continue;
    jolvo_log()->info("DG{}: flush vwc-on PD{}", dg_id, pd->pd_id);
    tasks.add("PD" + std::to_string(pd->pd_id) + ": flush failed", [pd] { return pd->flush_cache(); });
  }
  return tasks.wait_all() == 0 ? 0 : -1;
}

DgView JolvoDriveGroup::view() const {
  DgView v;
  v.dg_id = dg_id;
  v.mode = mode;
  v.flags = flags;
  v.rebuild_speed = rebuild_speed;
  v.sync_pos = sync_pos;
  for (auto& pd : members) v.members.push_back(JolvoPhysicalDrive::view_of(pd));
  // Captures this, so the view must not outlive the group.
  v.make_vd_serial = [this](int vd_id, uint64_t blocks) { return make_vd_serial(vd_id, blocks); };
  return v;
}

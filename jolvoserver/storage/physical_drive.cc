/*
 * Derives a drive's state from its flags and carries each change outward. The methods for markers,
 * group membership and the end of a rebuild edit flags and rebuild_pos first and then call
 * update_state(), which writes the IPC page, refreshes the LED, records an event and tells the
 * notifier. Two methods leave the state alone: update_rebuild_progress() and
 * mark_rebuild_if_inactive(). Reset, disable, queue-pair set-up and cache settings are shared here
 * too, with the kind-specific part behind virtual calls.
 */
#include "jolvoserver/storage/physical_drive.h"

#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/event_codes.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/storage/resource_notifier.h"
#include "jolvoserver/platform/errors.h"

// Unknown, foreign and other states have no code, and update_state() then writes no event.
std::optional<EventCode> pd_state_event(int state) {
  switch (state) {
    case jvapi::PDS_UNCONFIGURED_BAD: return kEventPdStateUnconfiguredBad;
    case jvapi::PDS_FAILED: return kEventPdStateFailed;
    case jvapi::PDS_OFFLINE: return kEventPdStateOffline;
    case jvapi::PDS_MISSING: return kEventPdStateMissing;
    case jvapi::PDS_ONLINE: return kEventPdStateOnline;
    case jvapi::PDS_REBUILD: return kEventPdStateRebuild;
    case jvapi::PDS_UNCONFIGURED_GOOD: return kEventPdStateUnconfiguredGood;
    default: return std::nullopt;
  }
}

JolvoPhysicalDrive::JolvoPhysicalDrive(const StorageContext& storage_in, std::shared_ptr<DMASpace> dma_in,
                                       std::shared_ptr<GPUDevice> gpu_in, const jvapi::PhysicalDriveConfig& record)
    : storage(storage_in),
      dma_space(std::move(dma_in)),
      gpu(std::move(gpu_in)),
      pd_type(record.pd_type()),
      guid(record.guid()),
      dg_id(record.dg_id()),
      pd_id(record.pd_id()),
      flags(record.flags()),
      rebuild_pos(record.rebuild_pos()),
      sed_key(record.sed_key()),
      timeout_ms(record.timeout_ms()),
      uuid(record.uuid()),
      restricted_nr_sects(record.restricted_nr_sects()) {
  // A record of another type may carry this flag, so it is dropped before the kind's set-up runs.
  if (pd_type != jvapi::PDT_NVME_PCI) flags &= ~static_cast<uint32_t>(jvapi::PDF_DBLFWD);
}

JolvoPhysicalDrive::~JolvoPhysicalDrive() = default;

uint64_t JolvoPhysicalDrive::usable_sects(uint64_t capacity) const {
  // A restriction of 0 means no cap, and one above the capacity has no effect. The mask clears the
  // low three bits, so a cap of 1001 gives 1000 and a capacity below 8 gives 0.
  if (restricted_nr_sects != 0 && capacity > restricted_nr_sects) capacity = restricted_nr_sects;
  return capacity & ~uint64_t{7};
}

int JolvoPhysicalDrive::update_state(int hint) {
  // Taken before the hints are applied, so that a plugged drive is compared with missing and not
  // with the interim unknown state.
  auto old = state;
  const auto& db = storage.event_db;
  if (hint == -1) state = jvapi::PDS_MISSING;
  if (hint == 1) state = jvapi::PDS_UNKNOWN;
  if (state != jvapi::PDS_MISSING) {
    // The order is the priority: disabled beats the rest, and USED with both ERROR and DEGRADED
    // gives failed, not rebuild. DEGRADED without USED has no effect.
    if (flags & jvapi::PDF_DISABLED)
      state = jvapi::PDS_OFFLINE;
    else if ((flags & jvapi::PDF_USED) && (flags & jvapi::PDF_ERROR))
      state = jvapi::PDS_FAILED;
    else if ((flags & jvapi::PDF_USED) && (flags & jvapi::PDF_DEGRADED))
      state = jvapi::PDS_REBUILD;
    else if (flags & jvapi::PDF_USED)
      state = jvapi::PDS_ONLINE;
    else if (flags & jvapi::PDF_ERROR)
      state = jvapi::PDS_UNCONFIGURED_BAD;
    else
      state = jvapi::PDS_UNCONFIGURED_GOOD;
  }
  // Written on unchanged calls too, because rebuild_pos may have moved. The range check keeps a
  // drive without a number, -1, from indexing the arrays.
  if (IPCPage* ipc = storage.ipc_page; ipc && drive_number_valid(drive_number)) {
    ipc_store(ipc->pd_state[drive_number], state);
    ipc_store(ipc->pd_rebuild_pos[drive_number], rebuild_pos);
  }
  int result = 0;
  if (state != old) {
    bool was = is_pd_state_active(old), is = is_pd_state_active(state);
    // Online to rebuild stays active and gives 1, unconfigured good to online gives 2, online to
    // failed gives 3.
    result = was == is ? 1 : (is ? 2 : 3);
    update_led();
    if (const auto code = pd_state_event(state); db && code)
      db->add_event(*code, {{"pd_id", std::to_string(pd_id)}, {"st_old", pd_state_to_string(old)}});
  }
  if (state == jvapi::PDS_REBUILD) jolvo_log()->debug("PD{}: rebuild pos {}", pd_id, rebuild_pos);
  if (storage.notifier) storage.notifier->notify({jvapi::JOLVO_PD});
  return result;
}

// An accepted marker edits the flags and leaves the result to update_state(). A missing drive
// takes the new flags but stays missing, so the answer is 0 and the marker shows once the drive is
// plugged again.
int JolvoPhysicalDrive::set_marker(int marker) {
  switch (marker) {
    case jvapi::PDM_OFFLINE:
      if (flags & jvapi::PDF_DISABLED) return -1;
      rebuild_pos = 0;
      flags |= jvapi::PDF_DISABLED;
      break;
    case jvapi::PDM_ONLINE:
      if (!(flags & jvapi::PDF_DISABLED)) return -1;
      flags &= ~static_cast<uint32_t>(jvapi::PDF_DISABLED);
      break;
    case jvapi::PDM_BAD:
      if (flags & jvapi::PDF_ERROR) return -1;
      // Decides the way back: when PDM_GOOD later clears the error, a member that was online goes
      // to rebuild and not straight to online.
      if (state == jvapi::PDS_ONLINE) flags |= jvapi::PDF_DEGRADED;
      rebuild_pos = 0;
      flags |= jvapi::PDF_ERROR;
      break;
    case jvapi::PDM_GOOD:
      if (!(flags & jvapi::PDF_ERROR)) return -1;
      flags &= ~static_cast<uint32_t>(jvapi::PDF_ERROR);
      break;
    default: return kErrNotFound;
  }
  return update_state(0);
}

// Without rebuild, the position and an earlier DEGRADED flag stay, so a drive marked by
// mark_rebuild_if_inactive() still joins in the rebuild state.
int JolvoPhysicalDrive::assign_to_dg(int dg, bool rebuild) {
  dg_id = dg;
  flags |= jvapi::PDF_USED;
  if (rebuild) {
    rebuild_pos = 0;
    flags |= jvapi::PDF_DEGRADED;
  }
  return update_state(0);
}

// ERROR and DISABLED are kept, so a failed member becomes unconfigured bad, not good.
int JolvoPhysicalDrive::release_from_dg() {
  flags &= ~static_cast<uint32_t>(jvapi::PDF_USED | jvapi::PDF_DEGRADED);
  dg_id = -1;
  rebuild_pos = 0;
  return update_state(0);
}

// The mark shows at a later update_state(), and only if USED is set by then.
bool JolvoPhysicalDrive::mark_rebuild_if_inactive() {
  if (is_pd_state_active(state)) return true;
  flags |= jvapi::PDF_DEGRADED;
  rebuild_pos = 0;
  return false;
}

void JolvoPhysicalDrive::publish_rebuild_pos() {
  if (IPCPage* ipc = storage.ipc_page; ipc && drive_number_valid(drive_number))
    ipc_store(ipc->pd_rebuild_pos[drive_number], rebuild_pos);
}

void JolvoPhysicalDrive::update_rebuild_progress(uint64_t pos) {
  // Protects the finished position: a late report would otherwise overwrite kRebuildDone on an
  // online drive.
  if (state != jvapi::PDS_REBUILD) {
    jolvo_log()->error("Update rebuild progress on PD state: {}", pd_state_to_string(state));
    return;
  }
  rebuild_pos = pos;
  publish_rebuild_pos();
  if (storage.notifier) storage.notifier->notify({jvapi::JOLVO_PD});
}

// The position is published before the state changes. update_state() stores the state first, so
// without the earlier call the page could briefly show online beside an old position.
int JolvoPhysicalDrive::complete_rebuild() {
  rebuild_pos = kRebuildDone;
  publish_rebuild_pos();
  flags &= ~static_cast<uint32_t>(jvapi::PDF_DEGRADED);
  return update_state(0);
}

int JolvoPhysicalDrive::device_step_with_retries(bool is_reset) {
  auto log = jolvo_log();
  log->debug(fmt::runtime(is_reset ? "Resetting PD{}" : "Disabling PD{}"), pd_id);
  if (state == jvapi::PDS_MISSING) {
    log->debug(fmt::runtime(is_reset ? "Cannot reset missing PD" : "Cannot disable missing PD"));
    return 0;
  }
  int rc = 0;
  // The tries follow each other without a pause. Any answer but busy ends the loop, and a third
  // busy answer counts as a failure.
  for (int attempt = 0; attempt < 3; ++attempt) {
    rc = is_reset ? reset_device() : disable_controller();
    if (rc != kErrBusy) break;
  }
  if (rc < 0) {
    log->error(fmt::runtime(is_reset ? "Failed to reset PD{}: {}" : "Failed to disable PD{}: {}"), pd_id, rc);
    // The result of the removal is dropped, so that the caller gets the code of the failed step.
    hot_removed();
    return rc;
  }
  // The cache is switched off again after the step; a failure to do so does not change the result.
  if (flags & jvapi::PDF_VWC_OFF) set_vwc(false);
  log->debug(fmt::runtime(is_reset ? "Reset PD{} done" : "Disable PD{} done"), pd_id);
  return 0;
}

int JolvoPhysicalDrive::reset() { return device_step_with_retries(true); }
int JolvoPhysicalDrive::disable() { return device_step_with_retries(false); }

void JolvoPhysicalDrive::reset_qps(std::set<int>& changed) {
  auto log = jolvo_log();
  if (state == jvapi::PDS_MISSING) {
    log->debug("Cannot reset_qps missing PD");
    return;
  }
  // The DMA-space accessors and the queue-pair table take the indexes as they come.
  if (!drive_number_valid(drive_number) || !dma_space || nrq < 0 || nrq > kMaxPdQueues) {
    log->error("PD{}: cannot set up {} queue pairs of drive number {}", pd_id, nrq, drive_number);
    return;
  }
  NvmeQueuePair* table = dma_space->tables().nvme_qps();
  // Queue ids start at 1 while the entries are packed from 0: with 65 entries per drive, drive 5
  // has qid 1 at 325 and qid 2 at 326. With nrq 0 nothing is written.
  for (int qid = 1; qid <= nrq; ++qid) {
    MappingRecord sq = dma_space->pd_sq_pages(drive_number, qid, dblfwd_forced);
    MappingRecord cq = dma_space->pd_cq_pages(drive_number, qid, dblfwd_forced);
    MappingRecord doorbell = get_doorbell_page();
    uint32_t stride = get_doorbell_stride();
    int e = pd_qp_index(drive_number, qid);
    NvmeQueuePair& entry = table[e];
    init_qp_descriptor(entry, static_cast<uint16_t>(qid), stride, doorbell, sq, cq, kPdQueueKind);
    changed.insert(e);
    log->debug("pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}", drive_number,
               qid, entry.sq_doorbell_host, entry.sq_doorbell_device, entry.cq_doorbell_host,
               entry.cq_doorbell_device, entry.cq_driver);
  }
}

int JolvoPhysicalDrive::get_numa_node() {
  if (pd_type != jvapi::PDT_NVME_PCI || !is_pd_state_usable(state)) return -1;
  int32_t node = -1;
  if (get_device_numa_node(dev_path, node) != 0) return -1;
  return node;
}

// A flush carries no data, so buffer and offset stay 0.
int JolvoPhysicalDrive::flush_cache() {
  InternalIoRequest request;
  request.type = kInternalFlush;
  request.length = 4096;
  return internal_io(request);
}

PdView JolvoPhysicalDrive::view_of(const std::shared_ptr<JolvoPhysicalDrive>& pd) {
  PdView v;
  v.pd_id = pd->pd_id;
  v.dg_id = pd->dg_id;
  v.guid = pd->guid;
  v.pd_type = pd->pd_type;
  v.state = pd->state;
  v.flags = pd->flags;
  v.rebuild_pos = pd->rebuild_pos;
  v.timeout_ms = pd->timeout_ms;
  v.sects = pd->sects;
  v.slot_bdf = pd->slot_bdf;
  v.blk_flag = pd->get_blk_flag();
  // The lambda holds its own reference, so the drive lives at least as long as the view. The other
  // fields are copies and do not follow later changes.
  v.write_metadata = [pd](int region, const void* buffer, uint32_t length) {
    return pd->write_metadata(region, buffer, length);
  };
  return v;
}

MappingRecord JolvoPhysicalDrive::dma_doorbell_page() const {
  if (!dma_space || !drive_number_valid(drive_number)) return {};
  return dma_space->pd_doorbell_page(drive_number);
}

int JolvoPhysicalDrive::path_get_vwc(uint64_t features, bool& enabled) {
  // Without the feature the answer is off, and no command goes to the device.
  if (!(features & NVME_FEAT_VWC)) {
    enabled = false;
    return 0;
  }
  int rc = nvme_get_vwc_by_path(dev_path, enabled);
  if (rc != 0) jolvo_log()->error("Failed to get VWC of PD{}: {}", pd_id, rc);
  return rc;
}

int JolvoPhysicalDrive::path_set_vwc(uint64_t features, bool enable) {
  if (!(features & NVME_FEAT_VWC)) return kErrNotSupported;
  int rc = nvme_set_vwc_by_path(dev_path, enable);
  if (rc != 0) {
    jolvo_log()->error("Failed to disable VWC of PD{}: {}", pd_id, rc);
    return rc;
  }
  flags |= jvapi::PDF_VWC_OFF;
  return 0;
}

PdLedInfo JolvoPhysicalDrive::get_led_info() const {
  PdLedInfo info;
  info.slot_addr = static_cast<int64_t>(slot_bdf);
  // An unset dev_bdf, all ones, turns into -1 here, while an unset slot_bdf of 0xFFFFFFFF stays
  // 4294967295.
  info.dev_addr = static_cast<int64_t>(dev_bdf);
  info.path = dev_path;
  info.state = state;
  info.hotspare = (flags & jvapi::PDF_HOTSPARE) != 0;
  info.locating = (flags & jvapi::PDF_LOCATING) != 0;
  return info;
}

void JolvoPhysicalDrive::shared_update_led() {
  auto manager = leds();
  if (!manager) return;
  // Locating takes precedence: while the flag is set, state changes do not reach the state
  // display.
  if (flags & jvapi::PDF_LOCATING)
    manager->locate_pd_led(get_led_info());
  else
    manager->update_pd_led(get_led_info());
}

void JolvoPhysicalDrive::forget_led() {
  if (auto manager = leds()) manager->remove_pd_led(get_led_info());
}

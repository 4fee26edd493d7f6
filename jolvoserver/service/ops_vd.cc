// Virtual-drive operations: create, delete, edit (the stripe cache) and the VD queries.
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <sstream>

#include "jolvoserver/persistence/event_codes.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/errors.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/platform/volumes.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/virtual_drive.h"

namespace {

// Tested with >= before a create, so a group holding 7 VDs accepts one more and a group holding 8
// refuses.
constexpr size_t kMaxVdsPerDg = 8;
// Converts the group's free block count to bytes for comparison with the requested size: 1000 free
// blocks are 4096000 bytes.
constexpr uint64_t kBlockBytes = 4096;
// 1024 * 1024 * 1024 bytes, or 1 GiB. The test is a strict less-than, so a device of exactly this
// length is accepted.
constexpr uint64_t kMinStripeCacheBytes = 1073741824;
// The result of remove_stripe_cache that means cached data is still waiting to be written. It has
// to be tested before the general rc < 0 check, so the caller gets the progress text.
constexpr int kFlushIncomplete = kErrAgain;

// Chooses only the log severity; the status sent to the caller does not depend on it.
enum class Level { warn, error };

// Logs the text with its prefix but returns it without, so the operation name shows in the log and
// not in the caller's message.
grpc::Status refuse(const char* prefix, Level level, grpc::StatusCode code, const std::string& text) {
  if (level == Level::warn)
    jolvo_log()->warn("{}{}", prefix, text);
  else
    jolvo_log()->error("{}{}", prefix, text);
  return grpc::Status(code, text);
}

// Takes 64 bits so that a request number can be printed as it arrived, even one that as_id
// rejects. For 3 and 1, vd_text gives "DG3/VD1".
std::string dg_text(int64_t dg_id) { return "DG" + std::to_string(dg_id); }
std::string vd_text(int64_t dg_id, int64_t vd_id) { return dg_text(dg_id) + "/VD" + std::to_string(vd_id); }

// Request ids arrive as 32-bit numbers of either sign; none outside int names a DG or VD.
std::optional<int> as_id(int64_t id) {
  // Without this range check the cast could turn 4294967295 from an unsigned field into -1 and
  // look up the wrong key.
  if (id < INT_MIN || id > INT_MAX) return std::nullopt;
  return static_cast<int>(id);
}

// A null database means the event is skipped silently; the operation itself goes on.
void add_vd_event(const std::shared_ptr<JolvoEventDB>& db, EventCode type, int dg_id, int vd_id) {
  if (db) db->add_event(type, {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
}

}  // namespace

// Drops both pending marks of a VD. Left behind, they would apply to a later VD that received the
// same pair of numbers.
void JolvoService::clear_vd_pending(int dg_id, int vd_id) {
  vd_clean_pending.erase({dg_id, vd_id});
  vd_cache_pending.erase({dg_id, vd_id});
}

// Matches on the first half of the key, so the marks of all VDs in the group go, whether or not
// the VDs still exist.
void JolvoService::clear_dg_pending(int dg_id) {
  for (auto* pending : {&vd_clean_pending, &vd_cache_pending})
    std::erase_if(*pending, [dg_id](const std::pair<int, int>& key) { return key.first == dg_id; });
}

// Does nothing unless the adaptive kernel is enabled. The request flag is set before the kick, so
// a thread woken by it can already see the request.
void JolvoService::adaptive_wake() {
  if (!adaptive_gpu_kernel) return;
  adaptive_request = true;
  if (gpu_kernel_stopped) kick_gpu_thread(false);
}

// Collects the VDs that have a stripe cache, not those serving as one. The pointers refer to
// entries inside the groups' maps and are valid only until those VDs are erased. No lock is taken
// here, so the caller must keep the maps from changing.
std::vector<JolvoVirtualDrive*> JolvoService::cached_vds() {
  std::vector<JolvoVirtualDrive*> out;
  for (auto& [dg_id, dg] : dgs)
    for (auto& [vd_id, vd] : dg->vds)
      if (vd.cache_vd) out.push_back(&vd);
  return out;
}

// Checks the space, adds a config record, builds the VD from it, starts it and saves, all under
// service_mutex. The refusals come before the first change, so they leave nothing to undo.
grpc::Status JolvoService::VirtualDriveCreate(Ctx*, const jvapi::VirtualDriveCreateRequest* request,
                                              jvapi::VirtualDriveCreateReply* reply, bool force_clean) {
  constexpr const char* kPrefix = "CreateVD: ";
  std::lock_guard lock(service_mutex);
  if (auto refused = ServiceReadyGate()) return *refused;

  const int dg_id = request->dg_id();
  auto it = dgs.find(dg_id);
  if (it == dgs.end()) return refuse(kPrefix, Level::error, grpc::StatusCode::NOT_FOUND, dg_text(dg_id) + " not found");
  JolvoDriveGroup& dg = *it->second;
  if (dg.vds.size() >= kMaxVdsPerDg)
    return refuse(kPrefix, Level::error, grpc::StatusCode::RESOURCE_EXHAUSTED,
                  dg_text(dg_id) + ": Exceed max VD number " + std::to_string(kMaxVdsPerDg));

  const std::string no_space = dg_text(dg_id) + ": No enough size, free = ";
  const auto no_free = [&] {
    return refuse(kPrefix, Level::error, grpc::StatusCode::RESOURCE_EXHAUSTED, no_space + "0");
  };
  uint64_t blocks = 0;
  if (request->all_size()) {
    if (dg.free_block_num == 0) return no_free();
    // Takes the entire free count as it stands, without the rounding applied to an explicit size.
    blocks = dg.free_block_num;
  } else {
    const uint64_t size = request->size();
    if (size == 0) return no_free();
    const uint64_t free_bytes = dg.free_block_num * kBlockBytes;
    const auto too_big = [&] {
      return refuse(kPrefix, Level::error, grpc::StatusCode::RESOURCE_EXHAUSTED,
                    no_space + std::to_string(free_bytes) + ", need = " + std::to_string(size));
    };
    // Before rounding as well: rounding a size near 2^64 up would wrap to a small length.
    if (size > free_bytes) return too_big();
    blocks = dg.align_vd_size(size);
    // Rounding can push a size that fitted in bytes past the free count. If 1000 blocks are free
    // and the size rounds to 1024, the request is refused here.
    if (blocks > dg.free_block_num) return too_big();
  }

  // The record comes first because it supplies the id and uuid that the VD, the pending keys and
  // the reply use.
  jvapi::VirtualDriveConfig* added = config->add_vd(dg.view(), dg.used_block_num, blocks);
  if (!added) return grpc::Status(grpc::StatusCode::INTERNAL, "");
  // A copy, so the id and uuid stay usable whatever later calls do to the config's own entry.
  const jvapi::VirtualDriveConfig record = *added;
  JolvoVirtualDrive* vd = dg.create_vd(record);
  if (!vd) {
    config->remove_vd(dg_id, record.vd_id());
    return grpc::Status(grpc::StatusCode::INTERNAL, "");
  }

  const std::pair<int, int> key{dg_id, record.vd_id()};
  // The marks go in before start_vd, so anything that start sets off finds them in place.
  vd_cache_pending.insert(key);
  if (force_clean) vd_clean_pending.insert(key);
  // A VD the driver refused keeps its record; its disk, if it ever shows up, keeps its layout.
  if (vd->start_vd() < 0) vd_clean_pending.erase(key);

  // The reply and the event are filled in even when the save fails, because the VD exists in
  // memory by then. The caller gets the save's status.
  grpc::Status saved = save_config_answer(kPrefix);
  reply->set_vd_id(record.vd_id());
  reply->set_vd_uuid(record.uuid());
  add_vd_event(event_db, kEventVdCreated, dg_id, record.vd_id());
  return saved;
}

// Handles the listed VDs one by one. A VD that cannot be deleted goes into failed_vds and the loop
// moves on; the call as a whole fails only for a closed gate, an unknown group or a failed save.
grpc::Status JolvoService::VirtualDriveDelete(Ctx*, const jvapi::VirtualDriveDeleteRequest* request,
                                              jvapi::VirtualDriveDeleteReply* reply) {
  constexpr const char* kPrefix = "DeleteVD: ";
  std::lock_guard lock(service_mutex);
  if (auto refused = ServiceReadyGate()) return *refused;

  const int64_t dg_number = request->dg_id();
  auto found = as_id(dg_number);
  auto it = found ? dgs.find(*found) : dgs.end();
  if (it == dgs.end())
    return refuse(kPrefix, Level::warn, grpc::StatusCode::NOT_FOUND, dg_text(dg_number) + " not found");
  JolvoDriveGroup& dg = *it->second;
  const int dg_id = dg.dg_id;

  int save_rc = 0;
  // Uses refuse for its logging only and drops the status it returns; the same code and text go
  // into the reply entry.
  auto fail = [&](uint32_t vd_id, grpc::StatusCode code, const std::string& text, Level level) {
    refuse(kPrefix, level, code, text);
    auto* entry = reply->add_failed_vds();
    entry->set_id(vd_id);
    entry->set_code(static_cast<uint32_t>(code));
    entry->set_error_message(text);
  };

  // The order of ids matters, because only the highest VD may go. With VDs 0, 1 and 2, the list
  // [1, 2] fails 1 and deletes 2. The list [2, 1] can delete both, once delete_vd has lowered
  // highest_vd_id.
  for (uint32_t vd_number : request->vd_ids()) {
    auto vd_id = as_id(vd_number);
    // A non-null vd implies that vd_id holds a value, which the later *vd_id reads rely on.
    JolvoVirtualDrive* vd = vd_id ? dg.find_vd(*vd_id) : nullptr;
    if (!vd) {
      fail(vd_number, grpc::StatusCode::NOT_FOUND, "VD" + std::to_string(vd_number) + " not found in " + dg_text(dg_id),
           Level::warn);
      continue;
    }
    // cached_vd points from a cache back to the VD using it. Deleting the cache would leave that
    // user's cache_vd pointing at a destroyed object.
    if (const JolvoVirtualDrive* user = vd->cached_vd) {
      fail(vd_number, grpc::StatusCode::FAILED_PRECONDITION,
           vd_text(dg_id, *vd_id) + " is a cache VD for " + vd_text(user->dg_id, user->vd_id),
           Level::warn);
      continue;
    }
    if (*vd_id != dg.highest_vd_id) {
      fail(vd_number, grpc::StatusCode::FAILED_PRECONDITION,
           "Need to delete from last VD" + std::to_string(dg.highest_vd_id), Level::warn);
      continue;
    }
    // Force skips this busy check and nothing else; the cache and last-VD rules still hold.
    if (!request->force() && dg.check_vd(*vd_id) < 0) {
      fail(vd_number, grpc::StatusCode::FAILED_PRECONDITION, "VD" + std::to_string(vd_number) + " is busy",
           Level::warn);
      continue;
    }

    // Remembered before the unlink, since the failure path below must know whether the links
    // changed.
    const bool had_cache = vd->cache_vd != nullptr;
    if (had_cache) {
      JolvoVirtualDrive* cache = vd->cache_vd;
      if (!is_dg_state_active(cache->get_vd_state())) cache->stop_vd();
      vd->remove_stripe_cache(false, nullptr);
      vd->unlink_stripe_cache();
    }
    adaptive_wake();
    set_disk_offline(vd->get_dev_path(), true);
    // The record and the space stay while the driver still serves the VD: a new VD over the same
    // blocks would share them with it.
    if (dg.stop_vd_by_id(*vd_id) < 0) {
      // The unlink has already happened and is not rolled back, so the stored links are brought
      // into line with memory. Without a cache nothing in the record changed and no save is
      // needed.
      if (had_cache) {
        jolvo_log()->error("{}{}: its stripe cache stays unlinked", kPrefix, vd_text(dg_id, *vd_id));
        config->update_vd_links(vd->view());
        save_rc = save_config();
      }
      fail(vd_number, grpc::StatusCode::INTERNAL, "Failed to stop " + vd_text(dg_id, *vd_id) + " in kernel module",
           Level::error);
      continue;
    }
    config->remove_vd(dg_id, *vd_id);
    vd->warn_destroying_running_vd();
    // Destroys the VD, so vd must not be used past this point; the steps after it work from the
    // numbers alone.
    dg.delete_vd(*vd_id);
    clear_vd_pending(dg_id, *vd_id);
    save_rc = save_config();
    add_vd_event(event_db, kEventVdDeleted, dg_id, *vd_id);
  }
  // Each save writes all that came before it: the last one decides.
  if (save_rc < 0) return save_failed_answer(kPrefix, save_rc);
  // OK does not mean that all VDs were deleted: callers have to read failed_vds.
  return grpc::Status::OK;
}

// Accepts one attribute, stripecache. The value "none" removes the cache; any other value is taken
// as the device path of the VD to use as the cache.
grpc::Status JolvoService::VirtualDriveEdit(Ctx*, const jvapi::VirtualDriveEditRequest* request,
                                            jvapi::VirtualDriveEditReply*) {
  constexpr const char* kPrefix = "EditVD: ";
  constexpr const char* kPrefixSpaced = "Edit VD: ";
  std::lock_guard lock(service_mutex);
  if (auto refused = ServiceReadyGate()) return *refused;

  const int dg_id = request->dg_id(), vd_id = request->vd_id();
  auto it = dgs.find(dg_id);
  if (it == dgs.end()) return refuse(kPrefix, Level::warn, grpc::StatusCode::NOT_FOUND, dg_text(dg_id) + " not found");
  JolvoVirtualDrive* vd = it->second->find_vd(vd_id);
  if (!vd) return refuse(kPrefix, Level::warn, grpc::StatusCode::NOT_FOUND, vd_text(dg_id, vd_id) + " not found");
  if (request->attr() != "stripecache")
    return refuse(kPrefixSpaced, Level::error, grpc::StatusCode::INVALID_ARGUMENT,
                  "Unknown VD attribute " + request->attr());

  const std::string& value = request->value();
  const auto refused = [&](const char* prefix, grpc::StatusCode code, const std::string& text) {
    return refuse(prefix, Level::error, code, text);
  };
  constexpr auto kPrecondition = grpc::StatusCode::FAILED_PRECONDITION;

  // Handled before the active-state check, so a cache can also be removed from a VD that is not
  // active.
  if (value == "none") {
    if (!vd->cache_vd) return refused(kPrefix, grpc::StatusCode::NOT_FOUND, "No stripe cache configured");
    double progress = 0;
    int rc = 0;
    // Force removes the cache without starting a flush. Otherwise the flush must start first, and
    // a failure there skips the removal and falls through to the checks below.
    if (request->force()) {
      rc = vd->remove_stripe_cache(false, nullptr);
    } else {
      rc = vd->start_cache_flush();
      if (rc == 0) rc = vd->remove_stripe_cache(true, &progress);
    }
    // Both links stay in place, so the same request can be sent again later. Progress is a
    // fraction: 0.425 is shown as 42.5%.
    if (rc == kFlushIncomplete) {
      std::ostringstream text;
      text << "Cached data have not been completely flushed: " << progress * 100 << "%";
      return refused(kPrefix, grpc::StatusCode::INTERNAL, text.str());
    }
    if (rc < 0) return refused(kPrefix, grpc::StatusCode::INTERNAL, "Failed to remove stripe cache");
    vd->unlink_stripe_cache();
    config->update_vd_links(vd->view());
    return save_config_answer(kPrefix);
  }

  const auto state = vd->get_vd_state();
  if (!is_dg_state_active(state))
    return refused(kPrefix, kPrecondition, vd_text(dg_id, vd_id) + " not in active state: " + dg_state_to_string(state));
  if (vd->cache_vd)
    return refused(kPrefix, kPrecondition, vd_text(dg_id, vd_id) + " has configured stripe-cache already");
  if (vd->exported)
    return refused(kPrefix, kPrecondition,
                   vd_text(dg_id, vd_id) + " can not configure stripe-cache that is already exported.");

  // A match in a later DG replaces one found in an earlier DG.
  JolvoVirtualDrive* candidate = nullptr;
  for (auto& [id, dg] : dgs) {
    for (auto& [other_id, other] : dg->vds) {
      // An exact string comparison, so another spelling of the same device path finds nothing.
      if (other.get_dev_path() != value) continue;
      if (other.exported)
        return refuse(kPrefix, Level::warn, kPrecondition,
                      value + " can not configure stripe-cache that is already exported.");
      if (&other == vd) return refused(kPrefixSpaced, kPrecondition, "Cannot add self as the stripe cache");
      candidate = &other;
      break;
    }
  }
  if (!candidate)
    return refused(kPrefixSpaced, kPrecondition, "Failed to find the corresponding VD of " + value);
  // A cache serves one VD at a time, because cached_vd has room for a single user.
  if (const JolvoVirtualDrive* user = candidate->cached_vd)
    return refused(kPrefix, kPrecondition,
                   value + " has already been set as the strip-cache for " + vd_text(user->dg_id, user->vd_id));
  // A ring of caches would make every state query follow it for ever.
  for (const JolvoVirtualDrive* next = candidate->cache_vd; next; next = next->cache_vd)
    if (next == vd)
      return refused(kPrefix, kPrecondition,
                     value + " leads back to " + vd_text(dg_id, vd_id) + " through its stripe caches");
  const auto candidate_state = candidate->get_vd_state();
  if (!is_dg_state_active(candidate_state))
    return refused(kPrefixSpaced, kPrecondition,
                   vd_text(candidate->dg_id, candidate->vd_id) + " is not in active state: " +
                       dg_state_to_string(candidate_state));
  uint64_t length = 0;
  if (get_disk_size(value, length) < 0)
    return refused(kPrefix, kPrecondition, "Failed to open " + value + ": " + std::strerror(errno));
  if (length < kMinStripeCacheBytes)
    return refused(kPrefix, kPrecondition, "sripe cache cannot be smaller than 1 GiB");
  // Hard-disk backing ("sripe cache DG cannot have HDD") is not refused: the disk-size query
  // reports no rotational property.
  if (value.size() < 8 || value.find("/dev/jvd") == std::string::npos)
    return refused(kPrefix, kPrecondition, value + " is not a JOLVO virtual drive");

  // Set before the setup call, which gets no candidate argument and so has only vd to find it
  // through. On failure it is cleared again, and since the back link is set only after success,
  // neither VD keeps a half-made pair.
  vd->cache_vd = candidate;
  if (vd->setup_stripe_cache(true) < 0) {
    vd->cache_vd = nullptr;
    return refused(kPrefix, grpc::StatusCode::INTERNAL, "Failed to add stripe cache");
  }
  candidate->cached_vd = vd;
  config->update_vd_links(vd->view());
  return save_config_answer(kPrefix);
}

grpc::Status JolvoService::VirtualDriveDescribe(Ctx*, const jvapi::VirtualDriveDescribeRequest* request,
                                                jvapi::VirtualDriveDescribeReply* reply) {
  constexpr const char* kPrefix = "VirtualDriveDescribe: ";
  std::lock_guard lock(service_mutex);
  if (auto refused = ServiceReadyGate()) return *refused;

  const int dg_id = request->dg_id(), vd_id = request->vd_id();
  auto it = dgs.find(dg_id);
  if (it == dgs.end()) return refuse(kPrefix, Level::warn, grpc::StatusCode::NOT_FOUND, dg_text(dg_id) + " not found");
  const JolvoVirtualDrive* vd = it->second->find_vd(vd_id);
  if (!vd) return refuse(kPrefix, Level::warn, grpc::StatusCode::NOT_FOUND, vd_text(dg_id, vd_id) + " not found");

  auto* info = reply->mutable_virtual_drive();
  info->set_dg_id(vd->dg_id);
  info->set_vd_id(vd->vd_id);
  info->set_uuid(vd->uuid);
  info->set_block_num(vd->block_num);
  info->set_state(vd->get_vd_state());
  info->set_model(vd->model);
  info->set_nqn(vd->nqn);
  adaptive_wake();
  info->set_dev_path(vd->get_display_path(false));
  return grpc::Status::OK;
}

// Both filters must match: dg_ids {1} with vd_ids {0, 2} lists VD0 and VD2 of DG1. An empty filter
// lets everything through, and all overrides both. Ids that match nothing are passed over without
// an error.
grpc::Status JolvoService::VirtualDriveList(Ctx*, const jvapi::VirtualDriveListRequest* request,
                                            jvapi::VirtualDriveListReply* reply) {
  // Built before the lock is taken, since they depend on the request alone. Repeated ids collapse,
  // so no VD is listed twice.
  const std::set<int> dg_ids(request->dg_ids().begin(), request->dg_ids().end());
  const std::set<int> vd_ids(request->vd_ids().begin(), request->vd_ids().end());
  const bool all_dgs = request->all() || dg_ids.empty(), all_vds = request->all() || vd_ids.empty();

  std::lock_guard lock(service_mutex);
  if (auto refused = ServiceReadyGate()) return *refused;
  for (auto& [dg_id, dg] : dgs) {
    if (!all_dgs && !dg_ids.count(dg_id)) continue;
    for (auto& [vd_id, vd] : dg->vds) {
      if (!all_vds && !vd_ids.count(vd_id)) continue;
      auto* row = reply->add_virtual_drives();
      row->set_uuid(vd.uuid);
      row->set_dg_id(vd.dg_id);
      row->set_vd_id(vd.vd_id);
      row->set_block_num(vd.block_num);
      row->set_state(vd.get_vd_state());
      row->set_exported(vd.exported);
      adaptive_wake();
      row->set_dev_path(vd.get_display_path(false));
    }
  }
  return grpc::Status::OK;
}

// An unknown or out-of-range group gives OK with an empty list, unlike VirtualDriveDescribe, which
// answers NOT_FOUND. A caller cannot tell a missing group from one without VDs.
grpc::Status JolvoService::VirtualDriveListID(Ctx*, const jvapi::VirtualDriveListIDRequest* request,
                                              jvapi::VirtualDriveListIDReply* reply) {
  std::lock_guard lock(service_mutex);
  if (auto refused = ServiceReadyGate()) return *refused;
  auto dg_id = as_id(request->dg_id());
  auto it = dg_id ? dgs.find(*dg_id) : dgs.end();
  if (it != dgs.end())
    for (auto& [vd_id, vd] : it->second->vds) reply->add_vd_ids(static_cast<uint32_t>(vd_id));
  return grpc::Status::OK;
}

// Read-only queries of the drive groups and physical drives.
#include <cstring>
#include <type_traits>

#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/service/query_words.h"
#include "jolvoserver/service/service.h"

namespace {

// Copies sizeof(T) bytes out of the page with memcpy, so the offset need not be aligned for T. The
// bytes are taken in host order, which matches the little-endian page on a little-endian host.
// There is no bounds check: offset plus sizeof(T) must stay within 512. The highest read here is
// 228 + 4 = 232.
template <class T>
T le_at(const std::array<uint8_t, 512>& page, size_t offset) {
  T v{};
  std::memcpy(&v, page.data() + offset, sizeof v);
  return v;
}

// The SMART / Health Information page as the NVMe layout has it; the temperature is the drive's
// kept Celsius value, not the page's Kelvin.
void fill_smart_log(const JolvoPhysicalDrive& pd, jvapi::NVMeSMARTLog* out) {
  const auto& p = pd.smart_log;
  out->set_critical_warning(p[0]);
  // The step through int32_t keeps the sign of a negative Celsius value before it turns unsigned,
  // so -5 goes out as 4294967291 and a client gets it back by casting to a signed 32-bit integer.
  out->set_temperature(static_cast<uint32_t>(static_cast<int32_t>(pd.temperature)));
  // Bytes 1 and 2 are the page's own temperature, which is why the offsets jump from 0 to 3.
  out->set_available_spare(p[3]);
  out->set_spare_thresh(p[4]);
  out->set_percent_used(p[5]);
  out->set_endurance_group_critical_warning_summary(p[6]);
  // The page's counters are 16 bytes wide and protobuf has no 128-bit integer, so each is split
  // over two setters passed as member pointers. With at = 32 the low half comes from bytes 32 to
  // 39 and the high half from bytes 40 to 47.
  auto wide = [&](size_t at, auto set_low, auto set_high) {
    (out->*set_low)(le_at<uint64_t>(p, at));
    (out->*set_high)(le_at<uint64_t>(p, at + 8));
  };
  using L = jvapi::NVMeSMARTLog;
  wide(32, &L::set_data_units_read_low, &L::set_data_units_read_high);
  wide(48, &L::set_data_units_written_low, &L::set_data_units_written_high);
  wide(64, &L::set_host_reads_low, &L::set_host_reads_high);
  wide(80, &L::set_host_writes_low, &L::set_host_writes_high);
  wide(96, &L::set_controller_busy_time_low, &L::set_controller_busy_time_high);
  wide(112, &L::set_power_cycles_low, &L::set_power_cycles_high);
  wide(128, &L::set_power_on_hours_low, &L::set_power_on_hours_high);
  wide(144, &L::set_unsafe_shutdown_low, &L::set_unsafe_shutdown_high);
  wide(160, &L::set_media_errors_low, &L::set_media_errors_high);
  wide(176, &L::set_number_of_error_log_entries_low, &L::set_number_of_error_log_entries_high);
  out->set_warning_composite_temperature_time(le_at<uint32_t>(p, 192));
  out->set_critical_composite_temperature_time(le_at<uint32_t>(p, 196));
  // Bytes 200 to 215 hold the temperature sensor readings, which are not passed on; the transition
  // counts start after them.
  out->set_thermal_temperature_1_transition_count(le_at<uint32_t>(p, 216));
  out->set_thermal_temperature_2_transition_count(le_at<uint32_t>(p, 220));
  out->set_thermal_temperature_1_total_time(le_at<uint32_t>(p, 224));
  out->set_thermal_temperature_2_total_time(le_at<uint32_t>(p, 228));
}

// The kind is joined to the number without a space, so ("DG", 7) gives "DG7 not found". The tests
// compare this text exactly.
std::string not_found(const char* kind, int id) { return kind + std::to_string(id) + " not found"; }

}  // namespace

// A value outside the three speeds, 0 included, gives "(null)" and not an error, so the attribute
// in the reply is filled in either way.
std::string rebuild_speed_to_string(int speed) {
  switch (speed) {
    case jvapi::RBS_LOW: return "low";
    case jvapi::RBS_NORMAL: return "normal";
    case jvapi::RBS_HIGH: return "high";
    default: return "(null)";
  }
}

std::string pd_type_to_string(int type) {
  switch (type) {
    case jvapi::PDT_NVME_PCI: return "NVME_PCI";
    case jvapi::PDT_NVME_FABRIC: return "NVME_FABRIC";
    case jvapi::PDT_SCSI: return "SCSI";
    case jvapi::PDT_FAKE: return "FAKE";
    case jvapi::PDT_GENERIC_BLK: return "GENERIC_BLK";
    case jvapi::PDT_NVME_FABRIC_NS: return "NVME_FABRIC_NS";
    default: return "UNKNOWN";
  }
}

// Falls back to -1 when there is no IPC page. The page is written by the running kernels, so two
// calls within one reply may return different ids.
int JolvoService::progress_dg_id() const { return ipc ? ipc_load(ipc->progress_dg) : -1; }

// Shared by the replies that carry a drive group. It reads the group and the IPC page without
// locking, so the caller must hold service_mutex, as the handlers below do.
template <class Info>
void JolvoService::fill_dg(const JolvoDriveGroup& dg, Info* out) const {
  out->set_uuid(dg.uuid);
  out->set_dg_id(dg.dg_id);
  out->set_mode(dg.mode);
  out->set_block_num(dg.block_num);
  out->set_free_block_num(dg.free_block_num);
  out->set_used_block_num(dg.used_block_num);
  out->set_state(dg.state);
  for (const auto& pd : dg.members) out->add_pd_ids(pd->pd_id);
  out->set_vd_num(static_cast<int32_t>(dg.vds.size()));
  out->set_sync_cur_pos(dg.sync_pos);
  out->set_sync_end_pos(dg.pd_used_sectors());
  // This is the one group that reports progress on the whole server, not a property of dg: while
  // DG2 reports, the entry of DG0 says 2 as well.
  out->set_rebuilding_dg_id(progress_dg_id());
  // The order of the tests matters: the page must exist and the id must be valid before current_dg
  // is indexed with it.
  out->set_cc_running(ipc && dg_id_valid(dg.dg_id) && ipc_load(ipc->current_dg(dg.dg_id).cc_policy) != 0);
  out->set_cc_error(cc_manager && cc_manager->has_cc_error(dg.dg_id));
  // For another Info type this block is discarded at compile time, so that message need not have
  // these fields.
  if constexpr (std::is_same_v<Info, jvapi::DriveGroupInfo>) {
    (*out->mutable_attrs())["rebuild_speed"] = rebuild_speed_to_string(dg.rebuild_speed);
    out->set_is_rescue_mode_enabled((dg.flags & jvapi::DGF_RESCUE) != 0);
    out->set_is_readonly_mode_enabled((dg.flags & jvapi::DGF_READONLY) != 0);
  }
}

template <class Info>
void JolvoService::fill_pd(JolvoPhysicalDrive& pd, Info* out) const {
  out->set_uuid(pd.uuid);
  out->set_pd_id(pd.pd_id);
  out->set_dg_id(pd.dg_id);
  out->set_slot_id(pd.slot_id);
  out->set_guid(pd.guid);
  out->set_model(pd.model);
  out->set_serial(pd.serial);
  out->set_devpath(pd.dev_path);
  out->set_sector_num(pd.sects);
  out->set_state(pd.state);
  auto dg = dgs.find(pd.dg_id);
  // A drive whose dg_id finds no group has no end to rebuild to: the end is then all ones
  // (18446744073709551615), the position is the drive's raw one and the group state is
  // DGS_UNKNOWN.
  const uint64_t end = dg != dgs.end() ? dg->second->pd_required_sectors() : ~uint64_t{0};
  out->set_rebuild_cur_pos(dg != dgs.end() ? dg->second->rebuild_pos_on(pd.rebuild_pos, end) : pd.rebuild_pos);
  out->set_rebuild_end_pos(end);
  out->set_rebuilding_dg_id(progress_dg_id());
  out->set_dg_state(dg != dgs.end() ? dg->second->state : jvapi::DGS_UNKNOWN);
  out->set_numa_node(pd.get_numa_node());
  out->set_is_locating((pd.flags & jvapi::PDF_LOCATING) != 0);
  std::set<int> served;
  std::string spare;
  // A nonzero result leaves the text empty, meaning no spare. The set is sorted, so -1 comes
  // first: {-1, 2} gives "global, 2".
  if (hotspares.get_spare_dgs(pd.guid, served) == 0)
    for (int id : served) spare += (spare.empty() ? "" : ", ") + (id == -1 ? std::string("global") : std::to_string(id));
  out->set_hotspare(spare);
  if constexpr (std::is_same_v<Info, jvapi::PhysicalDriveDetailInfo>) fill_smart_log(pd, out->mutable_smart_log());
}

// The handlers here share one order: take the lock, pass the ready gate, look up, fill. The lock
// is held until the reply is complete, because the fill methods follow references into the maps.
grpc::Status JolvoService::DriveGroupDescribe(Ctx*, const jvapi::DriveGroupDescribeRequest* request,
                                              jvapi::DriveGroupDescribeReply* reply) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  auto it = dgs.find(request->dg_id());
  if (it == dgs.end()) {
    const std::string text = not_found("DG", request->dg_id());
    jolvo_log()->warn("DriveGroupDescribe: {}", text);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
  }
  fill_dg(*it->second, reply->mutable_drive_group());
  return grpc::Status::OK;
}

grpc::Status JolvoService::DriveGroupList(Ctx*, const jvapi::DriveGroupListRequest* request,
                                          jvapi::DriveGroupListReply* reply) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  // The set drops repeats, and the reply follows the order of dgs and not that of the request:
  // asking for 2, 0, 2 lists DG0 and DG2 once each.
  const std::set<int> wanted(request->dg_ids().begin(), request->dg_ids().end());
  // All ids are checked before anything is added, so one unknown id fails the request with an
  // empty reply. With all set, the listed ids are neither checked nor used. An empty list without
  // all succeeds and returns nothing.
  if (!request->all()) {
    for (int id : request->dg_ids()) {
      if (dgs.contains(id)) continue;
      const std::string text = not_found("DG", id);
      jolvo_log()->warn("ListDG: {}", text);
      return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
    }
  }
  for (const auto& [id, dg] : dgs)
    if (request->all() || wanted.contains(id)) fill_dg(*dg, reply->add_drive_groups());
  return grpc::Status::OK;
}

grpc::Status JolvoService::DriveGroupListID(Ctx*, const jvapi::DriveGroupListIDRequest*,
                                            jvapi::DriveGroupListIDReply* reply) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  for (const auto& [id, dg] : dgs) reply->add_dg_ids(static_cast<uint32_t>(id));
  return grpc::Status::OK;
}

grpc::Status JolvoService::PhysicalDriveDescribe(Ctx*, const jvapi::PhysicalDriveDescribeRequest* request,
                                                 jvapi::PhysicalDriveDescribeReply* reply) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  std::string guid;
  // The id leads to a guid through the configuration, and the guid to an open drive. Either step
  // may fail, as a record can exist without its drive; both give the same NOT_FOUND.
  auto it = config->get_pd_guid(request->pd_id(), guid) == 0 ? pds.find(guid) : pds.end();
  if (it == pds.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, not_found("PD", request->pd_id()));
  fill_pd(*it->second, reply->mutable_physical_drive_detail());
  return grpc::Status::OK;
}

grpc::Status JolvoService::PhysicalDriveList(Ctx*, const jvapi::PhysicalDriveListRequest* request,
                                             jvapi::PhysicalDriveListReply* reply) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  // dg_id must name a group only when it is the sole filter; with all or free set, an unknown id
  // is accepted.
  if (!request->all() && !request->free() && !dgs.contains(request->dg_id()))
    return grpc::Status(grpc::StatusCode::NOT_FOUND, not_found("DG", request->dg_id()));
  for (const auto& [guid, pd] : pds)
    if (request->all() || (request->free() && pd->dg_id < 0) || pd->dg_id == request->dg_id())
      fill_pd(*pd, reply->add_physical_drives());
  return grpc::Status::OK;
}

grpc::Status JolvoService::PhysicalDriveListID(Ctx*, const jvapi::PhysicalDriveListIDRequest*,
                                               jvapi::PhysicalDriveListIDReply* reply) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  // The map is keyed by guid, so the ids need not come out in numeric order.
  for (const auto& [guid, pd] : pds) reply->add_pd_ids(static_cast<uint32_t>(pd->pd_id));
  return grpc::Status::OK;
}

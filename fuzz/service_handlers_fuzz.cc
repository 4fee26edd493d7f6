// Every management handler of the service with a request from the input: the first byte picks
// the handler, the rest is its request message as the front end would pass it on. A handler must
// answer with a status whatever it is given. The service runs in this process over a small
// simulated machine (3 drives: a mirror of two with a VD, one spare drive) made on the first
// input. Changes pile up from one input to the next; the machine is made again after every 64
// calls that changed something (making it costs as much as a few hundred calls), so that the
// state never drifts far from the populated one. After every change a handler answered OK, the
// running configuration must be one the next start takes as it stands (its checks pass, and it
// holds nothing of what the start repairs, by rules written here) and the file must load back as
// it. A VD create answered OK made the VD the reply names, of the size asked rounded up to less
// than one stripe (all the DG's free space when all of it was asked), at the DG's first free block.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/service_rig.h"
#include "fuzz/message_difference.h"
#include "jolvoserver/host/api_conversions.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/os_files.h"
#include "schema/jvapi_text.h"

namespace {

// Kept until exit: libFuzzer ends the process from its own loop.
bench::ServiceRig* rig = nullptr;

// What a VD create asked for, and the DG record it named before the call.
struct VdAsked {
  bool asked = false;
  int dg_id = -1;
  uint64_t size = 0;
  bool all_size = false;
  int vd_id = -1;  // the reply's
  uint64_t vd_uuid = 0;
  std::optional<jvapi::DriveGroupConfig> dg;  // its record
  uint64_t free_blocks = 0, used_blocks = 0;   // as the running DG had them
};
VdAsked vd_asked;

void ask_vd(JolvoService& s, const jvapi::VirtualDriveCreateRequest& q) {
  vd_asked = {.asked = true, .dg_id = q.dg_id(), .size = q.size(), .all_size = q.all_size()};
  jvapi::DriveGroupListRequest list;
  list.set_all(true);
  jvapi::DriveGroupListReply running;
  s.DriveGroupList(nullptr, &list, &running);
  for (auto& dg : running.drive_groups())
    if (dg.dg_id() == q.dg_id()) vd_asked.free_blocks = dg.free_block_num(), vd_asked.used_blocks = dg.used_block_num();
  std::lock_guard lock(s.mutex());
  const auto& dgs = rig->config().message().dg_map();
  if (auto it = dgs.find(q.dg_id()); it != dgs.end()) vd_asked.dg = it->second;
}

struct Handler {
  const char* name;
  bool changes;  // a successful call changes the machine's state
  std::function<grpc::Status(JolvoService&, const uint8_t*, size_t, bool*)> call;
};

// A handler of `Request` and `Reply`; *parsed is false when the bytes are no such message.
template <class Request, class Reply, class F>
Handler handler(const char* name, bool changes, F f) {
  return {name, changes, [f](JolvoService& s, const uint8_t* data, size_t size, bool* parsed) {
            Request request;
            Reply reply;
            *parsed = request.ParseFromArray(data, static_cast<int>(size));
            if (!*parsed) return grpc::Status::OK;
            return f(s, request, &reply);
          }};
}

#define JOLVO_HANDLER(NAME, CHANGES, REQUEST, REPLY)                                                        \
  handler<jvapi::REQUEST, jvapi::REPLY>(#NAME, CHANGES, [](JolvoService& s, const jvapi::REQUEST& q,      \
                                                           jvapi::REPLY* r) { return s.NAME(nullptr, &q, r); })

const std::vector<Handler>& handlers() {
  static const std::vector<Handler> table = {
      handler<jvapi::PhysicalDriveCreateRequest, jvapi::PhysicalDriveCreateReply>(
          "PhysicalDriveCreate", true,
          [](JolvoService& s, const auto& q, auto* r) { return api_conversions::physical_drive_create(s, nullptr, q, r); }),
      handler<jvapi::PhysicalDriveDeleteRequest, jvapi::PhysicalDriveDeleteReply>(
          "PhysicalDriveDelete", true,
          [](JolvoService& s, const auto& q, auto* r) { return api_conversions::physical_drive_delete(s, nullptr, q, r); }),
      JOLVO_HANDLER(PhysicalDriveEdit, true, PhysicalDriveEditRequest, PhysicalDriveEditReply),
      JOLVO_HANDLER(PhysicalDriveReplace, true, PhysicalDriveReplaceRequest, PhysicalDriveReplaceReply),
      JOLVO_HANDLER(PhysicalDriveList, false, PhysicalDriveListRequest, PhysicalDriveListReply),
      JOLVO_HANDLER(PhysicalDriveListID, false, PhysicalDriveListIDRequest, PhysicalDriveListIDReply),
      JOLVO_HANDLER(PhysicalDriveDescribe, false, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply),
      JOLVO_HANDLER(DriveGroupCreate, true, DriveGroupCreateRequest, DriveGroupCreateReply),
      JOLVO_HANDLER(DriveGroupDelete, true, DriveGroupDeleteRequest, DriveGroupDeleteReply),
      JOLVO_HANDLER(DriveGroupEdit, true, DriveGroupEditRequest, DriveGroupEditReply),
      JOLVO_HANDLER(DriveGroupList, false, DriveGroupListRequest, DriveGroupListReply),
      JOLVO_HANDLER(DriveGroupListID, false, DriveGroupListIDRequest, DriveGroupListIDReply),
      JOLVO_HANDLER(DriveGroupDescribe, false, DriveGroupDescribeRequest, DriveGroupDescribeReply),
      handler<jvapi::VirtualDriveCreateRequest, jvapi::VirtualDriveCreateReply>(
          "VirtualDriveCreate", true,
          [](JolvoService& s, const auto& q, auto* r) {
            ask_vd(s, q);
            grpc::Status status = s.VirtualDriveCreate(nullptr, &q, r, false);
            vd_asked.vd_id = r->vd_id(), vd_asked.vd_uuid = r->vd_uuid();
            return status;
          }),
      handler<jvapi::ExtendedVirtualDriveCreateRequest, jvapi::ExtendedVirtualDriveCreateReply>(
          "ExtendedVirtualDriveCreate", true,
          [](JolvoService& s, const auto& q, auto* r) {
            ask_vd(s, api_conversions::vd_create_request(q));
            grpc::Status status = api_conversions::extended_vd_create(s, nullptr, q, r);
            vd_asked.vd_id = r->vd_id(), vd_asked.vd_uuid = r->vd_uuid();
            return status;
          }),
      JOLVO_HANDLER(VirtualDriveDelete, true, VirtualDriveDeleteRequest, VirtualDriveDeleteReply),
      JOLVO_HANDLER(VirtualDriveEdit, true, VirtualDriveEditRequest, VirtualDriveEditReply),
      JOLVO_HANDLER(VirtualDriveList, false, VirtualDriveListRequest, VirtualDriveListReply),
      JOLVO_HANDLER(VirtualDriveListID, false, VirtualDriveListIDRequest, VirtualDriveListIDReply),
      JOLVO_HANDLER(VirtualDriveDescribe, false, VirtualDriveDescribeRequest, VirtualDriveDescribeReply),
      JOLVO_HANDLER(ConfigEdit, true, ConfigEditRequest, ConfigEditReply),
      JOLVO_HANDLER(ConfigDescribe, false, ConfigDescribeRequest, ConfigDescribeReply),
      JOLVO_HANDLER(ConfigDelete, true, ConfigDeleteRequest, ConfigDeleteReply),
      JOLVO_HANDLER(CCSetScheduleMode, true, CCSetScheduleModeRequest, Void),
      JOLVO_HANDLER(CCSetPolicy, true, CCSetPolicyRequest, Void),
      JOLVO_HANDLER(CCSetExcludedDGs, true, CCSetExcludedDGsRequest, Void),
      JOLVO_HANDLER(CCDescribe, false, Void, CCDescribeReply),
      JOLVO_HANDLER(CCStartManualTask, true, CCStartManualTaskRequest, Void),
      JOLVO_HANDLER(CCStopCurrentTask, true, Void, Void),
      JOLVO_HANDLER(EventList, false, EventListRequest, EventListReply),
      JOLVO_HANDLER(EventDelete, true, EventDeleteRequest, Void),
      JOLVO_HANDLER(EventJson, false, EventJsonRequest, EventJsonReply),
      JOLVO_HANDLER(Version, false, VersionRequest, VersionReply),
      JOLVO_HANDLER(Ping, false, PingRequest, PingReply),
      JOLVO_HANDLER(ServiceStatus, false, ServiceStatusRequest, ServiceStatusReply),
      JOLVO_HANDLER(ExtendedVersion, false, ExtendedVersionRequest, ExtendedVersionReply),
      JOLVO_HANDLER(Test, true, TestRequest, TestReply),
      JOLVO_HANDLER(NVMeDriveList, false, NVMeDriveListRequest, NVMeDriveListReply),
      JOLVO_HANDLER(NVMeDriveListPath, false, NVMeDriveListPathRequest, NVMeDriveListPathReply),
      JOLVO_HANDLER(SCSIDriveList, false, SCSIDriveListRequest, SCSIDriveListReply),
  };
  return table;
}

// PD0 and PD1 in a RAID1 group with one VD; controller 2 free.
bool populate(bench::ServiceRig& rig) {
  return rig.create_pds({0, 1}).ok() && rig.create_dg(jvapi::DGM_RAID1, {0, 1}).ok() &&
         rig.create_vd(0, 16ull << 20).ok();
}

bench::ServiceRig& fresh_rig() {
  delete rig;
  rig = new bench::ServiceRig(3, 96ull << 20);
  if (!rig->start() || !populate(*rig)) {
    std::fprintf(stderr, "service handlers: the machine does not start\n");
    std::abort();
  }
  return *rig;
}

[[noreturn]] void fail(const char* handler, const char* what, const std::string& difference = {}) {
  std::fprintf(stderr, "service handlers: after %s %s\n%s\n", handler, what, difference.c_str());
  std::abort();
}

// What the start would repair in `c`, by the rules the target holds: a PD record naming another
// DG than the one that lists its GUID as a member (-1 for none), a dedicated spare list of a DG
// that has no record, a spare that is a DG's member. Empty when there is nothing.
std::string needs_repair(const jvapi::JolvoConfig& c) {
  std::map<std::string, int32_t> owner;
  for (auto& [key, dg] : c.dg_map())
    for (auto& [index, guid] : dg.physical_drives_map()) owner.emplace(guid, dg.dg_id());
  for (auto& [key, pd] : c.pd_map_v3()) {
    auto it = owner.find(pd.guid());
    const int32_t dg = it == owner.end() ? -1 : it->second;
    if (pd.dg_id() != dg)
      return "PD record " + std::to_string(key) + " names DG " + std::to_string(pd.dg_id()) + ", its DG is " +
             std::to_string(dg);
  }
  for (auto& [key, list] : c.hotspares()) {
    if (key != -1 && !c.dg_map().contains(key))
      return "the spare list of DG " + std::to_string(key) + ", which has no record";
    for (auto& guid : list.pd_guids())
      if (owner.contains(guid)) return "spare " + guid + " of list " + std::to_string(key) + ", a DG member";
  }
  return {};
}

// What a change left: a configuration the start takes unchanged, and a file that reads back as it.
void check_what_was_kept(bench::ServiceRig& rig, const char* handler) {
  std::lock_guard lock(rig.service().mutex());
  const jvapi::JolvoConfig running = rig.config().message();
  if (validate_config(running) != 0) fail(handler, "the configuration is one the start refuses");
  if (const std::string repair = needs_repair(running); !repair.empty())
    fail(handler, "the start would repair the configuration:", repair);
  std::string bytes;
  (void)read_file_content(config_file_path(), bytes, false);
  jvapi::JolvoConfig stored;
  if (!jvapi::parse_lenient(stored, bytes)) fail(handler, "the file does not parse");
  // The records' keys are kept apart from the file.
  jvapi::JolvoConfig expected = running;
  for (auto& [id, pd] : *expected.mutable_pd_map_v3()) pd.clear_sed_key();
  for (auto& [guid, pd] : *expected.mutable_pd_map()) pd.clear_sed_key();
  if (const std::string d = fuzz::difference(expected, stored); !d.empty())
    fail(handler, "the file holds another configuration:", d);
}

// The VD an answered create made: the one its reply names, of the size asked.
void check_vd_made(bench::ServiceRig& rig, const char* handler) {
  const VdAsked& a = vd_asked;
  if (!a.dg) fail(handler, "answered OK for a DG that has no record");
  std::lock_guard lock(rig.service().mutex());
  const auto& dgs = rig.config().message().dg_map();
  auto dg = dgs.find(a.dg_id);
  if (dg == dgs.end()) fail(handler, "left no record of the DG");
  auto vd = dg->second.virtual_drives_map().find(a.vd_id);
  if (vd == dg->second.virtual_drives_map().end() || a.dg->virtual_drives_map().contains(a.vd_id))
    fail(handler, "answered with a VD id that names no VD it made");
  const jvapi::VirtualDriveConfig& made = vd->second;
  if (made.uuid() != a.vd_uuid) fail(handler, "answered with another VD's UUID");
  // A stripe holds at most one block of each member.
  const uint64_t free = a.free_blocks, stripe = 4096ull * std::max(a.dg->physical_drives_map_size(), 1);
  const uint64_t bytes = made.block_num() * 4096;
  const bool sized = a.all_size ? made.block_num() == free
                                : made.block_num() <= free && bytes >= a.size && bytes - a.size < stripe;
  if (!sized)
    fail(handler, "made a VD of another size than asked:",
         "asked " + (a.all_size ? std::string("all ") + std::to_string(free) + " free blocks" : std::to_string(a.size) + " bytes") +
             ", made " + std::to_string(made.block_num()) + " blocks");
  if (made.block_offset() != a.used_blocks) fail(handler, "made a VD that does not start at the first free block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  if (!rig) {
    spdlog::set_level(spdlog::level::off);
    jolvo_log()->set_level(spdlog::level::off);
    fresh_rig();
    // libFuzzer ends the process with exit(): stop the service's threads first, while the logger
    // and the machine made before this point still exist.
    std::atexit([] {
      delete rig;
      rig = nullptr;
    });
  }
  const Handler& h = handlers()[data[0] % handlers().size()];
  bool parsed = false;
  grpc::Status status = h.call(rig->service(), data + 1, size - 1, &parsed);
  if (!parsed) return -1;
  // Whatever it answered, the handler returned.
  if (h.changes && status.ok()) check_what_was_kept(*rig, h.name);
  if (vd_asked.asked && status.ok()) check_vd_made(*rig, h.name);
  vd_asked = {};
  static int changes = 0;
  if (h.changes && status.ok() && ++changes % 64 == 0) fresh_rig();
  return 0;
}

// The server's start over a stored configuration from the input: the load (parse, layout
// upgrade, SED key conversion), the start-up checks of the records, and the bring-up of the PDs,
// DGs and VDs they name with their stored SED keys, then the listings that walk the model made.
// The machine has the first four NVMe drives of the default machine, so that the files of a real
// server on a fresh machine name them, and each drive holds the input as its configuration copy,
// as the server that wrote the file would have left it: the drives the records name come up. A
// start that succeeds is stopped before the input ends; the drives keep the copies its save
// wrote, as they would across a restart. The running model and the file the start saved hold
// every record of the input that no rule of stored_records.h drops, and its consistency-check
// settings; a second start over the files the first one left must show a user the same drives,
// groups, volumes, managed resources and LED, SED and CC settings (the drives with SED keys as a
// set).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_service.h"
#include "fuzz/message_difference.h"
#include "fuzz/stored_records.h"
#include "jolvoserver/platform/os_files.h"
#include "metadata/meta_header.h"
#include "port/sim/gpu.h"
#include "schema/jvapi_text.h"

namespace {

namespace fs = std::filesystem;

// What the listings show of the running model.
struct View {
  jvapi::PhysicalDriveListReply pds;
  jvapi::DriveGroupListReply dgs;
  jvapi::VirtualDriveListReply vds;
  jvapi::ManagedResourcesInfo everything;
  jvapi::ConfigDescribeReply led;
  jvapi::ConfigDescribeReply sed;
  jvapi::CCDescribeReply cc;
};

View look(JolvoService& service) {
  View v;
  jvapi::PhysicalDriveListRequest pds;
  pds.set_all(true);
  service.PhysicalDriveList(nullptr, &pds, &v.pds);
  jvapi::DriveGroupListRequest dgs;
  dgs.set_all(true);
  service.DriveGroupList(nullptr, &dgs, &v.dgs);
  jvapi::VirtualDriveListRequest vds;
  vds.set_all(true);
  service.VirtualDriveList(nullptr, &vds, &v.vds);
  service.ManagedResources(&v.everything);
  jvapi::ConfigDescribeRequest led;
  led.set_type(jvapi::CT_LED);
  service.ConfigDescribe(nullptr, &led, &v.led);
  jvapi::ConfigDescribeRequest sed;
  sed.set_type(jvapi::CT_SED);
  service.ConfigDescribe(nullptr, &sed, &v.sed);
  jvapi::Void none;
  service.CCDescribe(nullptr, &none, &v.cc);
  // Readings of the moment, not of the configuration: which busy group the device's progress
  // report names at this instant, time estimates, health and sensors.
  for (auto& pd : *v.pds.mutable_physical_drives()) pd.clear_rebuilding_dg_id();
  for (auto& dg : *v.dgs.mutable_drive_groups()) dg.clear_rebuilding_dg_id();
  for (auto& dg : *v.everything.mutable_dgs()) {
    dg.clear_rebuilding_dg_uuid();
    dg.clear_estimate_time();
  }
  for (auto& pd : *v.everything.mutable_pds()) {
    pd.clear_rebuilding_dg_id();
    pd.clear_rebuilding_dg_uuid();
    pd.clear_estimate_time();
    pd.clear_smart_log();
    pd.clear_wearout();
    pd.clear_critical_warning();
  }
  for (auto& cx : *v.everything.mutable_cxs()) {
    cx.clear_temperature();
    cx.clear_fan_speed();
  }
  // The drives with keys are listed in the key map's order, which a load does not keep.
  if (v.sed.has_sed_reply()) {
    auto& keyed = *v.sed.mutable_sed_reply()->mutable_guids();
    std::sort(keyed.begin(), keyed.end());
  }
  // The next scheduled check is reckoned from the clock.
  v.cc.clear_next_schedule_epoch();
  for (auto& [key, task] : *v.cc.mutable_cur_tasks())
    for (auto& sub : *task.mutable_sub_tasks()) sub.clear_estimate_time();
  return v;
}

void same(const google::protobuf::Message& first_view, const google::protobuf::Message& second_view) {
  if (const std::string d = fuzz::difference(first_view, second_view); !d.empty()) {
    std::fprintf(stderr, "startup: a second start shows otherwise:\n%s\n", d.c_str());
    std::abort();
  }
}

// Every drive's metadata area (its last 64 MiB) holds `copy` under a header of `stored`'s UUID.
void give_drives_the_copy(const sim::TestMachine& machine, const jvapi::JolvoConfig& stored,
                          std::span<const uint8_t> copy) {
  const MetaHeaderBytes header = build_meta_header(stored.uuid_low(), stored.uuid_high(),
                                                   static_cast<uint64_t>(std::time(nullptr)), copy);
  for (auto& image : fs::directory_iterator(fs::path(machine.folder()) / "disks")) {
    if (image.path().filename().string().rfind("nvme", 0) != 0) continue;
    const int fd = ::open(image.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    const off_t area = static_cast<off_t>(fs::file_size(image.path()) / 4096 * 4096) - (off_t{64} << 20);
    bool written = ::pwrite(fd, header.data(), header.size(), area) == static_cast<ssize_t>(header.size());
    written = written && (copy.empty() || ::pwrite(fd, copy.data(), copy.size(), area + kMetaHeaderSize) ==
                                              static_cast<ssize_t>(copy.size()));
    ::close(fd);
    if (!written) {
      std::fprintf(stderr, "startup: cannot write a drive's metadata area\n");
      std::abort();
    }
  }
}

// What the running model shows of the records `want` names: its PDs (with their GUIDs), DGs,
// VDs, the spare lists each PD serves, and the GUIDs with stored SED keys; `taken` gets the GUIDs
// that are DG members now.
jvapi::JolvoConfig shown(const View& v, std::set<std::string>& taken) {
  jvapi::JolvoConfig c;
  for (auto& pd : v.pds.physical_drives()) {
    (*c.mutable_pd_map_v3())[pd.pd_id()].set_guid(pd.guid());
    if (pd.dg_id() >= 0) taken.insert(pd.guid());
    // "global, 1, 3": the lists it is a spare of.
    std::string_view lists = pd.hotspare();
    while (!lists.empty()) {
      const size_t comma = lists.find(", ");
      const std::string_view one = lists.substr(0, comma);
      lists.remove_prefix(comma == std::string_view::npos ? lists.size() : comma + 2);
      const int32_t key = one == "global" ? -1 : static_cast<int32_t>(std::strtol(std::string(one).c_str(), nullptr, 10));
      (*c.mutable_hotspares())[key].add_pd_guids(pd.guid());
    }
  }
  for (auto& dg : v.dgs.drive_groups()) (*c.mutable_dg_map())[dg.dg_id()].set_dg_id(dg.dg_id());
  for (auto& vd : v.vds.virtual_drives())
    (*(*c.mutable_dg_map())[vd.dg_id()].mutable_virtual_drives_map())[vd.vd_id()].set_vd_id(vd.vd_id());
  for (auto& guid : v.sed.sed_reply().guids()) (*c.mutable_sed_conf()->mutable_key_map())[guid];
  return c;
}

// The file the start saved, read back as the store reads it.
void read_saved(JolvoConfig& saved) {
  std::string bytes;
  (void)read_file_content(config_file_path(), bytes, false);
  if (!jvapi::parse_lenient(saved.message(), bytes)) {
    std::fprintf(stderr, "startup: the file the start saved does not parse\n");
    std::abort();
  }
}

// The records of the input the start keeps, in the running model and in the file it saved.
void records_kept(const jvapi::JolvoConfig& input, const View& view, const JolvoConfig& saved) {
  fuzz::StoredRecords want = fuzz::kept_by_start(input);
  std::set<std::string> taken;
  const jvapi::JolvoConfig running = shown(view, taken);
  // The model shows which GUIDs have keys, not the keys, and no VD offsets.
  fuzz::StoredRecords shown_keys = want;
  shown_keys.keys.clear();
  shown_keys.vd_offsets.clear();
  JolvoConfig unused;
  fuzz::check_records("startup: the running model", shown_keys, running, unused, taken);
  for (auto& [at, key] : want.keys)
    if (!running.sed_conf().key_map().contains(at.first))
      fuzz::records_lost("startup: the running model", "the SED keys of " + at.first);
  fuzz::check_records("startup: the file the start saved", want, saved.message(), saved, taken);
}

// The input's consistency-check settings, in the running model and in the file the start saved:
// the schedule, its base and the excluded DGs as stored, and a policy other than the two there
// read as stopping on an error (the file may keep it as it was).
void cc_settings_kept(const jvapi::JolvoConfig& input, const View& view, const JolvoConfig& saved) {
  const jvapi::CCConfig& want = input.cc_conf();
  const jvapi::CCPolicy policy =
      want.policy() == jvapi::CCP_AUTO_FIX ? jvapi::CCP_AUTO_FIX : jvapi::CCP_STOP_ON_ERROR;
  const std::set<uint32_t> excluded(want.excluded_dgs().begin(), want.excluded_dgs().end());
  auto check = [&](const char* where, int mode, int64_t base, int got_policy, const auto& got_excluded,
                   bool as_stored) {
    if (mode != want.schedule_mode())
      fuzz::records_lost(where, "the CC schedule mode " + std::to_string(want.schedule_mode()));
    if (base != static_cast<int64_t>(want.base_epoch()))
      fuzz::records_lost(where, "the CC schedule base " + std::to_string(want.base_epoch()));
    if (got_policy != policy && !(as_stored && got_policy == want.policy()))
      fuzz::records_lost(where, "the CC policy " + std::to_string(want.policy()));
    if (std::set<uint32_t>(got_excluded.begin(), got_excluded.end()) != excluded)
      fuzz::records_lost(where, "the DGs excluded from CC");
  };
  check("startup: the running model", view.cc.schedule_mode(), view.cc.schedule_base_epoch(), view.cc.cc_policy(),
        view.cc.excluded_dgs(), false);
  const jvapi::CCConfig& got = saved.message().cc_conf();
  check("startup: the file the start saved", got.schedule_mode(), static_cast<int64_t>(got.base_epoch()), got.policy(),
        got.excluded_dgs(), true);
}

// The NQNs of the machine's drives, which are their PD GUIDs.
const std::set<std::string>& machine_drives() {
  static const std::set<std::string> drives = [] {
    std::set<std::string> d;
    for (int i = 0; i < 4; ++i) d.insert(bench::ServiceRig::nqn(i));
    return d;
  }();
  return drives;
}

// The sectors of the smallest drive below its metadata area (its last 64 MiB).
uint64_t usable_sectors(const sim::TestMachine& machine) {
  uint64_t smallest = UINT64_MAX;
  for (auto& image : fs::directory_iterator(fs::path(machine.folder()) / "disks"))
    if (image.path().filename().string().rfind("nvme", 0) == 0)
      smallest = std::min<uint64_t>(smallest, fs::file_size(image.path()) / 4096 * 4096);
  return smallest == UINT64_MAX || smallest < (64ull << 20) ? 0 : (smallest - (64ull << 20)) / 512;
}

// Whether a start must take `c`, by rules written here: a file of the current layout whose records
// are the kind a server writes over this machine's drives. PD records under their ids 0..31, each
// an NVMe PCI drive of the machine, none twice; DG records under their ids 0..3 of a known level
// with a member count it takes, their members PD records in no other DG, of at most the capacity
// the members give (a record's restricted size caps its drive's), only known flag bits; VDs under
// their ids 0..n-1, laid out one after another from the DG's first free block within its blocks,
// with names of the sizes a controller takes once made valid UTF-8, and no stripe cache. Anything
// else may be refused.
bool sound_for_start(const jvapi::JolvoConfig& c, const std::set<std::string>& drives, uint64_t usable_sectors) {
  if (c.config_ver() != CURRENT_CONFIG_VER || c.config_epoch() == UINT64_MAX) return false;
  std::map<std::string, uint64_t> sectors;  // PD GUID -> the sectors the start gives its drive
  for (auto& [key, pd] : c.pd_map_v3()) {
    const uint64_t restricted = pd.restricted_nr_sects();
    const uint64_t s = (restricted != 0 && restricted < usable_sectors ? restricted : usable_sectors) & ~uint64_t{7};
    if (key != pd.pd_id() || key < 0 || key > 31 || pd.pd_type() != jvapi::PDT_NVME_PCI ||
        !drives.contains(pd.guid()) || !sectors.emplace(pd.guid(), s).second)
      return false;
  }
  constexpr uint32_t kKnownDgFlags = jvapi::DGF_INCONSISTENT | jvapi::DGF_INIT | jvapi::DGF_RESYNC | jvapi::DGF_DIRTY |
                                     jvapi::DGF_RESCUE | jvapi::DGF_ZERO_INIT | jvapi::DGF_READONLY |
                                     jvapi::DGF_SKIP_HEAD_STRIPE;
  std::set<std::string> taken;
  for (auto& [key, dg] : c.dg_map()) {
    const uint64_t n = static_cast<uint64_t>(dg.physical_drives_map_size());
    if (key != dg.dg_id() || key < 0 || key > 3 || (dg.flags() & ~kKnownDgFlags) != 0 ||
        !jvapi::RebuildSpeed_IsValid(dg.rebuild_speed()) || !jvapi::DriveGroupInitType_IsValid(dg.init_type()))
      return false;
    // The smallest member's sectors, and its blocks.
    uint64_t smallest = UINT64_MAX;
    for (uint64_t index = 0; index < n; ++index) {
      auto member = dg.physical_drives_map().find(static_cast<int32_t>(index));
      if (member == dg.physical_drives_map().end() || !sectors.contains(member->second) ||
          !taken.insert(member->second).second)
        return false;
      smallest = std::min(smallest, sectors.at(member->second));
    }
    const uint64_t b = smallest / 8;
    // Minimum members, whether they pair, the capacity over n members of b blocks each, and the
    // blocks of one stripe's data (the reserved head).
    uint64_t least = 0, capacity = 0, head = 0;
    bool pairs = false;
    switch (dg.mode()) {
      case jvapi::DGM_RAID0: least = 1, capacity = b * n, head = n; break;
      case jvapi::DGM_RAID1: least = 2, capacity = b, head = 1; break;
      case jvapi::DGM_RAID10: least = 2, pairs = true, capacity = n * (smallest / 16), head = n; break;
      case jvapi::DGM_RAID5: least = 3, capacity = b * (n - 1), head = n - 1; break;
      case jvapi::DGM_RAID6: least = 4, capacity = b * (n - 2), head = n - 2; break;
      default: return false;
    }
    if (n < least || (pairs && n % 2 != 0) || dg.block_num() > capacity) return false;
    uint64_t used = dg.flags() & jvapi::DGF_SKIP_HEAD_STRIPE ? head : 0;
    if (used > dg.block_num()) return false;
    const auto& vds = dg.virtual_drives_map();
    for (int32_t id = 0; id < static_cast<int32_t>(vds.size()); ++id) {
      auto vd = vds.find(id);
      if (vd == vds.end()) return false;
      const jvapi::VirtualDriveConfig& r = vd->second;
      // Sizes as the load leaves the texts, made valid UTF-8.
      auto named = [](const std::string& s, size_t most) { return !s.empty() && jvapi::valid_utf8(s).size() <= most; };
      if (r.vd_id() != id || !named(r.nqn(), 222) || !named(r.model(), 40) || !named(r.serial(), 20) ||
          !named(r.fw_rev(), 8) || r.cache_dg_vd_id() != -1 || r.block_num() == 0 || r.block_offset() != used ||
          r.block_num() > dg.block_num() - used)
        return false;
      used += r.block_num();
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bench::ServiceRig& rig = fuzz::service_rig(4, 4ull << 30);
  rig.stop();
  // Progress held, so that a rebuild or a check reads the same in both starts.
  sim::gpusim::set_speed(0);
  const fs::path conf = rig.machine().host_path(config_file_path());
  {
    fs::create_directories(conf.parent_path());
    std::ofstream(conf, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
  }
  jvapi::JolvoConfig stored;
  const bool parsed = jvapi::parse_lenient(stored, std::string_view(reinterpret_cast<const char*>(data), size));
  give_drives_the_copy(rig.machine(), parsed ? stored : jvapi::JolvoConfig(),
                       parsed ? std::span<const uint8_t>(data, size) : std::span<const uint8_t>());
  if (!rig.restart()) {
    if (parsed && sound_for_start(stored, machine_drives(), usable_sectors(rig.machine()))) {
      std::fprintf(stderr, "startup: the start refuses a sound configuration\n");
      std::abort();
    }
    return 0;
  }
  const View first = look(rig.service());
  if (parsed) {
    JolvoConfig saved;
    read_saved(saved);
    records_kept(stored, first, saved);
    cc_settings_kept(stored, first, saved);
  }
  if (!rig.restart()) {
    std::fprintf(stderr, "startup: the files of a start do not start again\n");
    std::abort();
  }
  const View second = look(rig.service());
  rig.stop();
  same(first.pds, second.pds);
  same(first.dgs, second.dgs);
  same(first.vds, second.vds);
  same(first.everything, second.everything);
  same(first.led, second.led);
  same(first.sed, second.sed);
  same(first.cc, second.cc);
  return 0;
}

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
  // The model shows which GUIDs have keys, not the keys.
  fuzz::StoredRecords shown_keys = want;
  shown_keys.keys.clear();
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
  if (!rig.restart()) return 0;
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

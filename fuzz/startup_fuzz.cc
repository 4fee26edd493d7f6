// The server's start over a stored configuration from the input: the load (parse, layout
// upgrade, SED key conversion), the start-up checks of the records, and the bring-up of the PDs,
// DGs and VDs they name with their stored SED keys, then the listings that walk the model made.
// The machine has the first four NVMe drives of the default machine, so that the files of a real
// server on a fresh machine name them, and each drive holds the input as its configuration copy,
// as the server that wrote the file would have left it: the drives the records name come up. A
// start that succeeds is stopped before the input ends; the drives keep the copies its save
// wrote, as they would across a restart. A second start over the files the first one left must
// show a user the same drives, groups, volumes and managed resources. Global spares are checked
// against the input itself: where no group could take one, every spare a record names stays one,
// in the running model and in the file the start saved.
#include <fcntl.h>
#include <unistd.h>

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
#include <vector>

#include "fuzz/fuzz_service.h"
#include "fuzz/message_difference.h"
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

// The global spares the input names that no start-up rule drops: a spare that names a PD record
// and is no group's member. Only asked of a current-layout file without groups, where the load
// changes no record and no group can take a spare while the start runs.
std::set<std::string> lasting_global_spares(jvapi::JolvoConfig stored) {
  std::set<std::string> spares;
  // The load makes every text valid UTF-8 before it uses any.
  jvapi::make_utf8_valid(stored);
  if (stored.config_ver() != 4 || !stored.dg_map().empty()) return spares;
  auto global = stored.hotspares().find(-1);
  if (global == stored.hotspares().end()) return spares;
  std::set<std::string> records;
  for (auto& [key, pd] : stored.pd_map_v3()) records.insert(pd.guid());
  for (auto& guid : global->second.pd_guids())
    if (records.contains(guid)) spares.insert(guid);
  return spares;
}

void spares_kept(const std::set<std::string>& spares, const View& view) {
  if (spares.empty()) return;
  std::set<std::string> shown;
  for (auto& pd : view.everything.pds())
    if (pd.is_global_hotspare()) shown.insert(pd.guid());
  jvapi::JolvoConfig saved;
  std::string bytes;
  (void)read_file_content(config_file_path(), bytes, false);
  std::set<std::string> stored;
  if (jvapi::parse_lenient(saved, bytes))
    if (auto global = saved.hotspares().find(-1); global != saved.hotspares().end())
      stored.insert(global->second.pd_guids().begin(), global->second.pd_guids().end());
  for (auto& guid : spares) {
    if (!shown.contains(guid)) {
      std::fprintf(stderr, "startup: global spare %s of the file is no spare of the running model\n", guid.c_str());
      std::abort();
    }
    if (!stored.contains(guid)) {
      std::fprintf(stderr, "startup: global spare %s of the file is not in the file the start saved\n", guid.c_str());
      std::abort();
    }
  }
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
  spares_kept(parsed ? lasting_global_spares(stored) : std::set<std::string>(), first);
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
  return 0;
}

// The server's start over a stored configuration from the input: the load (parse, layout
// upgrade, SED key conversion), the start-up checks of the records, and the bring-up of the PDs,
// DGs and VDs they name with their stored SED keys, then the listings that walk the model made.
// The machine has the first four NVMe drives of the default machine, so that the files of a real
// server on a fresh machine name them. A start that succeeds is stopped before the input ends;
// the drives keep the metadata copies its save wrote, as they would across a restart. A second
// start over the files the first one left must show a user the same drives, groups and volumes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "fuzz/fuzz_service.h"
#include "jolvoserver/platform/os_files.h"

namespace {

// What the listings show of the running model.
struct View {
  jvapi::PhysicalDriveListReply pds;
  jvapi::DriveGroupListReply dgs;
  jvapi::VirtualDriveListReply vds;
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
  jvapi::ManagedResourcesInfo everything;
  service.ManagedResources(&everything);
  return v;
}

void same(const google::protobuf::Message& first_view, const google::protobuf::Message& second_view) {
  std::string difference;
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&difference);
  if (!differ.Compare(first_view, second_view)) {
    std::fprintf(stderr, "startup: a second start shows otherwise:\n%s\n", difference.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bench::ServiceRig& rig = fuzz::service_rig(4, 4ull << 30);
  rig.stop();
  {
    const std::filesystem::path conf = rig.machine().host_path(config_file_path());
    std::filesystem::create_directories(conf.parent_path());
    std::ofstream(conf, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
  }
  if (!rig.restart()) return 0;
  const View first = look(rig.service());
  if (!rig.restart()) {
    std::fprintf(stderr, "startup: the files of a start do not start again\n");
    std::abort();
  }
  const View second = look(rig.service());
  rig.stop();
  same(first.pds, second.pds);
  same(first.dgs, second.dgs);
  same(first.vds, second.vds);
  return 0;
}

// The server's start over a stored configuration from the input: the load (parse, layout
// upgrade, SED key conversion), the start-up checks of the records, and the bring-up of the PDs,
// DGs and VDs they name with their stored SED keys, then the listings that walk the model made.
// The machine has the first four NVMe drives of the default machine, so that the files of a real
// server on a fresh machine name them. A start that succeeds is stopped before the input ends;
// the drives keep the metadata copies its save wrote, as they would across a restart.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_service.h"
#include "jolvoserver/platform/os_files.h"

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
  JolvoService& service = rig.service();
  jvapi::PhysicalDriveListRequest pds;
  pds.set_all(true);
  jvapi::PhysicalDriveListReply pd_reply;
  service.PhysicalDriveList(nullptr, &pds, &pd_reply);
  jvapi::DriveGroupListRequest dgs;
  dgs.set_all(true);
  jvapi::DriveGroupListReply dg_reply;
  service.DriveGroupList(nullptr, &dgs, &dg_reply);
  jvapi::VirtualDriveListRequest vds;
  vds.set_all(true);
  jvapi::VirtualDriveListReply vd_reply;
  service.VirtualDriveList(nullptr, &vds, &vd_reply);
  jvapi::ManagedResourcesInfo everything;
  service.ManagedResources(&everything);
  rig.stop();
  return 0;
}

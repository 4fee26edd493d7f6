// Disks that could become PDs: NVMe disks that are neither the system disk nor PDs already, and
// SCSI disks other than the system disk (those that are PDs marked so). Built afresh per call.
#include <fmt/format.h>

#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/volumes.h"
#include "jolvoserver/service/service.h"

namespace {

// One free NVMe namespace, with its subsystem.
struct FreeNamespace {
  const NvmeSubsystemInfo* subsystem;
  const NvmeNamespaceInfo* ns;
  std::string identifier;
};

// The namespaces of the inventory a client may make PDs of, in NQN then nsid order; the status
// of a failed inventory otherwise.
template <class PdMap>
std::optional<grpc::Status> free_nvme_namespaces(const PdMap& pds, NvmeSubsystemList& inventory,
                                                 std::vector<FreeNamespace>& out) {
  const std::set<std::string> system_ids = get_rootfs_disk_ids();
  if (int rc = list_nvme_disks(inventory); rc < 0) {
    std::string text = fmt::format("Failed to get system NVMe device: {}", rc);
    jolvo_log()->warn("ListNVMe: " + text);
    return grpc::Status(grpc::StatusCode::INTERNAL, text);
  }
  for (const auto& [nqn, subsystem] : inventory.subsystems) {
    const bool fabric = subsystem.has_no_pcie_controller();
    // A PCIe subsystem with several namespaces cannot be a PD as a whole.
    if (!fabric && subsystem.namespaces.size() != 1) continue;
    for (const auto& [nsid, ns] : subsystem.namespaces) {
      std::string identifier = fabric ? ns.wwid : nqn;
      if (system_ids.contains(identifier) || pds.contains(identifier)) continue;
      out.push_back({&subsystem, &ns, std::move(identifier)});
    }
  }
  return std::nullopt;
}

}  // namespace

grpc::Status JolvoService::NVMeDriveList(Ctx*, const jvapi::NVMeDriveListRequest*, jvapi::NVMeDriveListReply* reply) {
  std::lock_guard lock(service_mutex);
  NvmeSubsystemList inventory;
  std::vector<FreeNamespace> disks;
  if (auto failure = free_nvme_namespaces(pds, inventory, disks)) return *failure;
  for (const auto& d : disks) {
    auto* out = reply->add_nvme_drives();
    out->set_nqn(d.identifier);
    out->set_model(d.subsystem->model);
    out->set_serial(d.subsystem->serial);
    out->set_fw_rev(d.subsystem->firmware);
    out->set_capacity(d.ns->size);
    out->set_dev_path(d.ns->dev_path);
    out->set_binded(false);
    out->set_nsid(d.ns->nsid);
    out->set_address(d.subsystem->first_controller_address());
    out->set_numa_node(d.subsystem->first_controller_numa_node());
  }
  return grpc::Status::OK;
}

grpc::Status JolvoService::NVMeDriveListPath(Ctx*, const jvapi::NVMeDriveListPathRequest*,
                                             jvapi::NVMeDriveListPathReply* reply) {
  std::lock_guard lock(service_mutex);
  NvmeSubsystemList inventory;
  std::vector<FreeNamespace> disks;
  if (auto failure = free_nvme_namespaces(pds, inventory, disks)) return *failure;
  for (const auto& d : disks) reply->add_nvme_paths(d.ns->dev_path);
  return grpc::Status::OK;
}

grpc::Status JolvoService::SCSIDriveList(Ctx*, const jvapi::SCSIDriveListRequest*, jvapi::SCSIDriveListReply* reply) {
  auto log = jolvo_log();
  std::lock_guard lock(service_mutex);
  const std::set<std::string> system_ids = get_rootfs_disk_ids();
  std::set<std::string> paths;
  if (int rc = list_scsi_disk_paths(paths); rc < 0) {
    std::string text = fmt::format("Failed to get system SCSI device: {}", rc);
    log->warn("SCSIDriveList: " + text);
    return grpc::Status(grpc::StatusCode::INTERNAL, text);
  }
  for (const auto& path : paths) {
    std::string wwid, model;
    uint64_t size = 0;
    bool flag = false;
    if (int rc = scsi_get_dev_info(path, wwid, model, size, flag); rc < 0) {
      log->warn("Failed to get info of SCSI disk {}: {}", path, rc);
      continue;
    }
    if (system_ids.contains(wwid)) continue;
    auto* out = reply->add_scsi_drives();
    out->set_wwid(wwid);
    out->set_model(model);
    out->set_capacity(size);
    out->set_dev_path(path);
    out->set_binded(pds.contains(wwid));
  }
  return grpc::Status::OK;
}

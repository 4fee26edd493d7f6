/*
 * Sets up and runs the drives that the kernel driver serves as block devices, plus a simulated
 * one, and turns drive names into a type and a path. For the kernel-served kinds,
 * create_physical_drive constructs the object and then calls init_device(0), which finds dev_path
 * and the size, hands them to create_block_device and ends in update_state. hot_removed undoes
 * that set-up, and hot_plugged runs it again on the same object with hint 1. The shared state
 * field ties these together: PDS_MISSING means there is no kernel device left to destroy, so the
 * destructor and hot_removed test it first.
 */
#include "jolvoserver/storage/other_drives.h"

#include <cstring>
#include <vector>

#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/platform/byte_fields.h"
#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/storage/nvme_pci_drive.h"
#include "port/os/env.h"
#include "jolvoserver/platform/errors.h"

namespace {

// Must stay above kMetadataReserve, because create_block_device subtracts the reserve from an
// unsigned size that has passed this check.
constexpr uint64_t kMinDiskBytes = 134217728;  // 128 MiB
constexpr uint64_t kMetadataReserve = 64ull << 20;
constexpr uint64_t kFakeMaxSects = 2147483648ull;  // 1 TiB of 512-byte sectors
constexpr uint32_t kBlkQueuePairs = 65;
// The record passed to ioctl_blk_create holds the queue pair count at bytes 4 to 7 and the path
// from byte 8. The drive number comes back in bytes 0 to 3.
constexpr size_t kBlkPathAt = 8, kBlkPathSize = 256;
constexpr uint64_t kSectorBytes = 512;

void log_created(const JolvoPhysicalDrive& pd, bool with_sects) {
  auto log = jolvo_log();
  if (with_sects)
    log->info("PD{} created: guid {} state {} nrq {} qlen {} sects {}", pd.pd_id, pd.guid,
              pd_state_to_string(pd.state), pd.nrq, pd.qlen, pd.sects);
  else
    log->info("PD{} created: guid {} state {} nrq {} qlen {}", pd.pd_id, pd.guid, pd_state_to_string(pd.state),
              pd.nrq, pd.qlen);
}

// Copies the bytes instead of casting the pointer, so p needs no alignment. The value is read in
// host byte order.
uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// ---------------------------------------------------------------- kernel block devices

KernelBlockDrive::~KernelBlockDrive() {
  // A failed set-up or an earlier hot_removed leaves the drive missing with no device of its own,
  // so destroying here would hit a number it does not hold.
  if (state != jvapi::PDS_MISSING) ioctl_blk_destroy(storage.driver, drive_number);
  // Of the disk kinds only SCSI drives have a bay LED; it is forgotten, missing or not.
  if (pd_type == jvapi::PDT_SCSI) forget_led();
  jolvo_log()->info("PD{} destroyed: guid {}", pd_id, guid);
}

MappingRecord KernelBlockDrive::get_doorbell_page() { return dma_doorbell_page(); }

void KernelBlockDrive::clear_geometry() {
  drive_number = -1;
  nrq = qlen = lba_shift = 0;
  sects = 0;
}

int KernelBlockDrive::create_block_device(uint64_t size) {
  if (size < kMinDiskBytes) {
    jolvo_log()->error("PD{} size too small: {}", pd_id, size);
    return kErrInvalid;
  }
  blk_record.fill(0);
  std::memcpy(blk_record.data() + 4, &kBlkQueuePairs, 4);
  // At most 255 bytes are copied into the zeroed record, so the path stays NUL-terminated; a
  // longer path is cut.
  std::memcpy(blk_record.data() + kBlkPathAt, dev_path.data(), std::min(dev_path.size(), kBlkPathSize - 1));
  if (int rc = ioctl_blk_create(storage.driver, blk_record.data()); rc < 0) return rc;
  // The driver has written the new drive number over the start of the same record, so this read
  // has to follow the ioctl.
  drive_number = static_cast<int32_t>(get_u32(blk_record.data()));
  nrq = kBlkQueuePairs;
  qlen = 9;
  lba_shift = 9;
  // The reserve comes off before the conversion to sectors: a disk of exactly 128 MiB leaves 64
  // MiB, so usable_sects receives 131072.
  sects = usable_sects((size - kMetadataReserve) / 512);
  return 0;
}

int KernelBlockDrive::reset_device() {
  if (int rc = ioctl_blk_reset(storage.driver, dg_id, drive_number); rc < 0) {
    jolvo_log()->error("Failed to reset PD{}", pd_id);
    return rc;
  }
  return 0;
}

int KernelBlockDrive::internal_io(InternalIoRequest& request) {
  if (request.type != kInternalRead && request.type != kInternalWrite) {
    jolvo_log()->error("Unknown internal req type {}", request.type);
    return -1;
  }
  bool read = request.type == kInternalRead;
  void* data = reinterpret_cast<void*>(request.buffer);
  int rc;
  if (request.length % kSectorBytes == 0) {
    rc = disk_rw_at(dev_path, data, request.offset, request.length, read);
  } else {
    // Raw disk transfers move whole sectors: a copy of any length goes through a padded buffer,
    // its tail zero on the disk.
    std::vector<uint8_t> whole((request.length + kSectorBytes - 1) / kSectorBytes * kSectorBytes, 0);
    if (!read) std::memcpy(whole.data(), data, request.length);
    rc = disk_rw_at(dev_path, whole.data(), request.offset, whole.size(), read);
    // Copies back the requested length and not the padded one, since the caller's buffer has no
    // room for the padding.
    if (rc == 0 && read) std::memcpy(data, whole.data(), request.length);
  }
  if (rc != 0) jolvo_log()->error("PD{}: Failed to do internal IO: {}", pd_id, rc);
  return rc;
}

int KernelBlockDrive::hot_plugged() {
  auto log = jolvo_log();
  int rc = init_device(1);
  // Kinds that log their queues treat any nonzero result as a failure, the others a negative one.
  // A fabric drive whose guid is not listed returns 0, so it is logged below as plugged, with its
  // missing state.
  if (hot_plug_logs_queues() ? rc != 0 : rc < 0) {
    // The format string is picked at run time by a virtual call, so fmt::runtime is needed to
    // bypass the compile-time format check.
    if (const char* line = hot_plug_failure_line()) log->error(fmt::runtime(line), pd_id);
    return rc;
  }
  if (hot_plug_logs_queues())
    log->info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id, guid, dev_path,
              pd_state_to_string(state), nrq, qlen);
  else
    log->info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id, guid, dev_path, pd_state_to_string(state));
  return 0;
}

int KernelBlockDrive::hot_removed() {
  if (state == jvapi::PDS_MISSING) {
    std::string path(reinterpret_cast<const char*>(blk_record.data() + kBlkPathAt),
                     strnlen(reinterpret_cast<const char*>(blk_record.data() + kBlkPathAt), kBlkPathSize));
    jolvo_log()->warn("PD{}/{} hotremoved in missing state", pd_id, path);
    return kErrAlready;
  }
  // The state changes first, while drive_number is kept until the destroy call has used it.
  // Clearing the record also drops the path, so a repeated removal logs an empty one.
  update_state(-1);
  ioctl_blk_destroy(storage.driver, drive_number);
  drive_number = -1;
  blk_record.fill(0);
  return 0;
}

// ---------------------------------------------------------------- NVMe over fabrics

int NVMeFabricDrive::init_fabric_device(int hint) {
  clear_geometry();
  NvmeSubsystemList list;
  if (int rc = list_nvme_disks(list); rc < 0) {
    update_state(-1);
    return rc;
  }
  // The lookup goes in two steps: the guid gives a subsystem name and namespace id, and these give
  // the namespace with its device path and size. A guid that is not found leaves the drive missing
  // but returns 0, so callers must check the state as well as the result.
  auto ref = list.wwids.find(guid);
  if (ref == list.wwids.end()) {
    update_state(-1);
    return 0;
  }
  auto sub = list.subsystems.find(ref->second.nqn);
  if (sub == list.subsystems.end() || !sub->second.namespaces.count(ref->second.nsid)) {
    update_state(-1);
    return 0;
  }
  const auto& ns = sub->second.namespaces.at(ref->second.nsid);
  dev_path = ns.dev_path;
  model = sub->second.model;
  jolvo_log()->debug("blk dev: {}", dev_path);
  if (int rc = create_block_device(ns.size); rc < 0) {
    update_state(-1);
    return rc;
  }
  update_state(hint);
  // Has to run before set_vwc, which passes nvme_features on, and dealloc later tests the same
  // bits.
  nvme_identify_by_path(dev_path, nvme_features);
  if (flags & jvapi::PDF_VWC_OFF) set_vwc(false);
  return 0;
}

int NVMeFabricDrive::dealloc() {
  auto log = jolvo_log();
  log->debug("Dealloc PD{}", pd_id);
  // A missing drive gets a warning and a 0 result, so the caller sees no error although nothing
  // was deallocated.
  if (state == jvapi::PDS_MISSING) {
    log->warn("Cannot dealloc missing PD");
    return 0;
  }
  if (!(nvme_features & NVME_FEAT_DEALLOC_ZEROES)) {
    log->debug("PD{} does not support dealloc", pd_id);
    return kErrNotSupported;
  }
  if (int rc = nvme_dealloc_by_path(dev_path); rc < 0) return rc;
  log->debug("Dealloc PD{} done", pd_id);
  return 0;
}

int NVMeFabricDrive::get_vwc(bool& enabled) { return path_get_vwc(nvme_features, enabled); }
int NVMeFabricDrive::set_vwc(bool enable) { return path_set_vwc(nvme_features, enable); }

// ---------------------------------------------------------------- SCSI

int SCSIDrive::init_scsi_device(int hint) {
  std::string wwid;
  uint64_t size = 0;
  // The order matters: the first call fills dev_path, the second reads the size through it, and
  // the third needs both. Whichever step fails, the caller gets kErrInvalid.
  if (find_disk_path_by_wwid(guid, dev_path) != 0 || scsi_get_dev_info(dev_path, wwid, model, size, blk_flag) != 0 ||
      create_block_device(size) < 0) {
    update_state(-1);
    return kErrInvalid;
  }
  update_state(hint);
  return 0;
}

// ---------------------------------------------------------------- any block device

int BlockDeviceDrive::init_block_device(int hint) {
  clear_geometry();
  if (guid.size() < 10) {
    update_state(-1);
    return kErrInvalid;
  }
  // Skips the 10 characters of "jolvo.blk:", the prefix resolve_wwid also strips:
  // "jolvo.blk:/dev/sdx" gives "/dev/sdx".
  dev_path = guid.substr(10);
  uint64_t size = 0;
  bool sized = false;
  // One attempt for each started second of the timeout: 2500 ms gives 3 attempts, and 0 gives
  // none, which leaves the drive missing.
  uint32_t attempts = (timeout_ms + 999) / 1000;
  for (uint32_t i = 0; i < attempts; ++i) {
    // A size of zero counts as not ready yet and is retried like a failed query.
    if (get_disk_size(dev_path, size) == 0 && size != 0) {
      sized = true;
      break;
    }
    os::Sleep(1000);
  }
  if (!sized || create_block_device(size) < 0) {
    update_state(-1);
    return kErrInvalid;
  }
  model = "JOLVO_Generic_Blk";
  update_state(hint);
  return 0;
}

// ---------------------------------------------------------------- simulated drive

FakeDrive::FakeDrive(const StorageContext& s, std::shared_ptr<DMASpace> d, std::shared_ptr<GPUDevice> g,
                     const jvapi::PhysicalDriveConfig& record)
    : JolvoPhysicalDrive(s, std::move(d), std::move(g), record) {
  drive_number = ioctl_id_alloc(storage.driver);
  // Without a number the drive stays missing, which also keeps the destructor from freeing one.
  if (drive_number < 0) {
    update_state(-1);
    return;
  }
  dev_path = "jolvodev:fake" + std::to_string(pd_id);
  model = "JOLVO_Fake_PD";
  // A restriction of 0 or above the maximum is ignored and gives the full 1 TiB.
  uint64_t capacity =
      restricted_nr_sects >= 1 && restricted_nr_sects <= kFakeMaxSects ? restricted_nr_sects : kFakeMaxSects;
  // Rounds down to a multiple of 8 sectors, or 4 KiB: 1005 becomes 1000.
  sects = capacity & ~uint64_t{7};
  nrq = kBlkQueuePairs;
  qlen = 9;
  lba_shift = 9;
  update_state(0);
  log_created(*this, false);
}

FakeDrive::~FakeDrive() {
  if (state == jvapi::PDS_MISSING) return;
  ioctl_id_free(storage.driver, drive_number);
  jolvo_log()->info("PD{} destroyed", pd_id);
}

MappingRecord FakeDrive::get_doorbell_page() { return dma_doorbell_page(); }

int FakeDrive::dealloc() {
  jolvo_log()->debug("PD{} supports fake dealloc", pd_id);
  return 0;
}

// ---------------------------------------------------------------- factory and names

PhysicalDrivePtr create_physical_drive(const StorageContext& storage, std::shared_ptr<DMASpace> dma_space,
                                       std::shared_ptr<GPUDevice> gpu, const jvapi::PhysicalDriveConfig& record) {
  if (!pd_type_has_drive(record.pd_type())) return nullptr;
  switch (record.pd_type()) {
    case jvapi::PDT_NVME_PCI:
      return std::make_shared<NVMePCIDrive>(storage, dma_space, gpu, record);
    case jvapi::PDT_FAKE:
      return std::make_shared<FakeDrive>(storage, dma_space, gpu, record);
    default: break;
  }
  std::shared_ptr<KernelBlockDrive> pd;
  if (record.pd_type() == jvapi::PDT_NVME_FABRIC)
    pd = std::make_shared<NVMeFabricDrive>(storage, dma_space, gpu, record);
  else if (record.pd_type() == jvapi::PDT_SCSI)
    pd = std::make_shared<SCSIDrive>(storage, dma_space, gpu, record);
  else
    pd = std::make_shared<BlockDeviceDrive>(storage, dma_space, gpu, record);
  // Set-up is a separate step because a virtual call from the base constructor would not reach the
  // derived class. The drive is returned even when this fails, so a later hot_plugged can try
  // again on the same object.
  if (pd->init_device(0) == 0 && pd->state != jvapi::PDS_MISSING)
    log_created(*pd, record.pd_type() == jvapi::PDT_GENERIC_BLK);
  return pd;
}

namespace {
// With a start position of 0, rfind compares at the beginning only and does not search the rest of
// the string.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

int nvme_type_of(const NvmeSubsystemInfo& sub) {
  return sub.has_no_pcie_controller() ? jvapi::PDT_NVME_FABRIC : jvapi::PDT_NVME_PCI;
}
}  // namespace

int resolve_wwid(const std::string& name, std::string& path, int& type, const NvmeSubsystemList* inventory) {
  if (starts_with(name, "jolvo.nvmeof:")) {
    // Path is left untouched for this prefix, so the caller must not expect one.
    type = jvapi::PDT_NVME_FABRIC_NS;
    return 0;
  }
  if (starts_with(name, "jolvo.fake:")) {
    type = jvapi::PDT_FAKE;
    path = "jolvodev:fake";
    return 0;
  }
  if (starts_with(name, "jolvo.blk:")) {
    type = jvapi::PDT_GENERIC_BLK;
    path = name.substr(10);
    return 0;
  }
  if (starts_with(name, "t10.") || starts_with(name, "naa.")) {
    type = jvapi::PDT_SCSI;
    return find_disk_path_by_wwid(name, path) == 0 ? 0 : kErrNotFound;
  }
  // Declared at function scope because inventory may point to it until the return. The listing
  // comes after the prefixes above, so those names resolve without it.
  NvmeSubsystemList own;
  if (!inventory) {
    if (int rc = list_nvme_disks(own); rc < 0) return rc;
    inventory = &own;
  }
  if (starts_with(name, "nqn.")) {
    auto sub = inventory->subsystems.find(name);
    if (sub == inventory->subsystems.end() || sub->second.namespaces.empty()) return kErrNotFound;
    type = nvme_type_of(sub->second);
    // A subsystem name does not say which namespace is meant, so the first one in the container is
    // taken; the check above ensures there is one.
    path = sub->second.namespaces.begin()->second.dev_path;
    return 0;
  }
  // Any name without a known prefix is treated as a namespace WWID and resolved through the same
  // two steps as in init_fabric_device.
  auto ref = inventory->wwids.find(name);
  if (ref == inventory->wwids.end()) {
    jolvo_log()->error("Cannot find the WWID: {}", name);
    return kErrNotFound;
  }
  auto sub = inventory->subsystems.find(ref->second.nqn);
  if (sub == inventory->subsystems.end()) return kErrNotFound;
  auto ns = sub->second.namespaces.find(ref->second.nsid);
  if (ns == sub->second.namespaces.end()) return kErrNotFound;
  type = nvme_type_of(sub->second);
  path = ns->second.dev_path;
  return 0;
}

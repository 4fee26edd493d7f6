// The drive kinds that reach the GPU through the kernel driver's block-device service (NVMe over
// fabrics, SCSI, any block device), the simulated drive, the factory that builds a drive from its
// configuration record, and the resolution of an administrator's drive name.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "jolvoserver/platform/errors.h"
#include "jolvoserver/storage/physical_drive.h"
#include "metadata/config_checks.h"  // pd_type_has_drive

struct NvmeSubsystemList;

// A disk the kernel driver serves as a block device with 65 queue pairs.
class KernelBlockDrive : public JolvoPhysicalDrive {
 public:
  using JolvoPhysicalDrive::JolvoPhysicalDrive;
  // Destroys the block device unless the drive is missing.
  ~KernelBlockDrive() override;
  MappingRecord get_doorbell_page() override;
  uint32_t get_doorbell_stride() override { return 4; }
  bool get_blk_flag() override { return blk_flag; }
  int reset_device() override;
  int internal_io(InternalIoRequest& request) override;
  int hot_plugged() override;
  int hot_removed() override;

  // The kind's set-up: hint 0 at creation, 1 from hot_plugged. Ends in update_state.
  virtual int init_device(int hint) = 0;

  bool blk_flag = false;
  // the drive's IOCTL_BLK_CREATE record
  std::array<uint8_t, kBlkCreateRecordSize> blk_record{};

 protected:
  // Creates the kernel block device over dev_path for a disk of `size` bytes and takes over its
  // numbers. kErrInvalid for a disk of less than 128 MiB, else 0 or the driver request's result.
  int create_block_device(uint64_t size);
  // What hot_plugged logs around the set-up; the block device logs nothing on failure.
  virtual const char* hot_plug_failure_line() const { return nullptr; }
  virtual bool hot_plug_logs_queues() const { return false; }
  // Set-up fields cleared before a new set-up.
  void clear_geometry();
};

class NVMeFabricDrive : public KernelBlockDrive {
 public:
  using KernelBlockDrive::KernelBlockDrive;
  bool get_blk_flag() override { return false; }
  int dealloc() override;
  int get_vwc(bool& enabled) override;
  int set_vwc(bool enable) override;
  int init_device(int hint) override { return init_fabric_device(hint); }
  int init_fabric_device(int hint);

  uint64_t nvme_features = 0;

 protected:
  const char* hot_plug_failure_line() const override { return "PD{} hot_plugged: failed to init drive"; }
};

class SCSIDrive : public KernelBlockDrive {
 public:
  using KernelBlockDrive::KernelBlockDrive;
  void update_led() override { shared_update_led(); }
  int dealloc() override { return kErrNotSupported; }
  int get_vwc(bool& enabled) override {
    enabled = false;
    return 0;
  }
  int set_vwc(bool) override { return 0; }
  int init_device(int hint) override { return init_scsi_device(hint); }
  int init_scsi_device(int hint);

 protected:
  const char* hot_plug_failure_line() const override { return "PD{} hot_plugged: failed to initialize drive"; }
};

class BlockDeviceDrive : public KernelBlockDrive {
 public:
  using KernelBlockDrive::KernelBlockDrive;
  int dealloc() override { return kErrNotSupported; }
  int get_vwc(bool&) override { return kErrNotSupported; }
  int set_vwc(bool) override { return kErrNotSupported; }
  int init_device(int hint) override { return init_block_device(hint); }
  int init_block_device(int hint);

 protected:
  bool hot_plug_logs_queues() const override { return true; }
};

// A drive with nothing behind it: a drive number from the driver and up to 1 TiB of pretended
// capacity, for tests of the data path. Set up in its construction.
class FakeDrive : public JolvoPhysicalDrive {
 public:
  FakeDrive(const StorageContext& storage, std::shared_ptr<DMASpace> dma_space, std::shared_ptr<GPUDevice> gpu,
            const jvapi::PhysicalDriveConfig& record);
  ~FakeDrive() override;
  MappingRecord get_doorbell_page() override;
  uint32_t get_doorbell_stride() override { return 4; }
  bool get_blk_flag() override { return false; }
  int dealloc() override;
  int get_vwc(bool& enabled) override {
    enabled = false;
    return 0;
  }
  int set_vwc(bool) override { return kErrNotSupported; }
  int internal_io(InternalIoRequest&) override { return kErrNotSupported; }
  int hot_plugged() override { return kErrNotSupported; }
  int hot_removed() override { return kErrNotSupported; }
};

// A drive of the class `record.pd_type()` selects (1 to 5, pd_type_has_drive), set up; a drive whose set-up failed
// comes back in PDS_MISSING. Empty for any other type.
PhysicalDrivePtr create_physical_drive(const StorageContext& storage, std::shared_ptr<DMASpace> dma_space,
                                       std::shared_ptr<GPUDevice> gpu, const jvapi::PhysicalDriveConfig& record);

// The drive type and device path of an administrator's drive name ("jolvo.nvmeof:", "jolvo.fake:",
// "jolvo.blk:", "t10."/"naa." WWIDs, "nqn." names, namespace WWIDs). `inventory` is consulted for
// the NVMe names; without one the machine's is listed. 0, kErrNotFound when nothing matches, or the
// listing's negative result. `type` is a PhysicalDriveType value.
int resolve_wwid(const std::string& name, std::string& path, int& type, const NvmeSubsystemList* inventory);

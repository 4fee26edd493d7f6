// A local NVMe controller on PCI Express whose I/O queues the GPU drives directly. Creating one
// binds the controller to the product's driver, asks the driver what it found, checks that the
// controller suits the GPU data path, registers the bay LED, decides on doorbell forwarding,
// unlocks a self-encrypting drive and starts the SMART thread.
//
// Threads: the SMART thread reads the drive's SMART log about every 16 s. Its state lives in a
// block it shares with the drive (SmartState) and is guarded by that block's lock; the thread
// never touches the drive itself, so a thread stuck in a read may outlive it. Everything else
// runs under the service mutex or in one task per drive.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "jolvoserver/storage/physical_drive.h"

struct SmartState;

class NVMePCIDrive : public JolvoPhysicalDrive {
 public:
  NVMePCIDrive(const StorageContext& storage, std::shared_ptr<DMASpace> dma_space, std::shared_ptr<GPUDevice> gpu,
               const jvapi::PhysicalDriveConfig& record);
  // Never waits for a SMART read in progress.
  ~NVMePCIDrive() override;

  MappingRecord get_doorbell_page() override;
  uint32_t get_doorbell_stride() override;
  bool get_blk_flag() override { return false; }
  void map_doorbell() override;
  void unmap_doorbell() override;
  void update_led() override { shared_update_led(); }
  int reset_device() override;
  int dealloc() override;
  int disable_controller() override;
  bool check_smart() override;
  int get_vwc(bool& enabled) override { return path_get_vwc(nvme_features, enabled); }
  int set_vwc(bool enable) override { return path_set_vwc(nvme_features, enable); }
  int get_driver_id() override { return driver_id; }
  int internal_io(InternalIoRequest& request) override;
  int hot_plugged() override;
  int hot_removed() override;

  // The set-up with the driver: 0, kErrInvalid when the controller does not qualify, kErrIo when
  // the held handle cannot be opened, or the query's error. A failure gives the controller back to
  // the inbox driver and leaves the drive missing.
  int init_drive(int hint);
  // 0 without a key or when unlocked; the query's or the unlock's non-zero result otherwise.
  int sed_unlock();
  // 1 when the drive has the Locking feature, 0 when it has none (it is never locked), or the
  // negative result of a discovery that failed.
  int locking_feature() override;

  void pause_smart();
  void resume_smart();
  static bool is_intel_xeon();

  // Tests: the monotonic clock in whole seconds of the SMART hang check (empty: the steady clock).
  static void set_monotonic_clock(std::function<int64_t()> now);
  // Tests: the SMART thread's pass length (1 s; a read every 16 passes).
  static void set_smart_pass_length(std::chrono::milliseconds length);

  int32_t driver_id = -1;
  // the IOCTL_PCI_NVME_QUERY record of the last set-up; zeroed when a set-up fails
  std::array<uint8_t, kPciNvmeQueryRecordSize> query{};
  // the controller's doorbell page as mapped into the GPU
  MappingRecord doorbell{};
  uint64_t nvme_features = 0;
  // the disk kept open while the setting hold_pd_handle asks for it
  std::shared_ptr<JolvoHandle> held_handle;

 private:
  int fail_init(int rc);
  // False, with the reason logged, when the driver's query field cannot hold `nqn` whole.
  bool driver_can_name(const std::string& nqn) const;
  // locking_feature() with the lock's state when it has one.
  int query_lock(bool& locked);
  void stop_smart_thread();

  std::shared_ptr<SmartState> smart_;
  std::thread smart_thread_;
};

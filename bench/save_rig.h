// A simulated machine with a number of small NVMe drives under the product's driver, as the
// configuration save sees them: the store, the running drives and their views.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jolvoserver/gpu/device_tables.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/storage/physical_drive.h"
#include "port/sim/builder.h"

class DMASpace;
class GPUDevice;
class JolvoHandle;
class JolvoLedManager;

namespace bench {

// The default machine's host with `drives` NVMe controllers of `size_bytes` each.
sim::MachineBuilder drive_machine(int drives, uint64_t size_bytes = 128ull << 20);

// Opens the machine of this process (sim::Machine already chosen) and brings up its first
// `drives` controllers as PDs 0..drives-1.
class SaveRig {
 public:
  explicit SaveRig(int drives);
  ~SaveRig();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::vector<PhysicalDrivePtr>& drives() const { return drives_; }
  // Views of the first `count` drives.
  PdViewMap views(int count) const;
  // A configuration message whose PD records are the first `count` drives.
  jvapi::JolvoConfig message_with(const jvapi::JolvoConfig& base, int count) const;

 private:
  std::string error_;
  std::shared_ptr<JolvoHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  std::shared_ptr<JolvoLedManager> leds_;
  std::unique_ptr<IPCPage> ipc_ = std::make_unique<IPCPage>();
  StorageContext storage_;  // the drives keep a reference to it
  std::vector<PhysicalDrivePtr> drives_;
};

}  // namespace bench

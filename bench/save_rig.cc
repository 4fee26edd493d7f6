/*
 * Describes a simulated host with NVMe drives and brings those drives up inside the bench process.
 * drive_machine only builds the description; the caller must turn it into the current machine
 * before constructing a SaveRig, which opens the driver, then the GPU and its DMA space, then the
 * drives. views and message_with then give matching inputs for a configuration save, cut to the
 * first few drives.
 */
#include "bench/save_rig.h"

#include <cstdio>

#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/server_config.h"
#include "jolvoserver/platform/driver_request.h"
#include "jolvoserver/storage/other_drives.h"
#include "jolvoserver/storage/resource_notifier.h"
#include "port/sim/machine.h"
#include "port/sim/nvme_identity.h"

namespace bench {

sim::MachineBuilder drive_machine(int drives, uint64_t size_bytes) {
  sim::MachineBuilder b;
  b.state()["registry"][sim::kGraphicsDriversKey][sim::kHwSchMode] = {{"type", 4}, {"data", 2}};
  b.add_gpu(sim::GpuSpec{});
  b.add_disk(sim::DiskSpec{.id = "sys0", .serial = "SIMSYS000001", .system = true});
  for (int i = 0; i < drives; ++i) {
    char bdf[24], port[24], serial[24];
    // Controllers take one bus each from 0x40 upwards and root ports go from 0x3f downwards, so
    // the two ranges stay apart: drive 33 is 0000:61:00.0 behind port 0000:3e:01.0.
    std::snprintf(bdf, sizeof bdf, "0000:%02x:00.0", 0x40 + i);
    // A bus has 32 devices: further root ports go on the bus below.
    std::snprintf(port, sizeof port, "0000:%02x:%02x.0", 0x3f - i / 32, i % 32);
    std::snprintf(serial, sizeof serial, "SIMN%08d", 1000 + i);
    b.add_nvme(sim::NvmeSpec{.id = "nvme" + std::to_string(i),
                             .bdf = bdf,
                             .root_port = port,
                             .slot = i + 1,
                             .numa_node = i % 2,
                             .serial = serial,
                             .size_bytes = size_bytes});
  }
  sim::add_default_led_files(b);
  return b;
}

// Stops at the first failure and leaves the reason in error_, so callers check ok() before using
// the drives.
SaveRig::SaveRig(int drives) {
  handle_ = open_kernel_interface();
  if (!handle_) {
    error_ = "cannot open the kernel driver";
    return;
  }
  gpu_ = GPUDevice::create(handle_, 0);
  // Without a GPU dma_ stays null, so the one test below covers both failures.
  if (gpu_) dma_ = DMASpace::create(handle_, gpu_);
  if (!dma_) {
    error_ = "cannot create the GPU device and its DMA space";
    return;
  }
  leds_ = std::make_shared<JolvoLedManager>(handle_);
  // Filled in before the first drive is created, because the drives keep a reference to storage_
  // itself.
  storage_ = {.event_db = JolvoEventDB::open(),
              .driver = handle_,
              .ipc_page = ipc_.get(),
              .notifier = std::make_shared<ResourceUpdateNotifier>(),
              .led_manager = leds_,
              .read_settings = &JolvoServerConfig::instance};
  auto nvme = sim::Machine::get().section("nvme");
  for (int i = 0; i < drives; ++i) {
    jvapi::PhysicalDriveConfig r;
    r.set_pd_type(jvapi::PDT_NVME_PCI);
    r.set_guid(sim::nvme_nqn(nvme[i]));
    r.set_pd_id(i);
    r.set_dg_id(-1);
    auto pd = create_physical_drive(storage_, dma_, gpu_, r);
    // A drive object can exist and still be in the missing state; both cases fail the rig.
    if (!pd || pd->state == jvapi::PDS_MISSING) {
      error_ = "drive " + std::to_string(i) + " did not come up";
      return;
    }
    drives_.push_back(pd);
  }
}

SaveRig::~SaveRig() {
  // The drives go while the storage context, DMA space and GPU they were created with are still
  // alive.
  drives_.clear();
}

// A count above the number of drives gives them all, and zero or less an empty map.
PdViewMap SaveRig::views(int count) const {
  PdViewMap map;
  for (int i = 0; i < count && i < static_cast<int>(drives_.size()); ++i)
    map[drives_[i]->guid] = JolvoPhysicalDrive::view_of(drives_[i]);
  return map;
}

jvapi::JolvoConfig SaveRig::message_with(const jvapi::JolvoConfig& base, int count) const {
  // Everything outside the PD map is kept from base, so messages made from one base with different
  // counts differ only in their drive records.
  jvapi::JolvoConfig m = base;
  m.mutable_pd_map_v3()->clear();
  for (int i = 0; i < count && i < static_cast<int>(drives_.size()); ++i) {
    auto& r = (*m.mutable_pd_map_v3())[i];
    r.set_pd_id(i);
    r.set_dg_id(-1);
    // The same guid keys the map from views(), so a record and its view can be matched.
    r.set_guid(drives_[i]->guid);
    r.set_pd_type(jvapi::PDT_NVME_PCI);
    // Distinct for each drive and the same on every call: drive 5 gets 0x1005.
    r.set_uuid(0x1000 + static_cast<uint64_t>(i));
    r.set_rebuild_pos(~uint64_t{0});
  }
  return m;
}

}  // namespace bench

// A simulated machine with what drives are built over: the kernel driver, the GPU, the DMA space,
// an IPC page, the event database, a storage context over them and the LED manager; each test
// gets its own machine folder, event log, LED manager and notifier.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/gpu/testing/gpu_machine.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/server_config.h"
#include "jolvoserver/platform/driver_request.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/resource_notifier.h"
#include "jolvoserver/storage/storage_context.h"
#include "port/os/device.h"
#include "port/sim/builder.h"
#include "port/sim/device_tree.h"
#include "port/sim/faults.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/machine.h"
#include "port/sim/testing.h"

class StorageMachineTest : public GpuMachineTest {
 protected:
  explicit StorageMachineTest(const sim::MachineBuilder& builder = sim::MachineBuilder::default_machine())
      : GpuMachineTest(builder) {}

  std::shared_ptr<DMASpace> dma;
  std::shared_ptr<JolvoLedManager> leds;
  std::unique_ptr<IPCPage> ipc = std::make_unique<IPCPage>();
  // Every drive and group a test makes keeps a reference to it.
  StorageContext storage;

  void SetUp() override {
    sim::set_sleep_scale(0);
    GpuMachineTest::SetUp();
    if (HasFatalFailure()) return;
    dma = DMASpace::create(handle, gpu);
    ASSERT_NE(dma, nullptr);
    leds = std::make_shared<JolvoLedManager>(handle);
    storage.event_db = JolvoEventDB::open();
    storage.driver = handle;
    storage.ipc_page = ipc.get();
    storage.notifier = std::make_shared<ResourceUpdateNotifier>();
    storage.led_manager = leds;
    storage.read_settings = &JolvoServerConfig::instance;
  }
  void TearDown() override {
    storage = {};
    leds.reset();
    if (driver) driver->set_hooks({});
    GpuMachineTest::TearDown();
  }

  static jvapi::PhysicalDriveConfig record(jvapi::PhysicalDriveType type, const std::string& guid, int pd_id = 0,
                                           uint32_t flags = 0) {
    jvapi::PhysicalDriveConfig r;
    r.set_pd_type(type);
    r.set_guid(guid);
    r.set_pd_id(pd_id);
    r.set_dg_id(-1);
    r.set_flags(flags);
    return r;
  }

  // Events written since the database opened, oldest first.
  std::vector<EventRecord> events() const {
    std::vector<EventRecord> list;
    if (storage.event_db) storage.event_db->list_events(0, ~uint64_t{0} >> 1, 0, list);
    return list;
  }
  std::vector<int> event_types() const {
    std::vector<int> out;
    for (auto& e : events()) out.push_back(e.event_type);
    return out;
  }

  // The interface path of a machine disk by its id ("blk0").
  static std::string disk_path(const std::string& id) { return sim::testing::disk_interface_path(id); }
  static std::string disk_instance(const std::string& id) {
    for (auto& n : sim::device_tree().nodes())
      if (n.extra.contains("disk") && n.extra["disk"].value("id", "") == id) return n.instance_id;
    return {};
  }
};

// Fails calls to the kernel driver with one command code.
inline sim::FaultRule driver_command(uint32_t code, int times = 1, uint32_t nth = 1) {
  return {.fn = "KernelDriver",
          .match = [code](const sim::CallInfo& c) { return c.code == code; },
          .nth = nth,
          .times = times};
}

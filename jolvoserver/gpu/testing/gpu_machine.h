// A simulated machine with the kernel driver open and the GPU device created, and the check that
// nothing mapped for the GPU is left behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/platform/driver_request.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/gpu.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/machine.h"

class GpuMachineTest : public ::testing::Test {
 protected:
  explicit GpuMachineTest(const sim::MachineBuilder& builder = sim::MachineBuilder::default_machine())
      : machine(builder) {}
  sim::TestMachine machine;
  std::shared_ptr<JolvoHandle> handle;
  std::shared_ptr<GPUDevice> gpu;
  sim::KernelDriver* driver = nullptr;

  void SetUp() override {
    sim::faults().clear();
    handle = open_kernel_interface();
    ASSERT_NE(handle, nullptr);
    gpu = GPUDevice::create(handle, 0);
    ASSERT_NE(gpu, nullptr);
    driver = &sim::Machine::get().module<sim::KernelDriver>();
  }
  void TearDown() override { sim::faults().clear(); }
  void expect_nothing_left() {
    EXPECT_EQ(driver->live_mappings(), 0u);
    EXPECT_EQ(sim::gpusim::counters().registrations, 0);
    EXPECT_EQ(gpu->mapped_count(), 0u);
  }
};

/*
 * Runs GPUDevice::create and its simple queries against a simulated machine. Each test sets up the
 * machine's GPU description first, then builds the machine, creates the device and checks the
 * captured log, the simulator's counters or its journal. Faults are kept in a global list, so
 * tests that add one clear it again.
 */
#include "jolvoserver/gpu/gpu_device.h"

#include <gtest/gtest.h>

#include <functional>

#include "jolvoserver/gpu/testing/log_capture.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/gpu.h"
#include "port/sim/journal.h"

namespace {

// One way for create to fail: either a changed GPU description or an injected fault, plus text the
// log must then contain.
struct Refusal {
  const char* name;
  std::function<void(sim::json& gpu)> change;  // of the machine's GPU
  sim::FaultRule fault;
  const char* message;
};

// Builds a rule for the nth call of a function, optionally limited to calls with the given path.
sim::FaultRule on(const char* fn, uint32_t nth = 1, const char* path = nullptr) {
  sim::FaultRule r{.fn = fn, .nth = nth};
  // The path is copied into the lambda, so the rule does not depend on the caller's pointer.
  if (path) r.match = [p = std::string(path)](const sim::CallInfo& c) { return c.path == p; };
  return r;
}

TEST(GPUDeviceTest, CreateRefusesEveryFailedCheckAndGivesTheContextBack) {
  // Rows follow the order of the checks in create. Where one function serves several checks, nth
  // or the path picks the call: the second device_get_attribute is the opt-in limit. Messages that
  // end in a colon or comma leave out the error text that follows.
  const Refusal table[] = {
      {"set device", {}, on("gpu::set_device"), "Failed to set current CUDA device"},
      {"device flag", {}, on("gpu::set_device_flags"), "Failed to set device flag: "},
      {"set device again", {}, on("gpu::set_device", 2), "Failed to set current CUDA device"},
      {"driver device", {}, on("gpu::drv_device_get"), "Failed to get CUdevice"},
      {"retain", {}, on("gpu::drv_primary_ctx_retain"), "Failed to retain primary context"},
      {"properties", {}, on("gpu::get_device_properties"), "Failed to get CUDA device properties"},
      {"nvml", {}, on("gpu::ml_device_get_handle_by_uuid"), "Failed to get NVML Device"},
      {"cc 9", [](sim::json& g) { g["cc_major"] = 9; }, {}, "Unsupported compute capability: 9.0"},
      {"cc 11", [](sim::json& g) { g["cc_major"] = 11, g["cc_minor"] = 2; }, {}, "Unsupported compute capability: 11.2"},
      {"get stack", {}, on("gpu::device_get_limit"), "Unable to get Stack Size"},
      {"set stack", {}, on("gpu::device_set_limit"), "Unable to set Stack Size"},
      {"cc_event_nr", {}, on("gpu::get_symbol_address", 1, "cc_event_nr"), "Unable to get symbol address of cc_event_nr, "},
      {"cc_event_list", {}, on("gpu::get_symbol_address", 1, "cc_event_list"),
       "Unable to get symbol address of cc_event_list, "},
      {"shared attr", {}, on("gpu::device_get_attribute"), "Failed to get MaxSharedMemoryPerBlock attribute"},
      {"optin attr", {}, on("gpu::device_get_attribute", 2), "Failed to get MaxSharedMemoryPerBlockOptin attribute"},
      {"shared 49151", [](sim::json& g) { g["shared_mem_per_block"] = 49151; }, {}, "Not enough shared memory"},
      {"optin 49151", [](sim::json& g) { g["shared_mem_per_block_optin"] = 49151; }, {}, "Not enough shared memory"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto b = sim::MachineBuilder::default_machine();
    // The description has to be changed before the TestMachine is built from it.
    if (row.change) row.change(b.state()["gpus"][0]);
    sim::TestMachine m{b};
    sim::faults().clear();
    // Rows that only change the description have an empty function name and add no fault.
    if (!row.fault.fn.empty()) sim::faults().add(row.fault);
    LogCapture log;
    // A null handle is enough, since create only stores it.
    EXPECT_EQ(GPUDevice::create(nullptr, 0), nullptr);
    EXPECT_TRUE(log.has(row.message)) << log.text();
    // Covers failures on both sides of the retain: before it no context was taken, after it refuse
    // must have released it.
    EXPECT_EQ(sim::gpusim::counters().contexts, 0);
    sim::faults().clear();
  }
}

TEST(GPUDeviceTest, CreateKeepsOneContextForItsLifeAndReportsTheDevice) {
  auto b = sim::MachineBuilder::default_machine();
  // The lowest accepted value; the table above refuses 49151.
  b.state()["gpus"][0]["shared_mem_per_block"] = 49152;
  b.state()["gpus"][0]["pci_bus_id"] = "0000:41:00.0";
  sim::TestMachine m{b};
  LogCapture log;
  // Cleared so that the comparison below sees only what create wrote.
  sim::journal("gpu").clear();
  auto d = GPUDevice::create(nullptr, 0);
  ASSERT_NE(d, nullptr) << log.text();
  EXPECT_EQ(sim::gpusim::counters().contexts, 1);
  EXPECT_TRUE(log.has("GPU PCI Device: 0000:41:00.0"));
  EXPECT_TRUE(log.has("MaxSharedMemoryPerBlock=49152, MaxSharedMemoryPerBlockOptin=166912"));
  EXPECT_EQ(d->uuid_text(), "GPU-5d1f3a2c-7b4e-4c1a-9f00-3e2d1c0b0a01");
  EXPECT_EQ(gpu_sm_count(), 40);
  EXPECT_NE(d->cc_event_nr_address(), 0u);
  EXPECT_EQ(d->select(), 0);
  EXPECT_EQ(d->sm_clock_mhz(), 1410);
  // The default stack of 1024 bytes is raised.
  EXPECT_EQ(sim::journal("gpu").lines(), std::vector<std::string>{"device_set_limit stack 4096"});
  // The only reference goes away here, so the destructor runs and the context count falls back to
  // 0.
  d.reset();
  EXPECT_EQ(sim::gpusim::counters().contexts, 0);
  EXPECT_TRUE(log.has("GPUDevice releasing primary ctx"));
}

// The limit is raised only when below 4096, so at exactly 4096 the journal must hold no set call.
TEST(GPUDeviceTest, StackLimitAtFourKiBIsLeftAlone) {
  auto b = sim::MachineBuilder::default_machine();
  b.state()["gpus"][0]["stack_limit"] = 4096;
  sim::TestMachine m{b};
  sim::journal("gpu").clear();
  ASSERT_NE(GPUDevice::create(nullptr, 0), nullptr);
  EXPECT_TRUE(sim::journal("gpu").lines().empty());
}

TEST(GPUDeviceTest, Bar1ProbeOnlyDecidesTheLogLines) {
  // The two versions on either side of the check: 11039 stops before the allocation, 11040 runs
  // the whole probe. Creation succeeds with both.
  for (int version : {11039, 11040}) {
    auto b = sim::MachineBuilder::default_machine();
    b.state()["gpus"][0]["driver_version"] = version;
    sim::TestMachine m{b};
    LogCapture log;
    ASSERT_NE(GPUDevice::create(nullptr, 0), nullptr);
    if (version == 11039) {
      EXPECT_TRUE(log.has("info Driver have page release bug: 11039"));
      EXPECT_TRUE(log.has("GPU BAR1 support: false"));
      EXPECT_FALSE(log.has("disable bar1 support"));
    } else {
      EXPECT_TRUE(log.has("GPU BAR1 support: true"));
      EXPECT_TRUE(log.has("warning Failed to setup bar1 support, disable bar1 support"));
    }
    EXPECT_EQ(sim::gpusim::counters().allocations, 0);  // the probe's allocation is freed
  }
}

TEST(GPUDeviceTest, UuidText) {
  // Bytes such as 0x00 and 0x0b show that leading zeros are kept.
  const uint8_t uuid[16] = {0x5d, 0x1f, 0x3a, 0x2c, 0x7b, 0x4e, 0x4c, 0x1a, 0x9f, 0x00, 0x3e, 0x2d, 0x1c, 0x0b, 0x0a, 0xff};
  EXPECT_EQ(gpu_uuid_string(uuid), "GPU-5d1f3a2c-7b4e-4c1a-9f00-3e2d1c0b0aff");
}

TEST(GPUDeviceTest, SelectFailureIsMinusFive) {
  sim::TestMachine m;
  auto d = GPUDevice::create(nullptr, 0);
  ASSERT_NE(d, nullptr);
  // Added only after create, which calls set_device itself and would otherwise be refused.
  sim::faults().add(on("gpu::set_device"));
  LogCapture log;
  EXPECT_EQ(d->select(), -5);
  EXPECT_TRUE(log.has("Failed to set current CUDA device: "));
  sim::faults().clear();
}

}  // namespace

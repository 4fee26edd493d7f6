#include "port/sim/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "port/gpu/runtime.h"
#include "port/sim/builder.h"
#include "port/sim/gpu.h"
#include "port/sim/machine.h"

namespace {

using namespace std::chrono_literals;

// What the grid's lookup found while its machine was destroyed.
enum Lookup { none, refused, found, retirement_never_came };
std::atomic<bool> g_armed{false}, g_entered{false};
std::atomic<int> g_lookup{none};

// A primary grid holds the GPU's lock from before the retirement until the machine is
// unpublished, then looks the machine up: the GPU module's destruction waits for that lock.
// 0 when the lookup was refused, the machine went and no other was loaded; else the step that
// did not come.
int retire_while_a_grid_looks_the_machine_up() {
  sim::TestMachine machine;
  if (gpu::set_device(0) != gpu::Success || gpu::set_device_flags(gpu::DeviceMapHost) != gpu::Success) return 2;
  sim::gpusim::set_tick_ms(5);
  alignas(4096) static uint8_t ipc[4096];
  std::memset(ipc, 0, sizeof ipc);
  gpu::DevPtr dev = 0;
  gpu::Stream s = nullptr;
  if (gpu::host_register(ipc, 4096, 3) != gpu::Success || gpu::host_get_device_pointer(&dev, ipc, 0) != gpu::Success ||
      gpu::stream_create(&s) != gpu::Success)
    return 3;
  if (gpu::launch_kernel(gpu::Kernel::gpu_ipc_init, {4}, {512}, 0, s, {dev, 64}) != gpu::Success ||
      gpu::launch_kernel(gpu::Kernel::gpu_nvme_main, {4}, {384}, 0, s, {65}) != gpu::Success)
    return 4;
  sim::gpusim::at_tick([] {
    if (!g_armed.exchange(false)) return;
    g_entered = true;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (sim::process().machine.current.load() != nullptr) {
      if (std::chrono::steady_clock::now() > end) {
        g_lookup = retirement_never_came;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    try {
      sim::Machine::get();
      g_lookup = found;
    } catch (const sim::MachineRetired&) {
      g_lookup = refused;
    }
  });
  g_armed = true;
  for (int i = 0; i < 1000 && !g_entered; ++i) std::this_thread::sleep_for(5ms);
  if (!g_entered) return 7;
  // Detached: a hung retirement is left to the child's exit.
  auto done = std::make_shared<std::promise<void>>();
  auto retired = done->get_future();
  std::thread([done] {
    sim::Machine::release();
    done->set_value();
  }).detach();
  if (retired.wait_for(10s) != std::future_status::ready) std::_Exit(5);  // the retirement hangs
  if (g_lookup != refused) return 10 + g_lookup;
  std::lock_guard lock(sim::process().machine.mutex);
  if (sim::process().machine.machine || sim::process().machine.current.load()) return 6;
  return 0;
}

// The machine is destroyed without the slot's lock, and a lookup meanwhile fails instead of
// loading another machine. A hang would outlive the test, so it runs in a child.
TEST(MachineRetirementTest, AModuleThreadThatLooksTheMachineUpWhileItIsDestroyedIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(retire_while_a_grid_looks_the_machine_up()), ::testing::ExitedWithCode(0), "");
}

}  // namespace

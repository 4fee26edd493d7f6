#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "port/os/device.h"
#include "port/os/file.h"
#include "port/os/notifications.h"
#include "port/os/text.h"
#include "port/sim/builder.h"
#include "port/sim/device_tree.h"
#include "port/sim/handles.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/notification_hub.h"
#include "port/sim/testing.h"

namespace {

// A recipient that is in a delivery which asks for the machine when the machine goes.
os::Handle start_slow_delivery(std::atomic<bool>& entered) {
  os::Handle window = sim::testing::make_window();
  sim::notification_hub().add_window(window, [&entered](os::Handle, uint32_t, uintptr_t, intptr_t) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)sim::Machine::get().folder();
    return intptr_t{0};
  });
  if (!sim::testing::register_interface(window, os::GUID_DEVINTERFACE_DISK, 0)) std::_Exit(4);
  sim::device_tree().raise({sim::DeviceEvent::arrival, os::GUID_DEVINTERFACE_DISK, "\\\\?\\disk#1"});
  while (!entered) std::this_thread::yield();
  return window;
}

// A program may end with the simulated machine loaded, its handles and registrations open and a
// delivery running: exit() runs the same destructors as a return from main.
TEST(SimProcessExitTest, ExitWithTheMachineLoadedAndHandlesOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto* machine = new sim::TestMachine;  // never destroyed: the process ends with it loaded
        (void)machine;
        os::Handle driver = sim::testing::open_driver();
        os::Handle disk =
            os::CreateFileW(u"\\\\.\\PHYSICALDRIVE0", os::GENERIC_READ, os::FILE_SHARE_READ, os::OPEN_EXISTING, 0);
        if (driver == os::INVALID_HANDLE_VALUE || disk == os::INVALID_HANDLE_VALUE) std::_Exit(3);
        std::atomic<bool> entered{false};
        start_slow_delivery(entered);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Letting go of the machine waits for the hub's thread, which may itself be waiting for the machine.
TEST(SimProcessExitTest, ReleaseWhileADeliveryAsksForTheMachine) {
  auto machine = std::make_unique<sim::TestMachine>();
  std::atomic<bool> entered{false};
  os::Handle window = start_slow_delivery(entered);
  machine.reset();  // would hang if the machine's lock were held while the hub stops
  EXPECT_TRUE(sim::close_handle(window));
}

}  // namespace

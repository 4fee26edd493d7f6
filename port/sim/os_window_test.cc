/*
 * Tests the simulated windows through the os calls, with one recording procedure standing behind
 * the windows that are made. The first test runs a real message loop on a second thread, while the
 * test thread posts messages and raises a device arrival that comes in through the notification
 * hub. The recorded calls then show what was delivered and on which thread. The others cover
 * failed creation and a loop on the test's own thread, without a window. The record is global, so
 * a test that reads it clears it first.
 */
#include "port/os/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "port/os/device.h"
#include "port/os/notifications.h"
#include "port/os/text.h"
#include "port/sim/builder.h"
#include "port/sim/device_tree.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/notification_hub.h"
#include "port/sim/testing.h"

namespace {

using namespace os;

struct Call {
  uint32_t message;
  uintptr_t wparam;
  std::string path;
  std::thread::id thread;
};
// The procedure runs both on the window's thread and on the hub's, so the record needs a lock.
std::mutex g_mutex;
std::vector<Call> g_calls;

// Answers WM_USER with 7, a value the message loop can recognise as having come back through
// DispatchMessageW.
intptr_t procedure(HWnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  Call c{message, wparam, {}, std::this_thread::get_id()};
  // For an arrival lparam is a pointer to the broadcast structure, so the name is copied into the
  // record here and the pointer is not kept.
  if (message == WM_DEVICECHANGE && wparam == DBT_DEVICEARRIVAL)
    c.path = utf16_to_utf8(reinterpret_cast<const DevBroadcastDeviceInterfaceW*>(lparam)->dbcc_name);
  std::lock_guard lock(g_mutex);
  g_calls.push_back(c);
  return message == WM_USER ? 7 : 0;
}

std::vector<Call> calls() {
  std::lock_guard lock(g_mutex);
  return g_calls;
}

// One class per test: the class table lives as long as the process.
std::u16string class_name() {
  static int n = 0;
  return u"SimWindowTest" + utf8_to_utf16(std::to_string(++n));
}

TEST(SimWindowTest, HiddenWindowTakesPostedMessagesAndDeviceNotificationsUntilQuit) {
  sim::TestMachine machine;
  size_t handles = sim::open_handle_count();
  g_calls.clear();
  std::u16string name = class_name();
  WndClass wc{procedure, name};
  ASSERT_NE(RegisterClassW(&wc), 0);
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

  std::atomic<HWnd> window{nullptr};
  // GetMessageW returns 1, 0 or -1, so -2 shows that the loop never ended.
  std::atomic<int> loop_result{-2};
  std::atomic<int> dispatched_user{0};
  std::thread::id window_thread;
  std::thread thread([&] {
    HWnd w = CreateWindowExW(0, name, u"", WS_THICKFRAME, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    // Registered before the handle is published below. The test thread waits for that handle, so
    // the arrival it raises cannot come before the registration.
    HDevNotify n = w ? sim::testing::register_interface(w, GUID_DEVINTERFACE_DISK, DEVICE_NOTIFY_WINDOW_HANDLE) : nullptr;
    window = w;
    Msg msg;
    int r;
    // Stops on -1 as well as on 0; a plain test for nonzero would keep looping on an error.
    while ((r = GetMessageW(&msg, w, 0, 0)) > 0) {
      TranslateMessage(&msg);
      if (DispatchMessageW(&msg) == 7) ++dispatched_user;
    }
    loop_result = r;
    UnregisterDeviceNotification(n);
    DestroyWindow(w);
  });
  window_thread = thread.get_id();
  while (!window) std::this_thread::yield();

  ASSERT_TRUE(PostMessageW(window, WM_USER, 1, 2));
  sim::device_tree().raise({sim::DeviceEvent::arrival, GUID_DEVINTERFACE_DISK, "\\\\?\\disk#4"});
  // The arrival must be delivered before WM_QUIT lets the thread unregister and destroy the
  // window.
  ASSERT_TRUE(sim::notification_hub().drain(5000));
  ASSERT_TRUE(PostMessageW(window, WM_QUIT, 0, 0));  // as the server does at the end of its run
  thread.join();

  EXPECT_EQ(loop_result, 0);
  EXPECT_EQ(dispatched_user, 1);
  auto got = calls();
  ASSERT_EQ(got.size(), 3u);
  // WM_USER and the arrival are handled on different threads, so either may be recorded first.
  // WM_USER is moved to the front, and the stable sort keeps the arrival ahead of WM_DESTROY.
  std::stable_sort(got.begin(), got.end(), [](const Call& a, const Call& b) { return a.message == WM_USER && b.message != WM_USER; });
  EXPECT_EQ(got[0].message, WM_USER);
  EXPECT_EQ(got[0].thread, window_thread);  // posted messages run on the window's thread
  EXPECT_EQ(got[1].message, WM_DEVICECHANGE);
  EXPECT_EQ(got[1].wparam, DBT_DEVICEARRIVAL);
  EXPECT_EQ(got[1].path, "\\\\?\\disk#4");
  EXPECT_EQ(got[2].message, WM_DESTROY);
  // Back to the count from before the window, so neither it nor the registration left a handle
  // open.
  EXPECT_EQ(sim::open_handle_count(), handles);
  EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(SimWindowTest, CreationFailures) {
  sim::TestMachine machine;
  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  std::u16string name = class_name();
  WndClass wc{procedure, name};
  ASSERT_NE(RegisterClassW(&wc), 0);
  // The class is registered by now, so the failure can only come from the injected error.
  sim::faults().add({.fn = "CreateWindowExW", .error = ERROR_NOT_ENOUGH_MEMORY});
  EXPECT_EQ(CreateWindowExW(0, name, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  sim::faults().clear();
}

// Everything is queued and read on one thread. The quit message was posted last, so the earlier
// message comes out first and GetMessageW does not block.
TEST(SimWindowTest, PostQuitMessageEndsTheCallingThreadsLoop) {
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER, 5, 0));  // no window: the thread's own message
  PostQuitMessage(3);
  Msg msg;
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.message, WM_USER);
  EXPECT_EQ(msg.wparam, 5u);
  EXPECT_EQ(DispatchMessageW(&msg), 0);  // nothing to dispatch to
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wparam, 3u);
}

}  // namespace

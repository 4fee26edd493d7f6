/*
 * Exercises the hub through the port's registration calls on simulated machines. Recipients copy
 * each record into a Got while the delivery runs, and the tests raise events through the device
 * tree or the driver, drain the hub, and then compare what arrived, in which order and on which
 * thread. The drain is what makes the comparisons reliable, since deliveries run on the hub's
 * thread. The later tests cover unregistering during a delivery, a handler that shares a lock with
 * the code raising events, and a driver installation.
 */
#include "port/sim/notification_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "port/os/device.h"
#include "port/os/device_install.h"
#include "port/os/file.h"
#include "port/os/text.h"
#include "port/sim/builder.h"
#include "port/sim/device_tree.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/nvme_identity.h"
#include "port/sim/storage_devices.h"
#include "port/sim/testing.h"

namespace {

using sim::DeviceEvent;
using namespace sim::testing;

// What a recipient was given, decoded from the record while it lived.
struct Got {
  uint32_t control = 0;  // WM_DEVICECHANGE or SERVICE_CONTROL_DEVICEEVENT
  uint32_t event_type = 0;
  uint32_t size = 0, device_type = 0;
  os::Guid guid{};
  std::string path;           // interface events
  std::vector<uint8_t> data;  // handle events
  os::Handle handle = nullptr;
  os::HDevNotify notification = nullptr;
  int32_t name_offset = 0;
  std::thread::id thread;
};

// Has to run inside the delivery: the record is gone afterwards, so everything is copied out, and
// the thread noted here is the one that made the call.
Got decode(uint32_t control, uint32_t event_type, const void* record) {
  Got g;
  g.control = control;
  g.event_type = event_type;
  g.thread = std::this_thread::get_id();
  auto* hdr = static_cast<const os::DevBroadcastHdr*>(record);
  g.size = hdr->dbch_size;
  g.device_type = hdr->dbch_devicetype;
  if (g.device_type == os::DBT_DEVTYP_DEVICEINTERFACE) {
    auto* d = static_cast<const os::DevBroadcastDeviceInterfaceW*>(record);
    g.guid = d->dbcc_classguid;
    g.path = os::utf16_to_utf8(std::u16string(d->dbcc_name));
  } else {
    auto* d = static_cast<const os::DevBroadcastHandle*>(record);
    g.guid = d->dbch_eventguid;
    g.handle = d->dbch_handle;
    g.notification = d->dbch_hdevnotify;
    g.name_offset = d->dbch_nameoffset;
    // The payload has no length field of its own: a dbch_size of 57 with the data at offset 52
    // means 5 bytes.
    g.data.assign(d->dbch_data, d->dbch_data + (g.size - os::kDevBroadcastHandleDataOffset));
  }
  return g;
}

// A recipient that keeps what it was given; `also` runs inside each delivery.
struct Recorder {
  std::mutex mutex;
  std::vector<Got> got;
  std::function<void()> also;
  os::Handle handle = sim::testing::make_window();

  void keep(Got g) {
    if (also) also();
    std::lock_guard lock(mutex);
    got.push_back(std::move(g));
  }
  std::vector<Got> taken() {
    std::lock_guard lock(mutex);
    return got;
  }
  void as_window() {
    sim::notification_hub().add_window(handle, [this](os::Handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
      EXPECT_EQ(w, handle);
      keep(decode(m, static_cast<uint32_t>(wp), reinterpret_cast<const void*>(lp)));
      return intptr_t{0};
    });
  }
  // The same window handle serves as a service status handle here, because the hub uses it only as
  // the key of the recipient.
  void as_service() {
    sim::notification_hub().add_service(handle, [this](uint32_t control, uint32_t type, void* data) {
      keep(decode(control, type, data));
      return uint32_t{0};
    });
  }
  ~Recorder() {
    // Goes first: it waits for a delivery still running on the hub's thread, whose callback uses
    // this object's mutex and list. Those members are destroyed only after this body ends.
    sim::notification_hub().remove_recipient(handle);
    sim::close_handle(handle);
  }
};

// Of a handle filter the hub reads the header and dbch_handle. The event GUID is filled in but
// does not narrow what is delivered.
os::HDevNotify register_handle(os::Handle recipient, os::Handle device, uint32_t flags) {
  os::DevBroadcastHandle filter{};
  filter.dbch_size = sizeof filter;
  filter.dbch_devicetype = os::DBT_DEVTYP_HANDLE;
  filter.dbch_handle = device;
  filter.dbch_eventguid = os::GUID_JOLVO_DRIVER_EVENT;
  return os::RegisterDeviceNotificationW(recipient, &filter, flags);
}

sim::KernelDriver& driver() { return sim::Machine::get().module<sim::KernelDriver>(); }

std::vector<std::string> paths(const std::vector<Got>& got) {
  std::vector<std::string> out;
  for (auto& g : got) out.push_back((g.event_type == os::DBT_DEVICEARRIVAL ? "+" : "-") + g.path);
  return out;
}

class NotificationHubTest : public testing::Test {
 protected:
  // Declared before hub_, whose initializer looks the hub up in the current machine.
  sim::TestMachine machine_{sim::MachineBuilder()};
  sim::NotificationHub& hub_ = sim::notification_hub();
};

TEST_F(NotificationHubTest, InterfaceFiltersTakeTheirClassInOrderOnTheHubThread) {
  Recorder disks, everything;
  disks.as_window();
  everything.as_service();
  os::HDevNotify d = register_interface(disks.handle, os::GUID_DEVINTERFACE_DISK, os::DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(d, nullptr);
  // The class is not looked at with every class asked for.
  os::HDevNotify e = register_interface(everything.handle, os::Guid{},
                                        os::DEVICE_NOTIFY_SERVICE_HANDLE | os::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  ASSERT_NE(e, nullptr);

  auto& tree = sim::device_tree();
  for (int i = 0; i < 20; ++i)
    tree.raise({i % 2 ? DeviceEvent::removal : DeviceEvent::arrival, os::GUID_DEVINTERFACE_DISK,
                "\\\\?\\disk#" + std::to_string(i)});
  tree.raise({DeviceEvent::arrival, os::GUID_DEVINTERFACE_STORAGEPORT, "\\\\?\\port#0"});
  ASSERT_TRUE(hub_.drain(5000));

  std::vector<std::string> want;
  // Even numbers arrive and odd ones leave, so the list starts with +\\?\disk#0 and -\\?\disk#1
  // and also proves the order.
  for (int i = 0; i < 20; ++i) want.push_back(std::string(i % 2 ? "-" : "+").append("\\\\?\\disk#").append(std::to_string(i)));
  auto got = disks.taken();
  EXPECT_EQ(paths(got), want);
  // The port's class differs from the disk filter, so only the registration for all classes gets
  // this last event.
  want.push_back("+\\\\?\\port#0");
  EXPECT_EQ(paths(everything.taken()), want);

  const Got& first = got.front();
  EXPECT_EQ(first.control, os::WM_DEVICECHANGE);
  EXPECT_EQ(first.device_type, os::DBT_DEVTYP_DEVICEINTERFACE);
  EXPECT_EQ(first.guid, os::GUID_DEVINTERFACE_DISK);
  // The path \\?\disk#0 has 10 characters, so the size is 28 + 11 * 2 = 50 bytes, terminator
  // included.
  EXPECT_EQ(first.size, 28 + (first.path.size() + 1) * 2);
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_EQ(everything.taken().back().control, os::SERVICE_CONTROL_DEVICEEVENT);
  EXPECT_EQ(everything.taken().back().guid, os::GUID_DEVINTERFACE_STORAGEPORT);

  EXPECT_EQ(hub_.open_registrations().size(), 2u);
  EXPECT_TRUE(os::UnregisterDeviceNotification(d));
  EXPECT_TRUE(os::UnregisterDeviceNotification(e));
  // The first call erased the registration, so the same handle now names nothing.
  EXPECT_FALSE(os::UnregisterDeviceNotification(e));
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
  tree.raise({DeviceEvent::arrival, os::GUID_DEVINTERFACE_DISK, "\\\\?\\disk#late"});
  // Without this drain the unchanged count below could just mean that the late event was still
  // queued.
  ASSERT_TRUE(hub_.drain(5000));
  EXPECT_EQ(disks.taken().size(), 20u);
  EXPECT_TRUE(hub_.open_registrations().empty());
}

TEST_F(NotificationHubTest, RegistrationIsRefusedForBadArguments) {
  Recorder window;
  window.as_window();
  os::Handle h = open_driver();
  ASSERT_NE(h, os::INVALID_HANDLE_VALUE);
  os::DevBroadcastHdr odd{sizeof(os::DevBroadcastHdr), 3, 0};
  // Claims 12 bytes, the header alone, while the class GUID ends at byte 28. The hub has to refuse
  // it before reading that far.
  os::DevBroadcastHdr short_interface{12, os::DBT_DEVTYP_DEVICEINTERFACE, 0};
  struct Case {
    const char* what;
    std::function<os::HDevNotify()> call;
    uint32_t error;
  } cases[] = {
      {"no filter", [&] { return os::RegisterDeviceNotificationW(window.handle, nullptr, 0); },
       os::ERROR_INVALID_PARAMETER},
      {"unknown flag", [&] { return register_interface(window.handle, os::GUID_DEVINTERFACE_DISK, 0x10); },
       os::ERROR_INVALID_PARAMETER},
      {"unknown device type", [&] { return os::RegisterDeviceNotificationW(window.handle, &odd, 0); },
       os::ERROR_INVALID_DATA},
      {"filter too short", [&] { return os::RegisterDeviceNotificationW(window.handle, &short_interface, 0); },
       os::ERROR_INVALID_PARAMETER},
      {"no such recipient", [&] { return register_interface(h, os::GUID_DEVINTERFACE_DISK, 0); },
       os::ERROR_INVALID_HANDLE},
      {"a window named as a service",
       [&] { return register_interface(window.handle, os::GUID_DEVINTERFACE_DISK, os::DEVICE_NOTIFY_SERVICE_HANDLE); },
       os::ERROR_INVALID_HANDLE},
      {"handle not open", [&] { return register_handle(window.handle, reinterpret_cast<os::Handle>(0x7777), 0); },
       os::ERROR_INVALID_HANDLE},
      {"injected failure",
       [&] {
         // Added inside the call, not before the loop: the hub asks for injected failures before
         // it checks any argument, so an earlier fault could hide the errors the other cases
         // expect.
         sim::faults().add({.fn = "RegisterDeviceNotificationW", .error = os::ERROR_NOT_ENOUGH_MEMORY});
         return register_interface(window.handle, os::GUID_DEVINTERFACE_DISK, 0);
       },
       os::ERROR_NOT_ENOUGH_MEMORY},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.call(), nullptr) << c.what;
    EXPECT_EQ(os::GetLastError(), c.error) << c.what;
  }
  // Each refusal happens before the insertion, so none of the cases may leave an entry behind.
  EXPECT_TRUE(hub_.open_registrations().empty());
  sim::faults().clear();
  os::CloseHandle(h);
}

TEST_F(NotificationHubTest, DriverEventCarriesCodeAndNqnToHandleRegistrationsOnTheDriver) {
  Recorder on_driver, on_other;
  on_driver.as_service();
  on_other.as_window();
  os::Handle h = open_driver();
  ASSERT_NE(h, os::INVALID_HANDLE_VALUE);
  // An open handle whose object is not the driver, so its registration is accepted but must not
  // match the driver's events.
  os::Handle event = os::CreateEventW(true, false);
  os::HDevNotify n = register_handle(on_driver.handle, h, os::DEVICE_NOTIFY_SERVICE_HANDLE);
  ASSERT_NE(n, nullptr);
  os::HDevNotify other = register_handle(on_other.handle, event, 0);
  ASSERT_NE(other, nullptr);
  // Handle events do not reach interface registrations.
  os::HDevNotify all = register_interface(on_other.handle, {}, os::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  ASSERT_NE(all, nullptr);

  driver().raise_event(0x01020304, "nqn.2014-08.org.example:a");
  driver().raise_event(sim::KernelDriver::kAdaptiveCheck, "");
  ASSERT_TRUE(hub_.drain(5000));

  auto got = on_driver.taken();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].control, os::SERVICE_CONTROL_DEVICEEVENT);
  EXPECT_EQ(got[0].event_type, os::DBT_CUSTOMEVENT);
  EXPECT_EQ(got[0].device_type, os::DBT_DEVTYP_HANDLE);
  EXPECT_EQ(got[0].guid, os::GUID_JOLVO_DRIVER_EVENT);
  EXPECT_EQ(got[0].handle, h);
  EXPECT_EQ(got[0].notification, n);
  EXPECT_EQ(got[0].name_offset, -1);
  std::string nqn = "nqn.2014-08.org.example:a";
  // The code comes first in little-endian order, so 0x01020304 starts with the byte 04. The NQN
  // and a closing zero follow.
  std::vector<uint8_t> want = {0x04, 0x03, 0x02, 0x01};
  want.insert(want.end(), nqn.begin(), nqn.end());
  want.push_back(0);
  EXPECT_EQ(got[0].data, want);
  // The code takes 4 bytes, the NQN 25 and the zero 1, so the record is 52 + 30 = 82 bytes long.
  EXPECT_EQ(got[0].size, 52 + want.size());
  EXPECT_EQ(got[1].data, (std::vector<uint8_t>{4, 0, 0, 0, 0}));
  // This recipient holds two registrations and neither may match: one is on an object with another
  // description, and the other is an interface registration, which deliver skips for handle events
  // even though it asks for all classes.
  EXPECT_TRUE(on_other.taken().empty());

  for (auto r : {n, other, all}) EXPECT_TRUE(os::UnregisterDeviceNotification(r));
  os::CloseHandle(event);
  os::CloseHandle(h);
}

// Delivery to a registration that is being unregistered ends before the unregistration returns,
// so the recipient's state can go right after; a recipient may unregister from inside a delivery.
TEST_F(NotificationHubTest, UnregisterWaitsForTheDeliveryInProgress) {
  struct Context {
    std::atomic<int> calls{0};
    std::string last;
  };
  // On the heap so that it can be deleted right after the unregistration; a delivery still running
  // then would write to freed memory.
  auto* context = new Context;
  std::atomic<bool> entered{false}, finished{false};
  Recorder r;
  os::HDevNotify self = nullptr;
  hub_.add_window(r.handle, [&, context](os::Handle, uint32_t, uintptr_t, intptr_t lp) {
    Got g = decode(0, 0, reinterpret_cast<const void*>(lp));
    if (g.path == "self") {
      EXPECT_TRUE(os::UnregisterDeviceNotification(self));  // no wait for itself
      return intptr_t{0};
    }
    entered = true;
    // Keeps the delivery running long enough for the unregistration on the test's thread to
    // overlap it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    context->last = g.path;  // after free, if unregistering did not wait
    ++context->calls;
    finished = true;
    return intptr_t{0};
  });
  os::HDevNotify n = register_interface(r.handle, os::GUID_DEVINTERFACE_DISK, 0);
  ASSERT_NE(n, nullptr);
  auto& tree = sim::device_tree();
  tree.raise({DeviceEvent::arrival, os::GUID_DEVINTERFACE_DISK, "first"});
  tree.raise({DeviceEvent::arrival, os::GUID_DEVINTERFACE_DISK, "second"});
  while (!entered) std::this_thread::yield();
  // The first delivery is asleep in the handler at this point. The call erases the registration
  // and then blocks until the handler has returned, which is why finished must be true on the next
  // line.
  ASSERT_TRUE(os::UnregisterDeviceNotification(n));
  EXPECT_TRUE(finished);
  // The second event was queued behind the first. When its turn comes the registration is gone, so
  // the handler is not called again.
  EXPECT_EQ(context->calls, 1);
  delete context;
  ASSERT_TRUE(hub_.drain(5000));  // "second" reaches nobody

  // Registered after the drain, and set before the event is raised, so the handler finds the
  // handle ready when it unregisters from the hub's thread.
  self = register_interface(r.handle, os::GUID_DEVINTERFACE_DISK, 0);
  ASSERT_NE(self, nullptr);
  tree.raise({DeviceEvent::arrival, os::GUID_DEVINTERFACE_DISK, "self"});
  ASSERT_TRUE(hub_.drain(5000));
  EXPECT_TRUE(hub_.open_registrations().empty());
}

// A server creates virtual drives under a lock that its arrival handler takes: the arrival comes
// after the request has returned, on the hub's thread.
TEST_F(NotificationHubTest, VirtualDriveCreatedUnderTheHandlersLockDoesNotDeadlock) {
  std::mutex service_mutex;
  Recorder r;
  hub_.add_window(r.handle, [&](os::Handle, uint32_t m, uintptr_t wp, intptr_t lp) {
    // The same mutex is held below while the drive is created. If the hub called this handler on
    // the thread that raised the event, that thread would wait for itself.
    std::lock_guard lock(service_mutex);
    r.keep(decode(m, static_cast<uint32_t>(wp), reinterpret_cast<const void*>(lp)));
    return intptr_t{0};
  });
  os::HDevNotify n = register_interface(r.handle, os::GUID_DEVINTERFACE_DISK, 0);
  os::Handle h = open_driver();
  ASSERT_TRUE(n && h != os::INVALID_HANDLE_VALUE);
  {
    std::lock_guard lock(service_mutex);
    ASSERT_EQ(send(h, kDgCreate, std::vector<uint8_t>(160, 0)), 0u);
    std::vector<uint8_t> vd(392, 0);
    uint32_t ids[2] = {0, 7};
    // The second id, 7, is the number of the new drive; the path checked at the end is built from
    // it.
    std::memcpy(vd.data() + 16, ids, 8);
    ASSERT_EQ(send(h, kVdCreate, vd), 0u);
    // Even if the hub has started the delivery by now, the handler is blocked on service_mutex and
    // has recorded nothing.
    EXPECT_TRUE(r.taken().empty());
  }
  // Drained only after the lock is released. Inside the block the handler could not finish, and
  // the drain would run into its time-out.
  ASSERT_TRUE(hub_.drain(5000));
  auto got = r.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event_type, os::DBT_DEVICEARRIVAL);
  EXPECT_EQ(got[0].path, driver().vd_disk_path(7));
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(os::UnregisterDeviceNotification(n));
  os::CloseHandle(h);
}

// The driver raises "drive added" with the controller's NQN once the controller is bound to it,
// after the inbox driver's disk has gone.
TEST(NotificationHubBindingTest, BindingAControllerRaisesDriveAddedAfterTheDiskRemoval) {
  sim::MachineBuilder b;
  b.add_nvme({.id = "nvme0", .bdf = "0000:5e:00.0", .root_port = "0000:5d:00.0", .slot = 1, .serial = "S0"});
  sim::TestMachine machine{b};
  // Both kinds of event in one sequence, to see their order.
  std::mutex mutex;
  std::vector<std::string> seen;
  // Declared after the mutex and the list, so it is destroyed before them, and its destructor
  // removes the callback that refers to both.
  Recorder r;
  sim::notification_hub().add_window(r.handle, [&](os::Handle, uint32_t, uintptr_t type, intptr_t lp) {
    Got g = decode(0, static_cast<uint32_t>(type), reinterpret_cast<const void*>(lp));
    std::lock_guard lock(mutex);
    // The first payload byte is the low byte of the event code, and the NQN starts after the 4
    // code bytes. Its closing zero lets it be read as a C string.
    if (g.device_type == os::DBT_DEVTYP_HANDLE)
      seen.push_back("event " + std::to_string(g.data[0]) + " " + reinterpret_cast<const char*>(g.data.data() + 4));
    else
      seen.push_back((type == os::DBT_DEVICEARRIVAL ? "arrival" : "removal"));
    return intptr_t{0};
  });
  os::Handle h = open_driver();
  os::HDevNotify n1 = register_handle(r.handle, h, 0);
  os::HDevNotify n2 = register_interface(r.handle, os::GUID_DEVINTERFACE_DISK, 0);
  ASSERT_TRUE(n1 && n2);

  std::string instance;
  for (auto& node : sim::device_tree().nodes())
    if (node.extra.value("nvme", "") == "nvme0") instance = node.instance_id;
  ASSERT_FALSE(instance.empty());
  os::HDevInfo set = os::SetupDiCreateDeviceInfoList(nullptr);
  os::SpDevInfoData dev;
  ASSERT_TRUE(os::SetupDiOpenDeviceInfoW(set, os::utf8_to_utf16(instance), 0, &dev));
  ASSERT_TRUE(os::SetupDiBuildDriverInfoList(set, &dev, os::SPDIT_COMPATDRIVER));
  os::SpDrvInfoDataW drv;
  bool found = false;
  // found is tested before the next entry is fetched, so drv still holds the matching driver when
  // the loop ends.
  for (uint32_t i = 0; !found && os::SetupDiEnumDriverInfoW(set, &dev, os::SPDIT_COMPATDRIVER, i, &drv); ++i)
    found = os::utf16_to_utf8(drv.Description) == sim::kJolvoNvmeDescription;
  ASSERT_TRUE(found);
  bool reboot = false;
  ASSERT_TRUE(os::DiInstallDevice(nullptr, set, &dev, &drv, 0, &reboot));
  // Installing it again changes nothing and raises nothing.
  ASSERT_TRUE(os::DiInstallDevice(nullptr, set, &dev, &drv, 0, &reboot));
  os::SetupDiDestroyDeviceInfoList(set);
  ASSERT_TRUE(sim::notification_hub().drain(5000));

  std::string nqn = sim::nvme_nqn(sim::Machine::get().section("nvme")[0]);
  std::lock_guard lock(mutex);
  // Exactly two entries: the disk leaves first, then the driver reports code 0 with the
  // controller's NQN. A second pair would mean that the repeated installation had raised events
  // too.
  EXPECT_EQ(seen, (std::vector<std::string>{"removal", "event 0 " + nqn}));
  os::UnregisterDeviceNotification(n1);
  os::UnregisterDeviceNotification(n2);
  os::CloseHandle(h);
}

}  // namespace

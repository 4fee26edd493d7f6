// Device notifications of the simulated machine: the device tree's interface arrivals and removals
// and the devices' handle events are queued and delivered in order, on the hub's own thread (never
// on the thread that raised them), to the recipients whose registrations match.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port/os/notifications.h"
#include "port/sim/machine.h"

namespace sim {

class DeviceTree;
class Object;

// A window's procedure: called with WM_DEVICECHANGE, the event type as wparam and the record's
// address as lparam. The window module may hand the call to the window's own thread, as long as
// it returns when the procedure has run (the record lives only during the call).
using WindowProc = std::function<intptr_t(os::Handle window, uint32_t message, uintptr_t wparam, intptr_t lparam)>;
// A service's control handler: called with SERVICE_CONTROL_DEVICEEVENT, the event type and the
// record's address.
using ServiceControlHandler = std::function<uint32_t(uint32_t control, uint32_t event_type, void* event_data)>;

// Failures: sim::faults() with fn "RegisterDeviceNotificationW".
class NotificationHub : public Module {
 public:
  NotificationHub();
  ~NotificationHub() override;
  const char* name() const override { return "notifications"; }
  // Takes the device tree's events from now on.
  void load(Machine& machine, const json& state) override;
  // Stops the hub's thread; what is still queued is dropped.
  void shutdown() override;

  // Recipient handles: windows and service status handles plug in here. Removing one drops its
  // registrations and waits for a delivery to it that runs on another thread.
  void add_window(os::Handle window, WindowProc procedure);
  void add_service(os::Handle status, ServiceControlHandler handler);
  void remove_recipient(os::Handle recipient);

  // Queue an event. Interface events reach registrations for their class; handle events reach
  // registrations on handles whose object is open on `device` (its describe() text).
  void post_interface_event(uint32_t event_type, const os::Guid& interface_class, const std::string& path);
  void post_handle_event(const std::string& device, const os::Guid& event_guid, std::vector<uint8_t> data);

  // Waits until everything queued so far has been delivered; false on time-out.
  bool drain(uint32_t timeout_ms);
  // What is still registered, one text each (leak checks).
  std::vector<std::string> open_registrations() const;

  // The port's calls.
  os::HDevNotify register_notification(os::Handle recipient, const void* filter, uint32_t flags, uint32_t* error);
  uint32_t unregister_notification(os::HDevNotify notification);

 private:
  struct Recipient {
    WindowProc window;
    ServiceControlHandler service;
  };
  struct Registration {
    os::Handle recipient;
    bool service = false;
    bool handle_filter = false;
    bool all_classes = false;
    os::Guid interface_class{};
    os::Handle handle = nullptr;
    std::shared_ptr<Object> object;  // the handle's object, kept while registered
  };
  struct Event {
    uint64_t last_registration;  // registrations made later do not see it
    bool handle_event = false;
    uint32_t event_type = 0;
    os::Guid guid{};
    std::string path;  // interface path, or the device of a handle event
    std::vector<uint8_t> data;
  };

  void post(Event event);
  void run();
  void deliver(const Event& event);
  // Waits (lock held) until no delivery runs for `recipient` / registration `id`, unless the
  // delivery runs on this thread.
  void wait_not_delivering(std::unique_lock<std::mutex>& lock, os::Handle recipient, uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<os::Handle, Recipient> recipients_;
  std::map<uint64_t, Registration> registrations_;
  uint64_t next_registration_ = 1;
  std::deque<Event> queue_;
  bool stopping_ = false;
  bool busy_ = false;  // an event is being delivered
  // The delivery in progress on the hub's thread.
  os::Handle delivering_to_ = nullptr;
  uint64_t delivering_id_ = 0;
  std::thread thread_;
  DeviceTree* tree_ = nullptr;
  int listener_ = 0;
};

NotificationHub& notification_hub();

}  // namespace sim
